// A 4,000-token streamed reply from a chat server on this computer, sent at
// full speed: through CloudProvider (mask, gated transport with its ledger
// row, worker channel, event decoder, unmasking) into a sink that discards,
// against libcurl reading the same reply into a discarding callback, in the
// same run. Counters: tokens per second and the delay to the first token
// (goal: at most 5 ms added to libcurl's, means of each side's last run).
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "goal.h"
#include "db/chat_db.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "network/service.h"
#include "privacy/outbound_mask.h"
#include "providers/cloud/provider.h"
#include "providers/cloud/worker.h"
#include "support/migrated_store.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvar;
using Clock = std::chrono::steady_clock;

// Feeds both the body builder and the two rate counters, so a change here keeps the reply and the
// reported tokens per second in step.
constexpr int tokens = 4000;

// One event per token, then a closing chunk and the [DONE] marker: 4,002 events for 4,000 tokens.
// The closing chunk has an empty delta, so it carries no text.
std::string reply_body() {
    std::string out;
    for (int i = 0; i < tokens; ++i)
        out += testing::sse_event(nlohmann::json{{"choices", {{{"delta", {{"content", " word"}}}}}}}.dump());
    out += testing::sse_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
    out += testing::sse_event("[DONE]");
    return out;
}

// Member order matters. The handler reads body through this, so body is built before server and
// destroyed after it, and dir comes first so that the folder outlives the store opened in it. The
// captured this also means a Setup must stay at one address.
struct Setup {
    testing::TempDir dir;
    std::string body = reply_body();
    testing::ScriptedServer server{[this](testing::ScriptedConnection& c) {
        // No Content-Length is given, so the end of the body is the closing of the connection, and
        // no connection can be reused for a second request.
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        c.send(body);
    }};
    std::shared_ptr<network::NetworkService> service;
    std::shared_ptr<providers::cloud::CloudProvider> provider;
    Setup() {
        service = network::NetworkService::create(
            std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "tolvar.sqlite3")));
        (void)service->ledger()->add_grant("127.0.0.1", network::NetPurpose::cloud_provider);
        auto gated = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(),
                                                              service->gate(), egress::system_lookup);
        provider = *providers::cloud::CloudProvider::make(
            {"bench", "Bench", fmt::format("http://127.0.0.1:{}/v1", server.port()), {"m"}, true, 0}, gated);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/chat/completions", server.port()); }
};

// Built on the first call and then shared, so both sides read from the same server. Each benchmark
// calls it ahead of its timed loop, which keeps the building out of the figures.
Setup& setup() {
    static Setup s;
    return s;
}

// Stamps the clock at the first text event only; events of other kinds neither stamp nor count.
struct FirstTokenSink final : providers::StreamSink {
    Clock::time_point start;
    std::optional<Clock::time_point> first;
    std::size_t pieces = 0;
    void event(providers::StreamEvent e) override {
        if (!e.is<providers::StreamEvent::Text>()) return;
        if (!first) first = Clock::now();
        ++pieces;
    }
};

// Each side's mean first token over the runner's last call, for the verdict
// at the end.
double provider_first_ms = 0, curl_first_ms = 0;

void cloud_provider_turn(benchmark::State& state) {
    auto& s = setup();
    // Gives the mask a name to find in the prompt below, so its work is part of the measured turn.
    outbound_mask::set_known_names({"Ana Lima"});
    double first_ms = 0;
    for (auto _ : state) {
        providers::ChatRequest request;
        request.model = "m";
        request.messages = {providers::ChatMessage::make(providers::Role::user, "Tell Ana Lima a long story")};
        FirstTokenSink sink;
        // Taken after the request is built, so the delay covers the stream call alone.
        sink.start = Clock::now();
        auto reply = s.provider->stream(request, sink, {});
        if (!reply) state.SkipWithError(reply.error().message().c_str());
        first_ms += std::chrono::duration<double, std::milli>(*sink.first - sink.start).count();
    }
    // kIsRate divides by the elapsed time, which UseRealTime makes wall time: 50 iterations in 2 s
    // give 4,000 * 50 / 2 = 100,000 tokens per second.
    state.counters["tokens_per_s"] = benchmark::Counter(tokens * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["first_token_ms"] = first_ms / static_cast<double>(state.iterations());
    // The runner may call this function several times with growing iteration counts; each call
    // overwrites the value, so the last one stands.
    provider_first_ms = first_ms / static_cast<double>(state.iterations());
}

struct CurlRead {
    Clock::time_point start;
    std::optional<Clock::time_point> first;
    std::size_t bytes = 0;
};

// Body bytes arrive here in pieces of any size. Returning anything but size * count would make
// libcurl abort the transfer.
std::size_t discard(char* data, std::size_t size, std::size_t count, void* user) {
    auto* read = static_cast<CurlRead*>(user);
    // The first token is in the first body piece that holds a data line.
    if (!read->first && std::string_view(data, size * count).find("data: ") != std::string_view::npos)
        read->first = Clock::now();
    read->bytes += size * count;
    return size * count;
}

void libcurl_discard(benchmark::State& state) {
    auto& s = setup();
    const std::string url = s.url();
    // Already holds the placeholder, since nothing masks on this side. libcurl does not copy
    // POSTFIELDS, so the string has to live until the transfer ends.
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"Tell [personal-data-1] a long story"}],"stream":true})";
    double first_ms = 0;
    for (auto _ : state) {
        // A new handle each time means a new connection each time, and its set-up counts towards
        // the first token.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        CurlRead read;
        read.start = Clock::now();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &read);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
        // The handle only points to this list, so it is freed after the transfer, not before.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        first_ms += std::chrono::duration<double, std::milli>(*read.first - read.start).count();
    }
    state.counters["tokens_per_s"] = benchmark::Counter(tokens * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["first_token_ms"] = first_ms / static_cast<double>(state.iterations());
    curl_first_ms = first_ms / static_cast<double>(state.iterations());
}

BENCHMARK(libcurl_discard)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(cloud_provider_turn)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the workers are shut down and the verdict is given
// after the runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)tolvar::providers::cloud::shutdown_workers();
    // A mean still at zero belongs to a side that did not run, for instance under a filter, and
    // then there is nothing to compare. Means of 3.2 and 1.1 ms give 2.1, within the goal.
    if (provider_first_ms > 0 && curl_first_ms > 0)
        tolvar::bench::goal("first token added by CloudProvider to libcurl's, means", provider_first_ms - curl_first_ms,
                            tolvar::bench::Aim::at_most, 5, "ms");
    return 0;
}
