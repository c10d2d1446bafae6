// Bounded random testing of the response and stream decoders: random bytes
// must never crash them, and a response cut at random places must decode
// exactly as the whole. Each test stops after a fixed number of rounds or a
// few seconds, whichever comes first; TOLVAR_FUZZ_SEED replays a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "engine/http.h"
#include "engine/sse.h"

using tolvar::engine::ResponseDecoder;
using tolvar::engine::sse::ChatStreamDecoder;
using tolvar::engine::sse::SseParser;

namespace {

// Applies to each test separately, since each computes its own deadline from it. The clock is read
// only between rounds, so a round that has begun runs to its end.
constexpr auto time_budget = std::chrono::seconds(3);

// A given seed repeats the same draws in the same order, but a faster or slower machine may stop
// at a different round. The standard leaves the distributions' algorithms to the library, so a
// replay needs the same standard library too.
std::uint64_t seed() {
    if (const char* text = std::getenv("TOLVAR_FUZZ_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

// Drops the contents of each event and keeps only a tally, for tests that care about the decoder's
// state and not about what it emits.
class NullSink final : public tolvar::providers::StreamSink {
public:
    void event(tolvar::providers::StreamEvent) override { ++count; }
    std::size_t count = 0;
};

// Everything a decode can be observed to do. The defaulted equality compares the error text as
// well, so two runs that fail must fail with the same message and after the same decoded body.
struct Outcome {
    std::optional<std::uint16_t> status;
    std::string body;
    bool complete = false;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

// Feeds `bytes` to a fresh decoder in slices that end at each cut, then the remainder. Cuts must
// be ascending and no larger than the size: with 10 bytes and cuts 3, 3, 7 the slices are 0-3, an
// empty one, 3-7 and 7-10. No cuts means one single feed.
Outcome decode(std::string_view bytes, const std::vector<std::size_t>& cuts, bool close_after) {
    ResponseDecoder decoder;
    Outcome out;
    std::size_t at = 0;
    auto feed = [&](std::size_t end) {
        // Once the decoder has failed or finished, later slices are skipped, so bytes after a
        // complete response don't affect the outcome.
        if (out.error || decoder.complete()) return;
        auto fed = decoder.feed(bytes.substr(at, end - at), out.body);
        if (!fed) out.error = fed.error().text;
        at = end;
    };
    for (std::size_t cut : cuts) feed(cut);
    feed(bytes.size());
    // A body framed by the close is complete only after `closed()`. A response cut short gets its
    // error here, so the step is skipped when an error is already recorded and can't overwrite it.
    if (!out.error && close_after && !decoder.complete()) {
        if (auto closed = decoder.closed(); !closed) out.error = closed.error().text;
    }
    out.status = decoder.status();
    out.complete = decoder.complete();
    return out;
}

// Cuts may repeat or fall on 0 or `size`, which makes `decode` feed empty slices too. They are
// sorted because callers subtract the previous cut from the next in unsigned arithmetic.
std::vector<std::size_t> random_cuts(std::mt19937_64& rng, std::size_t size) {
    std::vector<std::size_t> cuts;
    if (size == 0) return cuts;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(size, 40))(rng);
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(std::uniform_int_distribution<std::size_t>(0, size)(rng));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

std::string random_sse_body(std::mt19937_64& rng) {
    // Each piece ends with a blank line, so joining them in any order never merges two events.
    // They mix both line endings, a comment, data spread over two lines, an error object, text
    // that isn't JSON and bytes that aren't valid UTF-8.
    static const std::vector<std::string> pieces = {
        "data: {\"choices\":[{\"delta\":{\"content\":\"word \"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\r\n\r\n",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"f\",\"arguments\":\"{\"}}]}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3}}\n\n",
        ": comment\n\n",
        "event: x\ndata: {\"a\":\ndata: 1}\n\n",
        "data: [DONE]\n\n",
        "data: {\"error\":{\"message\":\"x\"}}\n\n",
        "data: not json\n\n",
        "\xc3\x28 data: \xff\n\n",
    };
    std::string body;
    const int count = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < count; ++i) body += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return body;
}

// A well-formed response carrying `body` in a random framing. Answers the
// response and whether the body ends only at the close.
std::pair<std::string, bool> frame(std::mt19937_64& rng, const std::string& body) {
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
            return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body), false};
        case 1:
            return {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + body, true};
        default: {
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            std::string_view rest(body);
            while (!rest.empty()) {
                // At least 1, because a chunk of size zero would end the body early, and because
                // the loop must shrink `rest` each time.
                const std::size_t take = std::uniform_int_distribution<std::size_t>(1, rest.size())(rng);
                // The size is in hexadecimal, with an extension on multiples of three: 26 bytes
                // give "1A", 27 give "1B;ext=1".
                out += fmt::format("{:X}{}\r\n", take, take % 3 == 0 ? ";ext=1" : "");
                out.append(rest.substr(0, take));
                out += "\r\n";
                rest.remove_prefix(take);
            }
            out += "0\r\nTrailer: t\r\n\r\n";
            return {out, false};
        }
    }
}

}  // namespace

TEST(DecoderFuzz, RandomBytesNeverCrashTheResponseDecoder) {
    const auto run_seed = seed();
    SCOPED_TRACE(fmt::format("TOLVAR_FUZZ_SEED={}", run_seed));
    std::mt19937_64 rng(run_seed);
    static const std::vector<std::string> prefixes = {
        "", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n"};
    static const std::string alphabet = "0123456789abcdefABCDEF;: \r\n\r\nHTTP/1.xzZ\xff\x00";
    const auto deadline = std::chrono::steady_clock::now() + time_budget;
    std::size_t rounds = 0;
    for (; rounds < 200000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        std::string bytes = prefixes[rounds % prefixes.size()];
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 200)(rng);
        for (std::size_t i = 0; i < length; ++i) {
            // The round number picks both prefix and filler. Odd rounds append arbitrary bytes,
            // even rounds draw from the alphabet, so the chunked prefix (rounds 2, 6, 10) is
            // followed by text that often resembles chunk sizes and line ends.
            bytes.push_back(rounds % 2 ? static_cast<char>(rng())
                                       : alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)]);
        }
        const auto whole = decode(bytes, {}, true);
        // Decoding only strips framing, so the body can't outgrow the input.
        ASSERT_LE(whole.body.size(), bytes.size());
        const auto split = decode(bytes, random_cuts(rng, bytes.size()), true);
        ASSERT_EQ(split, whole) << "round " << rounds;
    }
    // Keeps the test from passing without having run a single round.
    EXPECT_GT(rounds, 0u);
}

TEST(DecoderFuzz, FramedStreamsDecodeTheSameWhereverTheyAreCut) {
    const auto run_seed = seed();
    SCOPED_TRACE(fmt::format("TOLVAR_FUZZ_SEED={}", run_seed));
    std::mt19937_64 rng(run_seed);
    const auto deadline = std::chrono::steady_clock::now() + time_budget;
    std::size_t rounds = 0;
    for (; rounds < 100000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        const std::string body = random_sse_body(rng);
        const auto [response, until_close] = frame(rng, body);
        // The close is signalled only for the framing that needs it; the other two must reach
        // completion from their bytes alone.
        const auto split = decode(response, random_cuts(rng, response.size()), until_close);
        ASSERT_FALSE(split.error) << *split.error;
        ASSERT_TRUE(split.complete);
        ASSERT_EQ(split.body, body);

        // The SSE layer: the payloads, and what the decoder makes of them,
        // are the same for the whole body and for random cuts of it.
        SseParser whole_parser, split_parser;
        const auto whole_payloads = whole_parser.feed(body);
        std::vector<std::string> split_payloads;
        std::size_t at = 0;
        for (std::size_t cut : random_cuts(rng, body.size())) {
            for (auto& p : split_parser.feed(std::string_view(body).substr(at, cut - at))) split_payloads.push_back(p);
            at = cut;
        }
        // The tail after the last cut, or the whole body when there were no cuts.
        for (auto& p : split_parser.feed(std::string_view(body).substr(at))) split_payloads.push_back(p);
        ASSERT_EQ(split_payloads, whole_payloads);

        ChatStreamDecoder decoder;
        NullSink sink;
        for (const auto& payload : whole_payloads) {
            auto handled = decoder.handle(payload, sink);
            // An error is an accepted result here, since some pieces are malformed on purpose; it
            // just ends the loop, as does a true value.
            if (!handled || *handled) break;
        }
        // The text comes from inside the payloads, whose JSON wrapping makes them longer than what
        // they carry.
        ASSERT_LE(decoder.text().size(), body.size());
    }
    EXPECT_GT(rounds, 0u);
}

TEST(DecoderFuzz, RandomPayloadsNeverCrashTheStreamDecoder) {
    const auto run_seed = seed();
    SCOPED_TRACE(fmt::format("TOLVAR_FUZZ_SEED={}", run_seed));
    std::mt19937_64 rng(run_seed);
    // Random joins are mostly invalid JSON, but short ones such as "{" then "}" parse. The numbers
    // probe limits: a negative, a value near the largest double, and 2 to the 64th, one past the
    // unsigned 64-bit range.
    static const std::vector<std::string> fragments = {
        "{", "}", "[", "]", ",", ":", "\"choices\"", "\"delta\"", "\"content\"", "\"tool_calls\"", "\"index\"",
        "\"function\"", "\"name\"", "\"arguments\"", "\"usage\"", "\"timings\"", "\"prompt_ms\"", "\"error\"",
        "\"finish_reason\"", "\"x\"", "-1", "1e308", "18446744073709551616", "0", "null", "true", "\"\\u00e9\"", " "};
    const auto deadline = std::chrono::steady_clock::now() + time_budget;
    std::size_t rounds = 0;
    // One decoder serves all rounds, so it is called again after errors and with whatever state
    // earlier payloads left behind.
    ChatStreamDecoder decoder;
    NullSink sink;
    for (; rounds < 300000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        std::string payload;
        const int count = std::uniform_int_distribution<int>(1, 30)(rng);
        for (int i = 0; i < count; ++i) {
            payload += fragments[std::uniform_int_distribution<std::size_t>(0, fragments.size() - 1)(rng)];
        }
        (void)decoder.handle(payload, sink);
        // Also reads the accumulated state at rounds 0, 1000, 2000 and so on, as assembling it
        // from odd fragments must not crash either.
        if (rounds % 1000 == 0) {
            (void)decoder.tool_calls();
            (void)decoder.usage();
        }
    }
    EXPECT_GT(rounds, 0u);
}
