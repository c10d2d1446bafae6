// Decoding throughput of a long streamed answer: response framing, SSE
// parsing and chunk decoding together, fed in the 8192-byte receives the
// transport reads. Reported as events per second.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "engine/http.h"
#include "engine/sse.h"

namespace {

class NullSink final : public tolvar::providers::StreamSink {
public:
    void event(tolvar::providers::StreamEvent) override { ++count; }
    std::size_t count = 0;
};

constexpr int stream_events = 20000;

// What the engine writes for a long answer: one chunk per event, a reasoning
// prelude, word-sized text deltas, a final chunk with usage and timings.
std::string recorded_stream() {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto add = [&](const std::string& json) {
        const std::string event = "data: " + json + "\n\n";
        out += fmt::format("{:x}\r\n{}\r\n", event.size(), event);
    };
    for (int i = 0; i < stream_events - 2; ++i) {
        const char* field = i < 200 ? "reasoning_content" : "content";
        add(fmt::format(R"({{"choices":[{{"finish_reason":null,"index":0,"delta":{{"{}":" word{}"}}}}],)"
                        R"("created":1700000000,"id":"chatcmpl-abc","model":"m","system_fingerprint":"b1","object":"chat.completion.chunk"}})",
                        field, i % 97));
    }
    add(R"({"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"usage":{"completion_tokens":19998,"prompt_tokens":31},)"
        R"("timings":{"prompt_n":31,"prompt_ms":41.2,"predicted_n":19998,"predicted_per_second":52.1}})");
    out += fmt::format("{:x}\r\n{}\r\n", std::string("data: [DONE]\n\n").size(), "data: [DONE]\n\n");
    out += "0\r\n\r\n";
    return out;
}

void BM_DecodeRecordedStream(benchmark::State& state) {
    const std::string stream = recorded_stream();
    std::size_t events = 0;
    for (auto _ : state) {
        tolvar::engine::ResponseDecoder response;
        tolvar::engine::sse::SseParser parser;
        tolvar::engine::sse::ChatStreamDecoder decoder;
        NullSink sink;
        std::string body;
        bool done = false;
        for (std::size_t at = 0; at < stream.size() && !done; at += 8192) {
            body.clear();
            if (!response.feed(std::string_view(stream).substr(at, 8192), body)) state.SkipWithError("framing");
            for (const auto& payload : parser.feed(body)) {
                ++events;
                auto handled = decoder.handle(payload, sink);
                if (!handled) state.SkipWithError("decoding");
                if (handled && *handled) done = true;
            }
        }
        benchmark::DoNotOptimize(decoder.text().size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeRecordedStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
