// What the web adds before the first token of a turn: the real app
// (headless, its own data folder, the engine program answering from a
// written script) sends the same question with "search the web" on and
// off, alternating round by round in one run, each in a new chat, timed
// from chat_send to the first `token` frame. The TLS fake is the search
// endpoint and answers ten hits. Beside each searched turn the search's
// own round trip is timed: the same search request from this process
// through the direct transport to the same fake, a new TLS connection each
// time as the app's is. Every search asks the person (the answer is never
// remembered): the bench answers at once and the time from the question's
// arrival to its answer being sent is taken out, as the person's. Printed:
// the medians, the added time (searched minus plain) and the goal (at most
// the round trip + 10 ms).
//
// Needs a display and a Secret Service, like the app's own tests:
//   xvfb-run -a dbus-run-session -- scripts/with-keyring.sh build/bench/bench_web_context
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "goal.h"
#include "app_process.h"
#include "egress/direct.h"
#include "settings/store.h"
#include "support/app_store.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 15;
constexpr std::uint32_t questions = 1;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ten hits in the search endpoint's layout.
std::string results_page() {
    std::string page = "<!doctype html><html><head><title>tide times</title></head><body><div class=\"results\">\n";
    for (int n = 0; n < 10; ++n)
        page += fmt::format(
            "<div class=\"result results_links web-result\"><h2 class=\"result__title\"><a class=\"result__a\" "
            "rel=\"nofollow\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fharbour{0}.example%2Ftides&amp;rut=7f\">"
            "Tide times for harbour {0}</a></h2><a class=\"result__snippet\" href=\"#\">High and low water for "
            "harbour {0}, with the moon's phase, updated every morning.</a></div>\n",
            n);
    return page + "</div></body></html>";
}

class Counting final : public egress::Sink {
public:
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view bytes) override {
        received += bytes.size();
        return {};
    }
    std::uint64_t received = 0;
};

class App {
public:
    std::optional<std::string> prepare() {
        std::ofstream(script_).flush();
        app_ = std::make_unique<testing::AppProcess>(
            home_.path(), work_.path(),
            std::map<std::string, std::string>{
                {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
                {"TOLVAR_ENGINE_SCRIPT", script_.string()}});
        try {
            client_.emplace(app_->connect());
        } catch (const std::exception& e) {
            return e.what();
        }
        auto report = app_->wait_until_started(*client_);
        if (report["schema"]["kind"] != "ok") return "the app did not start: " + report.dump() + "\n" + app_->output();
        auto imported = call("models_import", {{"path", testing::tiny_chat_model().string()}});
        if (!imported.ok) return "models_import: " + imported.value.dump();
        if (!call("models_set_default", {{"id", imported.value["id"]}}).ok) return "models_set_default";
        auto model_settings = call("models_settings_get", {{"id", imported.value["id"]}});
        if (!model_settings.ok) return "models_settings_get: " + model_settings.value.dump();
        model_settings.value["threads"] = 1;
        if (!call("models_settings_set", {{"id", imported.value["id"]}, {"settings", model_settings.value}}).ok)
            return "models_settings_set";
        if (!call("settings_set", {{"patch", {{"chatFollowUps", false}, {"webSearch", true}}}}).ok) return "settings_set";
        {
            auto conn = testing::open_app_store(home_.path() / "tolvar");
            if (!conn) return "the store did not open";
            if (!settings::SettingsStore(*conn).set_privacy({.memory_in_chats = false, .auto_titles = false}))
                return "the privacy setting was not stored";
        }
        if (!call("network_consent_events", {{"onEvent", fmt::format("__CHANNEL__:{}", questions)}}).ok)
            return "network_consent_events";
        return std::nullopt;
    }

    // One new chat, one question, to its first token; a consent question on
    // the way is answered at once, and its waiting left out of the time.
    std::expected<double, std::string> turn(bool web) {
        {
            std::ofstream(script_, std::ios::app) << "High water is at six.\n---reply---\n";
        }
        auto thread = call("chat_thread_create");
        if (!thread.ok) return std::unexpected("chat_thread_create: " + thread.value.dump());
        const std::uint32_t channel = next_channel_++;
        json::Value args{{"threadId", thread.value["id"]},
                         {"text", "tide times in the harbour"},
                         {"attachmentIds", json::Value::array()},
                         {"params", {{"maxTokens", 20}}},
                         {"onEvent", fmt::format("__CHANNEL__:{}", channel)}};
        if (web) args["searchWeb"] = true;
        const auto start = Clock::now();
        client_->send("chat_send", args);
        double first = 0, waited = 0;
        bool ended = false;
        const auto arrived = [&](const std::vector<json::Value>& frames) {
            for (const auto& f : frames) {
                if (!f.contains("message")) {
                    ended = true;
                    continue;
                }
                const auto type = f["message"].value("type", std::string());
                if (type == "token" && first == 0) first = ms_since(start);
                if (type == "done" || type == "error") ended = true;
            }
            const auto& asks = client_->frames(questions);
            return ended || asks.size() > answered_;
        };
        const auto deadline = Clock::now() + 60s;
        while (!ended && Clock::now() < deadline) {
            if (!client_->wait_for(channel, arrived, 60s)) break;
            const auto seen = Clock::now();
            const auto& asks = client_->frames(questions);
            for (; answered_ < asks.size(); ++answered_) {
                if (!asks[answered_].contains("message") || !asks[answered_]["message"].contains("requestId")) continue;
                client_->send("network_consent_answer",
                              {{"requestId", asks[answered_]["message"]["requestId"]}, {"decision", "allow_once"}});
                waited += ms_since(seen);
            }
        }
        if (!ended || first == 0) return std::unexpected("the turn gave no token:\n" + app_->output());
        return first - waited;
    }

    void stop() {
        client_.reset();
        if (app_) {
            app_->signal(SIGTERM);
            (void)app_->wait_exit(15s);
        }
        app_.reset();
    }

private:
    tool::IpcReply call(std::string_view command, const json::Value& args = json::Value::object()) {
        auto reply = client_->wait(client_->send(command, args), 60s);
        return reply ? std::move(*reply) : tool::IpcReply{false, json::Value("no answer")};
    }

    testing::TempDir home_, work_;
    fs::path script_ = work_.path() / "engine-script.txt";
    std::unique_ptr<testing::AppProcess> app_;
    std::optional<tool::IpcClient> client_;
    std::uint32_t next_channel_ = 10;
    std::size_t answered_ = 0;
};

}  // namespace

int main() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        fmt::print("needs a display and a Secret Service (xvfb-run, dbus-run-session, with-keyring.sh)\n");
        return 1;
    }
    auto& hub = testing::shared_fake_hub();
    const std::string page = results_page();
    hub.set_untrusted_hosts({});
    hub.set_handler([&](const testing::HubRequest& r) -> testing::HubReply {
        if (r.host == "html.duckduckgo.com")
            return {.status = 200, .headers = {{"content-type", "text/html"}}, .body = page};
        return testing::json_reply("{}", 404);
    });

    App app;
    if (auto failed = app.prepare()) {
        fmt::print("{}\n", *failed);
        return 1;
    }
    // Warm-up: the engine loads on the first plain turn.
    for (bool web : {false, true, false, true}) {
        auto t = app.turn(web);
        if (!t) {
            fmt::print("warm-up: {}\n", t.error());
            return 1;
        }
    }
    egress::DirectTransport direct;
    const egress::Request search{egress::req::WebSearch{"tide times in the harbour", std::nullopt}};
    std::vector<double> plain, searched, trips;
    for (int round = 0; round < rounds; ++round) {
        auto p = app.turn(false);
        auto w = app.turn(true);
        if (!p || !w) {
            fmt::print("round {}: {}\n", round + 1, !p ? p.error() : w.error());
            return 1;
        }
        Counting sink;
        const auto start = Clock::now();
        auto fetched = direct.fetch(search, std::nullopt, sink);
        const double trip = ms_since(start);
        if (!fetched || sink.received == 0) {
            fmt::print("the direct search failed\n");
            return 1;
        }
        plain.push_back(*p);
        searched.push_back(*w);
        trips.push_back(trip);
        fmt::print("round {}: plain {:.1f} ms, with the web {:.1f} ms, search round trip {:.1f} ms\n", round + 1, *p, *w,
                   trip);
    }
    app.stop();
    const double added = median(searched) - median(plain);
    fmt::print("median to the first token: plain {:.1f} ms, with the web {:.1f} ms\n", median(plain), median(searched));
    fmt::print("search round trip {:.1f} ms\n", median(trips));
    tolvar::bench::goal("time the web adds to the first token, median", added, tolvar::bench::Aim::at_most, median(trips) + 10, "ms");
    return 0;
}
