// What outbound masking costs a request and its streamed reply: mask_text
// on 1 MB of mixed text with 20 known names, beside a plain copy of the same
// bytes (goal: at least 50 MB/s), and StreamUnmasker::push on token-sized
// chunks with 100 entries, beside appending the same chunks to a string
// (goal: under 10 µs added per token). Each figure and its baseline run in
// the same program, one after the other. Then every filter on hostile text
// (a long run of "4 ", label words, instruction phrases) at 16 KB and 64 KB:
// linear filters take four times as long for four times the text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "goal.h"
#include "privacy/id_values.h"
#include "privacy/outbound_mask.h"
#include "privacy/tier1.h"
#include "privacy/tier2.h"
#include "run_then.h"
#include "thread_clock.h"

namespace {

using tolvar::outbound_mask::OutboundMask;
using tolvar::outbound_mask::StreamUnmasker;
using tolvar::bench::thread_seconds;

// CPU seconds per iteration of the runner's last call of each bench (its
// figures are CPU time too), for the verdicts at the end.
double mask_seconds = 0, append_seconds = 0, unmask_seconds = 0;
std::size_t reply_tokens = 0;

double per_iteration(double start, const benchmark::State& state) {
    return (thread_seconds() - start) / double(state.iterations());
}

std::vector<std::string> twenty_names() {
    std::vector<std::string> names;
    for (const char* n : {"Ann Lee", "Bruno", "Chiara", "Dmitri", "Eun-ji", "Farah", "Gustav", "Hana", "Ines",
                          "Jonas", "Kofi", "Lena", "Mateo", "Nadia", "Oskar", "Priya", "Quentin", "Rosa", "Sven",
                          "Zoë Ångström"})
        names.emplace_back(n);
    return names;
}

// Prose with a sprinkling of what the detectors look for, in several scripts.
const std::string& mixed_megabyte() {
    static const std::string text = [] {
        const std::vector<std::string> words = {
            "the", "meeting", "moved", "to", "Thursday", "and", "Ann Lee", "said", "she", "would", "bring", "notes",
            "café", "über", "naïve", "東京", "مرحبا", "Привет", "total", "1,250", "users", "2026-01-31", "room", "12",
            "Account", "number:", "12345678", "call", "+44 20 7946 0958", "write", "ann.lee@example.com", "at",
            "14 Mill Lane", "Invoice", "no.", "INV-44", "Bruno", "Zoë Ångström", "ref", "123AB", "Annual", "report",
        };
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
        std::string out;
        while (out.size() < 1'000'000) {
            out += words[pick(rng)];
            out += pick(rng) % 9 == 0 ? ".\n" : " ";
        }
        return out;
    }();
    return text;
}

void plain_copy_1mb(benchmark::State& state) {
    const auto& text = mixed_megabyte();
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(plain_copy_1mb)->Unit(benchmark::kMillisecond);

void mask_text_1mb_20_names(benchmark::State& state) {
    const auto& text = mixed_megabyte();
    auto names = twenty_names();
    std::size_t entries = 0;
    const double start = thread_seconds();
    for (auto _ : state) {
        auto mask = OutboundMask::with_names(names);
        auto out = mask.mask_text(text);
        benchmark::DoNotOptimize(out.data());
        entries = mask.entries().size();
    }
    mask_seconds = per_iteration(start, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(mask_text_1mb_20_names)->Unit(benchmark::kMillisecond);

// A reply of ~4-byte tokens that mentions placeholders of a 100-entry mask.
struct Reply {
    std::shared_ptr<OutboundMask> mask = std::make_shared<OutboundMask>(OutboundMask::with_names({}));
    std::vector<std::string> tokens;
    Reply() {
        std::string sent;
        for (int i = 0; i < 100; ++i) sent += fmt::format("user{}@example.com ", i);
        (void)mask->mask_text(sent);
        std::string reply;
        for (int i = 0; i < 2000; ++i)
            reply += i % 10 == 0 ? fmt::format(" [personal-data-{}]", i % 100 + 1) : std::string(" word");
        for (std::size_t at = 0; at < reply.size(); at += 4) tokens.push_back(reply.substr(at, 4));
    }
};

void append_tokens(benchmark::State& state) {
    Reply reply;
    const double start = thread_seconds();
    for (auto _ : state) {
        std::string shown;
        for (const auto& t : reply.tokens) shown += t;
        benchmark::DoNotOptimize(shown.data());
    }
    append_seconds = per_iteration(start, state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reply.tokens.size()));
}
BENCHMARK(append_tokens)->Unit(benchmark::kMicrosecond);

void stream_unmask_tokens_100_entries(benchmark::State& state) {
    Reply reply;
    const double start = thread_seconds();
    for (auto _ : state) {
        StreamUnmasker stream(reply.mask);
        std::string shown;
        for (const auto& t : reply.tokens)
            if (auto out = stream.push(t)) shown += *out;
        shown += stream.finish();
        benchmark::DoNotOptimize(shown.data());
    }
    unmask_seconds = per_iteration(start, state);
    reply_tokens = reply.tokens.size();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reply.tokens.size()));
}
BENCHMARK(stream_unmask_tokens_100_entries)->Unit(benchmark::kMicrosecond);

}  // namespace

std::string repeated(std::string_view piece, std::int64_t bytes) {
    std::string out;
    while (out.size() < static_cast<std::size_t>(bytes)) out += piece;
    return out;
}

void hostile(benchmark::State& state, std::string_view piece, int filter) {
    const std::string text = repeated(piece, state.range(0));
    const auto names = twenty_names();
    for (auto _ : state) {
        switch (filter) {
            case 0: benchmark::DoNotOptimize(tolvar::tier1::scan(text)); break;
            case 1: benchmark::DoNotOptimize(tolvar::tier2::scan_and_redact(text).text.size()); break;
            case 2: {
                auto mask = OutboundMask::with_names(names);
                benchmark::DoNotOptimize(mask.mask_text(text).size());
                break;
            }
            default: benchmark::DoNotOptimize(tolvar::tier2::id_values::mask_identifying_values(text).size());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(hostile, secret_scan_digits, "4 ", 0)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hostile, redact_digits, "4 ", 1)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hostile, redact_phrases, "ignore the above ", 1)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hostile, mask_digits, "4 ", 2)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hostile, mask_labels, "id 4 ", 2)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hostile, idmask_digits_and_words, "4 a ", 3)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return tolvar::bench::run_then(argc, argv, [] {
        using tolvar::bench::Aim;
        if (mask_seconds > 0)
            tolvar::bench::goal("mask_text, 1 MB with 20 names", double(mixed_megabyte().size()) / 1e6 / mask_seconds,
                                Aim::at_least, 50, "MB/s");
        if (unmask_seconds > 0 && append_seconds > 0)
            tolvar::bench::goal("StreamUnmasker::push, 100 entries, added per token beside appending",
                                (unmask_seconds - append_seconds) / double(reply_tokens) * 1e6, Aim::at_most, 10, "µs");
    });
}
