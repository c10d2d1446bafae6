// The link's reply path at full speed: a fake backend produces a 2,000-token
// reply as fast as it can; the host streams it from its reply state and the
// asking side checks and hands it on, over a socket pair of a connection
// admitted beforehand. The baseline writes the very frames the host sent
// straight into a socket pair and reads them back. Prints bytes per second
// of both, their ratio, and the p95 delay from a token's production to its
// arrival in the sink; in test builds also the same with the text spacing off.
// Goal: the p95 delay ≤ 20 ms (the ratio has none: the spacing rule sets it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"
#include "goal.h"
#include "host.h"
#include "link_stand_ins.h"
#include "memory_dialer.h"
#include "peer.h"
#include "stream_pair.h"
#include "timing.h"

namespace {

using namespace tolvar::link;
using Clock = std::chrono::steady_clock;

constexpr int tokens = 2000;
constexpr int runs = 15;

std::string token_text(int i) { return i % 7 == 0 ? "the " : i % 5 == 0 ? "\xc3\xa9t\xc3\xa9 " : "word "; }

struct Produced {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> ends;  // byte end of each token, when made
};

// Each reply's tokens, noting where each one ends and when.
void produce(Produced& produced, backend::ReplySink& sink) {
    std::uint64_t bytes = 0;
    for (int i = 0; i < tokens; ++i) {
        auto t = token_text(i);
        bytes += t.size();
        {
            std::lock_guard lock(produced.mutex);
            produced.ends.emplace_back(bytes, Clock::now());
        }
        sink.text(t);
    }
    sink.end("stop", tokens);
}

using bench::Admits;
using bench::AllPaired;
using bench::FullSpeed;

// Notes only where each piece ends and when; the frames for the straight
// pipe are rebuilt after the clock stops, so neither side times the copying.
struct Sink final : tolvar::chat::remote::RemoteSink {
    std::uint64_t bytes = 0;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals;
    void token(std::string_view piece) override {
        bytes += piece.size();
        arrivals.emplace_back(bytes, Clock::now());
    }
    void memories(std::uint32_t, std::uint32_t) override {}
};

struct Run {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::vector<double> delays_ms;
    std::vector<wire::Resp> frames;
};

Run through_the_link() {
    Produced produced;
    auto backend = std::make_shared<FullSpeed>([&produced](backend::ReplySink& sink) { produce(produced, sink); });
    auto host = host::Host::with_kind_and_limit({std::string(64, 'a'), "Bench", std::make_shared<AllPaired>(), backend,
                                                 std::make_shared<Admits>(), std::make_shared<pairing::Offers>(),
                                                 nullptr, nullptr});
    peer::MemoryDialer dialer(host, std::string(64, 'b'));
    // A paired device keeps its connection and opens one stream per reply;
    // a hello first admits it, so the timed part is the reply alone.
    if (auto h = peer::hello(dialer, "bench"); !h) std::fprintf(stderr, "hello failed: %s\n", h.error().text().c_str());
    Sink sink;
    const auto start = Clock::now();
    auto outcome = peer::stream_reply(dialer, {std::string(64, 'a'), "bench", "go", "m", {}, std::nullopt}, {}, sink);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome) std::fprintf(stderr, "reply failed: %s\n", outcome.error().text().c_str());
    run.bytes = sink.bytes;
    std::size_t a = 0;
    for (const auto& [end, made] : produced.ends) {
        while (a < sink.arrivals.size() && sink.arrivals[a].first < end) ++a;
        if (a < sink.arrivals.size())
            run.delays_ms.push_back(std::chrono::duration<double, std::milli>(sink.arrivals[a].second - made).count());
    }
    std::string text;
    for (int i = 0; i < tokens; ++i) text += token_text(i);
    run.frames.push_back(wire::Resp{wire::resp::Started{}});
    std::uint64_t at = 0;
    for (const auto& [end, when] : sink.arrivals) {
        run.frames.push_back(wire::Resp{wire::resp::Text{at, text.substr(at, end - at)}});
        at = end;
    }
    run.frames.push_back(wire::Resp{wire::resp::Done{"stop", tokens, sink.bytes}});
    return run;
}

Run straight_into_the_pipe(const std::vector<wire::Resp>& frames) {
    auto pair = *StreamPair::make();
    Run run;
    // The writer waits to be let go, as the host's serving thread does.
    std::latch go(1);
    std::jthread writer([&] {
        go.wait();
        for (const auto& f : frames) (void)frame::write(*pair.far().send, f);
    });
    const auto start = Clock::now();
    go.count_down();
    while (true) {
        auto got = frame::read<wire::Resp>(*pair.near().recv);
        if (!got || !*got) break;
        if ((*got)->is<wire::resp::Text>()) run.bytes += (*got)->as<wire::resp::Text>().text.size();
        if ((*got)->is<wire::resp::Done>()) break;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

struct Leg {
    std::vector<double> link_rate, direct_rate, delays;
    std::size_t frames = 0;
    int runs = 0;

    void add(const Run& link, const Run& direct) {
        link_rate.push_back(static_cast<double>(link.bytes) / link.seconds);
        direct_rate.push_back(static_cast<double>(direct.bytes) / direct.seconds);
        delays.insert(delays.end(), link.delays_ms.begin(), link.delays_ms.end());
        frames += link.frames.size();
        ++runs;
    }
    double ratio() const { return median(link_rate) / median(direct_rate); }
    double p95() {
        std::ranges::sort(delays);
        return delays.empty() ? 0 : delays[delays.size() * 95 / 100];
    }
};

void one_round(Leg& leg, const char* name, int i) {
    auto link = through_the_link();
    auto direct = straight_into_the_pipe(link.frames);
    leg.add(link, direct);
    if (std::getenv("BENCH_VERBOSE"))
        std::fprintf(stderr, "%s run %d: link %.2f ms, direct %.2f ms, %zu frames, max delay %.2f ms\n", name, i,
                     link.seconds * 1000, direct.seconds * 1000, link.frames.size(),
                     link.delays_ms.empty() ? 0.0 : *std::ranges::max_element(link.delays_ms));
}

}  // namespace

int main() {
    // The text spacing is a rule of the protocol: a reply made faster than
    // it goes out as a first frame and the rest 16 ms later, which the
    // straight pipe never waits for. A second leg (test builds only) runs
    // the same with the spacing off, so what the link costs besides the
    // rule shows on its own. Rounds alternate, so both legs share the noise.
    Leg spaced, unspaced;
    for (int i = 0; i < runs; ++i) {
        one_round(spaced, "spaced", i);
#ifdef TOLVAR_TEST_HOOKS
        Timing quick;
        quick.text_spacing = std::chrono::milliseconds(0);
        set_timing_for_tests(quick);
        one_round(unspaced, "unspaced", i);
        set_timing_for_tests(Timing{});
#endif
    }
    std::printf("{\"runs\":%d,\"tokens\":%d,\"frames_per_reply\":%.1f,\"link_bytes_per_s\":%.0f,"
                "\"direct_bytes_per_s\":%.0f,\"ratio\":%.3f,\"p95_token_to_text_ms\":%.2f",
                runs, tokens, static_cast<double>(spaced.frames) / runs, median(spaced.link_rate),
                median(spaced.direct_rate), spaced.ratio(), spaced.p95());
    if (unspaced.runs > 0)
        std::printf(",\"unspaced_frames_per_reply\":%.1f,\"unspaced_link_bytes_per_s\":%.0f,"
                    "\"unspaced_direct_bytes_per_s\":%.0f,\"unspaced_ratio\":%.3f",
                    static_cast<double>(unspaced.frames) / unspaced.runs, median(unspaced.link_rate),
                    median(unspaced.direct_rate), unspaced.ratio());
    std::printf("}\n");
    tolvar::bench::goal("a token's production to its text at the asking side, p95", spaced.p95(),
                        tolvar::bench::Aim::at_most, 20, "ms");
}
