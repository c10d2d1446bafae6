// A chat turn through the whole app next to the engine alone, alternating in
// one run: the real app (headless, its own data folder, the engine program on
// a made-bigger tiny model, memory and titles off) answers chat_send over the
// command socket, timed from the send to the `done` frame; the app's own body
// for that kind of turn, which the app's test-hook build notes with the
// engine's address and key, goes from LlamaClient straight to the same
// engine, timed from the request to the end of the stream. The body is
// checked to carry the turn's own `max_tokens` (not the model warm-up's
// single token) and, in every round, to be the app's body but for the text.
//
// Both sides meet the same engine: every timed request, either side's, asks
// about a number of its own ("hello 3100" after "hello 2100", so the app
// counts and stores a question it has not seen), and just before it the
// same body with a one-token answer goes straight to the engine. Each timed
// request so finds its whole prompt cached and evaluates one token, as the
// other side's does, after the same pause; the prompt's own evaluation,
// whose spread would hide the app's few milliseconds, is left to that
// priming request (which also waits out the app's saving of its prompt
// cache after `done`).
// The side that goes first alternates by round.
//
// Printed: the median of the rounds' ratios of tokens per second (goal at
// least 0.98) and the extra time to the first token, send → first `token`
// frame against request → first delta (goal at most 5 ms, median and p95),
// the same by which side went first, and each side's first-token times split
// into their clusters where they fall into two.
//
// The extra time is taken outside the engine's evaluation: each side's time
// to the first token less the engine's own account of it (its usage's
// first-token time, whole ms), so the round's difference holds what the app
// and the wire add and not the spread of two separate evaluations, which
// alone moves the difference by tens of ms on a busy machine. The plain
// difference is printed beside it, and so is the engine's own generation
// rate on the app's requests against the others': below 1 when the app's
// work slowed the engine itself; the rounds' tokens/s ratios divided by it
// show what is left to the app once the engine's own speed, which varies
// by a few per cent from one request to the next, is set aside.
//
// TOLVAR_BENCH_MODEL="LAYERS WIDTH" makes the tiny model that size instead of
// 8 × 256, e.g. "8 512".
//
// Needs a display and a Secret Service, like the app's own tests:
//   xvfb-run -a dbus-run-session -- scripts/with-keyring.sh build/bench/bench_chat_turn
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_process.h"
#include "goal.h"
#include "engine/client.h"
#include "settings/store.h"
#include "support/app_store.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int warm_up = 2;
constexpr int rounds = 21;
constexpr std::uint32_t max_tokens = 200;
// Between the priming request and the timed one: the engine idle alike for
// both sides.
constexpr auto settle = 300ms;

// The k-th request's question: its number's digits reversed, so the first
// digit differs from the (k−1)-th's and every question has the same length.
std::string question(unsigned k) {
    std::string digits = fmt::format("{:04}", k % 10000);
    std::reverse(digits.begin(), digits.end());
    return "hello " + digits;
}

struct Turn {
    // Through the app only: send → `started`, and → `phase` "preparing".
    double started_ms = 0;
    double preparing_ms = 0;
    double ttft_ms = 0;
    double total_ms = 0;
    std::uint32_t tokens = 0;
    // The engine's own account of the request (its usage): the time it took
    // from the start of evaluation to the first sampled token, whole ms.
    std::optional<double> engine_first_ms;
    // And its generation rate, tokens per second after the first, and the
    // prompt's length in tokens.
    double engine_tok_s = 0;
    std::uint32_t prompt_tokens = 0;
    double rate() const { return tokens / (total_ms / 1000.0); }
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double p95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::ceil(0.95 * double(values.size()))) - 1];
}

fs::path model() {
    const char* size = std::getenv("TOLVAR_BENCH_MODEL");
    if (!size || !*size) return testing::bigger_chat_model();
    unsigned layers = 0, width = 0;
    if (std::sscanf(size, "%u %u", &layers, &width) != 2) return testing::bigger_chat_model();
    return testing::make_tiny_model(fmt::format("chat-{}x{}.gguf", layers, width),
                                    {"--layers", std::to_string(layers), "--width", std::to_string(width)});
}

// The values sorted and, when the widest gap between neighbours is more than
// a third of the median, split there: "a, b | c, d" with each side's median.
std::string clusters(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t cut = 0;
    double widest = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] - values[i - 1] > widest) {
            widest = values[i] - values[i - 1];
            cut = i;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{:.1f}", i ? (i == cut && widest > median(values) / 3 ? " | " : ", ") : "", values[i]);
    if (cut && widest > median(values) / 3) {
        const std::vector<double> low(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<double> high(values.begin() + static_cast<std::ptrdiff_t>(cut), values.end());
        out += fmt::format("  (two clusters: {} around {:.1f} ms, {} around {:.1f} ms)", low.size(), median(low), high.size(), median(high));
    } else {
        out += "  (one cluster)";
    }
    return out;
}

class App {
public:
    App() {
        env_ = {{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
                {"TOLVAR_TEST_ENGINE_NOTES", notes_.path().string()}};
    }

    std::optional<std::string> prepare() {
        if (auto failed = launch()) return failed;
        auto imported = call("models_import", {{"path", model().string()}});
        if (!imported.ok) return "models_import: " + imported.value.dump();
        auto chosen = call("models_set_default", {{"id", imported.value["id"]}});
        if (!chosen.ok) return "models_set_default: " + chosen.value.dump();
        // One engine thread: ggml's spinning workers on a shared, busy machine
        // measure the neighbours, not this path.
        auto model_settings = call("models_settings_get", {{"id", imported.value["id"]}});
        if (!model_settings.ok) return "models_settings_get: " + model_settings.value.dump();
        model_settings.value["threads"] = 1;
        auto set = call("models_settings_set", {{"id", imported.value["id"]}, {"settings", model_settings.value}});
        if (!set.ok) return "models_settings_set: " + set.value.dump();
        // Titles have no command of their own: set them off in the store, app stopped.
        stop();
        {
            auto conn = testing::open_app_store(home_.path() / "tolvar");
            if (!conn) return "the store did not open";
            if (!settings::SettingsStore(*conn).set_privacy({.memory_in_chats = false, .auto_titles = false}))
                return "the privacy setting was not stored";
        }
        return launch();
    }

    // One new chat, this text, to the `done` frame.
    std::expected<Turn, std::string> turn(const std::string& text) {
        auto thread = call("chat_thread_create");
        if (!thread.ok) return std::unexpected("chat_thread_create: " + thread.value.dump());
        const std::uint32_t channel = next_channel_++;
        const auto start = Clock::now();
        client_->send("chat_send", {{"threadId", thread.value["id"]},
                                    {"text", text},
                                    {"attachmentIds", json::Value::array()},
                                    {"params", {{"maxTokens", max_tokens}}},
                                    {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
        Turn turn;
        std::size_t read = 0;
        bool done = false;
        const auto arrived = [&](const std::vector<json::Value>& frames) {
            for (; read < frames.size(); ++read) {
                const auto& message = frames[read].contains("message") ? frames[read]["message"] : frames[read];
                const auto type = message.value("type", std::string());
                if (type == "started") turn.started_ms = ms_since(start);
                if (type == "phase" && message.value("phase", std::string()) == "preparing") turn.preparing_ms = ms_since(start);
                if (type == "token" && turn.ttft_ms == 0) turn.ttft_ms = ms_since(start);
                if (type == "usage") {
                    turn.tokens = message["completion"];
                    if (message.contains("ttftMs") && message["ttftMs"].is_number())
                        turn.engine_first_ms = message["ttftMs"].get<double>();
                    if (message.contains("tps") && message["tps"].is_number())
                        turn.engine_tok_s = message["tps"].get<double>();
                    turn.prompt_tokens = message["prompt"];
                }
                if (type == "done" || type == "error") {
                    turn.total_ms = ms_since(start);
                    done = type == "done";
                    return true;
                }
            }
            return false;
        };
        if (!client_->wait_for(channel, arrived, 120s) || !done)
            return std::unexpected("the turn did not end with done:\n" + app_->output());
        return turn;
    }

    fs::path notes() const { return notes_.path(); }
    std::string output() const { return app_ ? app_->output() : std::string(); }

    void stop() {
        client_.reset();
        if (app_) {
            app_->signal(SIGTERM);
            (void)app_->wait_exit(15s);
        }
        app_.reset();
    }

private:
    std::optional<std::string> launch() {
        app_ = std::make_unique<testing::AppProcess>(home_.path(), work_.path(), env_);
        try {
            client_.emplace(app_->connect());
        } catch (const std::exception& e) {
            return e.what();
        }
        auto report = app_->wait_until_started(*client_);
        if (report["schema"]["kind"] != "ok") return "the app did not start: " + report.dump() + "\n" + app_->output();
        return std::nullopt;
    }

    tool::IpcReply call(std::string_view command, const json::Value& args = json::Value::object()) {
        auto reply = client_->wait(client_->send(command, args), 60s);
        return reply ? std::move(*reply) : tool::IpcReply{false, json::Value("no answer")};
    }

    testing::TempDir home_, work_, notes_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testing::AppProcess> app_;
    std::optional<tool::IpcClient> client_;
    std::uint32_t next_channel_ = 1;
};

// The body with `from`, found once in its last user message, replaced by `to`.
std::optional<nlohmann::json> with_text(nlohmann::json body, const std::string& from, const std::string& to) {
    if (!body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    auto& messages = body["messages"];
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->value("role", std::string()) != "user") continue;
        if (!(*m)["content"].is_string()) return std::nullopt;
        std::string content = (*m)["content"];
        const auto at = content.find(from);
        if (at == std::string::npos || content.find(from, at + 1) != std::string::npos) return std::nullopt;
        content.replace(at, from.size(), to);
        (*m)["content"] = content;
        return body;
    }
    return std::nullopt;
}

// The app's noted body read back into the request LlamaClient sends; the
// caller checks that it serialises to the same bytes.
std::optional<providers::ChatRequest> request_from(const nlohmann::json& body) {
    providers::ChatRequest r;
    r.model = body.at("model");
    for (const auto& m : body.at("messages")) {
        const std::string role = m.at("role");
        auto kind = role == "system" ? providers::Role::system
                    : role == "assistant" ? providers::Role::assistant
                                          : providers::Role::user;
        if (!m.at("content").is_string()) return std::nullopt;
        r.messages.push_back(providers::ChatMessage::make(kind, m.at("content")));
    }
    r.temperature = body.at("temperature").get<float>();
    r.top_p = body.at("top_p").get<float>();
    r.top_k = body.at("top_k").get<std::uint32_t>();
    r.min_p = body.at("min_p").get<float>();
    if (body.contains("repeat_penalty")) r.repeat_penalty = body["repeat_penalty"].get<float>();
    if (body.contains("max_tokens")) r.max_tokens = body["max_tokens"].get<std::uint32_t>();
    if (body.contains("reasoning_budget_tokens")) r.reasoning_budget = body["reasoning_budget_tokens"].get<std::uint32_t>();
    if (body.contains("chat_template_kwargs") && body["chat_template_kwargs"].contains("reasoning_effort"))
        r.reasoning_effort = body["chat_template_kwargs"]["reasoning_effort"].get<std::string>();
    return r;
}

class TimingSink final : public providers::StreamSink {
public:
    explicit TimingSink(Clock::time_point start) : start_(start) {}
    void event(providers::StreamEvent event) override {
        if (event.is<providers::StreamEvent::Text>() && ttft_ms == 0) ttft_ms = ms_since(start_);
    }
    double ttft_ms = 0;

private:
    Clock::time_point start_;
};

std::expected<Turn, std::string> direct(const engine::LlamaClient& client, const providers::ChatRequest& request) {
    const auto start = Clock::now();
    TimingSink sink(start);
    auto outcome = client.chat_stream(request, sink, providers::CancelPair{});
    Turn turn;
    turn.total_ms = ms_since(start);
    if (!outcome) return std::unexpected("the engine refused: " + outcome.error().message());
    turn.ttft_ms = sink.ttft_ms;
    turn.tokens = outcome->usage ? outcome->usage->completion : 0;
    if (outcome->usage && outcome->usage->ttft_ms) turn.engine_first_ms = double(*outcome->usage->ttft_ms);
    if (outcome->usage) {
        turn.engine_tok_s = outcome->usage->tps;
        turn.prompt_tokens = outcome->usage->prompt;
    }
    return turn;
}

void BM_ChatTurnThroughTheApp(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("needs a display and a Secret Service (xvfb-run, dbus-run-session, with-keyring.sh)");
        return;
    }
    App app;
    if (auto failed = app.prepare()) {
        state.SkipWithError(failed->c_str());
        return;
    }
    unsigned asked = 0;
    std::string last_text;
    nlohmann::json last_body, shape;
    std::optional<engine::LlamaClient> client;
    // The app's last body on this question, as LlamaClient sends it.
    const auto request_for = [&](const std::string& text) -> std::expected<providers::ChatRequest, std::string> {
        auto body = with_text(last_body, last_text, text);
        auto request = body ? request_from(*body) : std::nullopt;
        if (!request || engine::chat_request_body(*request).dump() != body->dump())
            return std::unexpected("the noted body does not read back into the same request");
        return std::move(*request);
    };
    // The engine's slot left holding this question's whole prompt.
    const auto prime = [&](const std::string& text) -> std::optional<std::string> {
        if (!client) return std::nullopt;  // the warm-up turns
        auto request = request_for(text);
        if (!request) return request.error();
        request->max_tokens = 1;
        if (auto primed = direct(*client, *request); !primed) return primed.error();
        return std::nullopt;
    };
    // One app turn on the next question; its noted body must be the first
    // turn's but for the question, so the engine side can send the same.
    const auto app_turn = [&]() -> std::expected<Turn, std::string> {
        const auto text = question(asked++);
        if (auto failed = prime(text)) return std::unexpected(*failed);
        std::this_thread::sleep_for(settle);
        auto turn = app.turn(text);
        if (!turn) return turn;
        auto body = nlohmann::json::parse(testing::read_file(app.notes() / "chat-request.json"), nullptr, false);
        if (body.is_discarded()) return std::unexpected("the app's test-hook build noted no chat body");
        if (body.value("max_tokens", 0u) != max_tokens)
            return std::unexpected("the noted body is not the turn's (its max_tokens differs)");
        auto blank = with_text(body, text, "");
        if (!blank) return std::unexpected("the noted body does not carry the question once: " + body.dump());
        if (shape.is_null()) shape = *blank;
        if (*blank != shape) return std::unexpected("the app's body changed beyond its question: " + body.dump());
        last_text = text;
        last_body = std::move(body);
        return turn;
    };
    for (int i = 0; i < warm_up; ++i) {
        if (auto t = app_turn(); !t) {
            state.SkipWithError(t.error().c_str());
            return;
        }
    }
    auto endpoint_note = nlohmann::json::parse(testing::read_file(app.notes() / "endpoint.json"), nullptr, false);
    if (endpoint_note.is_discarded()) {
        state.SkipWithError("the app's test-hook build wrote no engine notes");
        return;
    }
    engine::EngineEndpoint endpoint{endpoint_note["apiKey"], std::nullopt, endpoint_note["port"].get<std::uint16_t>()};
    if (endpoint_note["socket"].is_string()) endpoint.socket_path = endpoint_note["socket"].get<std::string>();
    client.emplace(endpoint);
    // The app's last body on the next question, sent straight to the engine.
    const auto engine_turn = [&]() -> std::expected<Turn, std::string> {
        const auto text = question(asked++);
        if (auto failed = prime(text)) return std::unexpected(*failed);
        auto request = request_for(text);
        if (!request) return std::unexpected(request.error());
        std::this_thread::sleep_for(settle);
        return direct(*client, *request);
    };

    for (auto _ : state) {
        std::vector<double> ratios, extra_ttft, app_rates, direct_rates, app_tokens, direct_tokens, to_started, to_preparing,
            app_ttft, direct_ttft, extra_outside, app_outside, direct_outside, app_engine_first, direct_engine_first,
            engine_own_ratios, ratios_for_engine;
        std::vector<double> extra_by_first[2];
        int same_prompt = 0;
        for (int round = 0; round < rounds; ++round) {
            std::expected<Turn, std::string> through_app, engine_alone;
            if (round % 2 == 0) {
                through_app = app_turn();
                engine_alone = engine_turn();
            } else {
                engine_alone = engine_turn();
                through_app = app_turn();
            }
            if (!through_app || !engine_alone) {
                state.SkipWithError((!through_app ? through_app.error() : engine_alone.error()).c_str());
                return;
            }
            if (!through_app->engine_first_ms || !engine_alone->engine_first_ms) {
                state.SkipWithError("the engine's usage carried no first-token time");
                return;
            }
            ratios.push_back(through_app->rate() / engine_alone->rate());
            extra_ttft.push_back(through_app->ttft_ms - engine_alone->ttft_ms);
            // Outside the engine's evaluation: what the engine's own first-token
            // time leaves of each side's, so the spread of the evaluation,
            // which neither side controls, drops out of the difference.
            app_outside.push_back(through_app->ttft_ms - *through_app->engine_first_ms);
            direct_outside.push_back(engine_alone->ttft_ms - *engine_alone->engine_first_ms);
            extra_outside.push_back(app_outside.back() - direct_outside.back());
            extra_by_first[round % 2].push_back(extra_outside.back());
            if (through_app->prompt_tokens == engine_alone->prompt_tokens) ++same_prompt;
            engine_own_ratios.push_back(through_app->engine_tok_s / engine_alone->engine_tok_s);
            ratios_for_engine.push_back(ratios.back() / engine_own_ratios.back());
            app_engine_first.push_back(*through_app->engine_first_ms);
            direct_engine_first.push_back(*engine_alone->engine_first_ms);
            app_ttft.push_back(through_app->ttft_ms);
            direct_ttft.push_back(engine_alone->ttft_ms);
            app_rates.push_back(through_app->rate());
            direct_rates.push_back(engine_alone->rate());
            app_tokens.push_back(through_app->tokens);
            to_started.push_back(through_app->started_ms);
            to_preparing.push_back(through_app->preparing_ms);
            direct_tokens.push_back(engine_alone->tokens);
            fmt::print("round {:2} ({} first): app {:7.1f} tok/s ({:3} tokens, first {:6.2f} ms of which engine {:3.0f}, "
                       "started {:5.2f}, preparing {:5.2f})  "
                       "engine {:7.1f} tok/s ({:3} tokens, first {:6.2f} ms of which engine {:3.0f})\n",
                       round, round % 2 == 0 ? "app" : "engine", through_app->rate(), through_app->tokens, through_app->ttft_ms,
                       *through_app->engine_first_ms, through_app->started_ms, through_app->preparing_ms, engine_alone->rate(),
                       engine_alone->tokens, engine_alone->ttft_ms, *engine_alone->engine_first_ms);
        }
        state.counters["ratio_median"] = median(ratios);
        state.counters["extra_ttft_ms_median"] = median(extra_outside);
        state.counters["app_tok_s_median"] = median(app_rates);
        state.counters["engine_tok_s_median"] = median(direct_rates);
        state.counters["app_tokens_median"] = median(app_tokens);
        state.counters["app_started_ms_median"] = median(to_started);
        state.counters["app_preparing_ms_median"] = median(to_preparing);
        state.counters["engine_tokens_median"] = median(direct_tokens);
        fmt::print("through the app, send → started {:.2f} ms, → preparing {:.2f} ms (medians of {} rounds)\n",
                   median(to_started), median(to_preparing), rounds);
        fmt::print("first token added by the app, median, app first: {:.2f} ms ({} rounds), engine first: {:.2f} ms ({} rounds)\n",
                   median(extra_by_first[0]), extra_by_first[0].size(), median(extra_by_first[1]), extra_by_first[1].size());
        using tolvar::bench::Aim;
        tolvar::bench::goal("tokens/s ratio, app ÷ engine, median", median(ratios), Aim::at_least, 0.98);
        tolvar::bench::goal("first token added by the app, median", median(extra_outside), Aim::at_most, 5, "ms");
        tolvar::bench::goal("first token added by the app, p95", p95(extra_outside), Aim::at_most, 5, "ms");
        fmt::print("the same with the engine's evaluation left in (its spread on both sides): median {:.2f} ms, p95 {:.2f} ms\n",
                   median(extra_ttft), p95(extra_ttft));
        fmt::print("prompt tokens the engine read, the same on both sides in {} of {} rounds\n", same_prompt, rounds);
        fmt::print("first token through the app, ms: {}\nfirst token from the engine alone, ms: {}\n", clusters(app_ttft),
                   clusters(direct_ttft));
        fmt::print("the engine's own first-token time, ms: app's requests {}\n  engine-alone requests {}\n",
                   clusters(app_engine_first), clusters(direct_engine_first));
        fmt::print("first token outside the engine's evaluation, ms: app {}\n  engine alone {}\n", clusters(app_outside),
                   clusters(direct_outside));
        // Below 1: the engine itself generated more slowly while the app read
        // its stream (the app's own work competing for the same cores).
        fmt::print("the engine's own generation rate, app's requests ÷ engine-alone requests, median: {:.3f}\n",
                   median(engine_own_ratios));
        fmt::print("tokens/s ratio with the engine's own rate difference taken out, median: {:.3f}\n",
                   median(ratios_for_engine));
    }
    app.stop();
}

}  // namespace

BENCHMARK(BM_ChatTurnThroughTheApp)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
