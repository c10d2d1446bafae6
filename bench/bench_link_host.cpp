// The link's reply path at full speed: a fake backend produces a 2,000-token
// reply as fast as it can; the host streams it from its reply state and the
// asking side checks and hands it on, over a socket pair. The baseline
// writes the very frames the host sent straight into a socket pair and reads
// them back. Prints bytes per second of both, their ratio, and the p95 delay
// from a token's production to its arrival in the sink.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"
#include "host.h"
#include "memory_dialer.h"
#include "peer.h"
#include "stream_pair.h"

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

class FullSpeed final : public backend::ChatBackend {
public:
    Produced* produced = nullptr;
    std::vector<std::jthread> threads;
    std::vector<wire::ModelInfo> models() override { return {}; }
    bool has_model(std::string_view) override { return true; }
    std::expected<std::shared_ptr<backend::ReplyHandle>, std::string> start(std::string_view, backend::ChatStart,
                                                                           std::shared_ptr<backend::ReplySink> sink) override {
        threads.emplace_back([sink, p = produced] {
            if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "T produce %.3f\n", std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count());
            std::uint64_t bytes = 0;
            for (int i = 0; i < tokens; ++i) {
                auto t = token_text(i);
                bytes += t.size();
                {
                    std::lock_guard lock(p->mutex);
                    p->ends.emplace_back(bytes, Clock::now());
                }
                sink->text(t);
            }
            sink->end("stop", tokens);
        });
        return std::shared_ptr<backend::ReplyHandle>();
    }
};

class AllPaired final : public pairs::Pairs {
public:
    bool is_paired(std::string_view) override { return true; }
    std::size_t paired_count() override { return 1; }
    std::expected<void, std::string> add(std::string_view, std::string_view, std::optional<std::string_view>) override { return {}; }
    std::expected<void, std::string> add_kind(std::string_view, std::string_view, std::optional<std::string_view>,
                                              std::optional<tolvar::device_link::DeviceKind>) override { return {}; }
    std::optional<std::string> name_of(std::string_view) override { return "bench"; }
};

class NoRow final : public backend::AuditRow {
public:
    void finish(std::uint64_t, std::uint64_t, bool) override {}
};
class Admits final : public backend::Audit {
public:
    std::expected<std::unique_ptr<backend::AuditRow>, std::uint8_t> admit(std::string_view, std::uint8_t) override {
        return std::make_unique<NoRow>();
    }
    std::expected<std::unique_ptr<backend::AuditRow>, bool> chat_use(std::string_view) override {
        return std::make_unique<NoRow>();
    }
};

struct Sink final : tolvar::chat::remote::RemoteSink {
    std::uint64_t bytes = 0;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals;
    std::vector<wire::Resp> frames;
    void token(std::string_view piece) override {
        bytes += piece.size();
        arrivals.emplace_back(bytes, Clock::now());
        frames.push_back(wire::Resp{wire::resp::Text{bytes - piece.size(), std::string(piece)}});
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
    auto backend = std::make_shared<FullSpeed>();
    backend->produced = &produced;
    auto host = host::Host::with_kind_and_limit({std::string(64, 'a'), "Bench", std::make_shared<AllPaired>(), backend,
                                                 std::make_shared<Admits>(), std::make_shared<pairing::Offers>(),
                                                 nullptr, nullptr});
    peer::MemoryDialer dialer(host, std::string(64, 'b'));
    // A paired device keeps its connection and opens one stream per reply;
    // a hello first admits it, so the timed part is the reply alone.
    if (auto h = peer::hello(dialer, "bench"); !h) std::fprintf(stderr, "hello failed: %s\n", h.error().text().c_str());
    Sink sink;
    const auto start = Clock::now();
    if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "T begin %.3f\n", std::chrono::duration<double, std::milli>(start.time_since_epoch()).count());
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
    if (std::getenv("BENCH_TRACE") && !produced.ends.empty() && !sink.arrivals.empty()) {
        auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
        std::fprintf(stderr, "made %.3f..%.3f  arrived %.3f..%.3f  returned %.3f  frames %zu\n", ms(produced.ends.front().second),
                     ms(produced.ends.back().second), ms(sink.arrivals.front().second), ms(sink.arrivals.back().second),
                     run.seconds * 1000, sink.frames.size());
    }
    run.frames = std::move(sink.frames);
    run.frames.insert(run.frames.begin(), wire::Resp{wire::resp::Started{}});
    run.frames.push_back(wire::Resp{wire::resp::Done{"stop", tokens, sink.bytes}});
    backend->threads.clear();
    return run;
}

Run straight_into_the_pipe(const std::vector<wire::Resp>& frames) {
    auto pair = *StreamPair::make();
    Run run;
    const auto start = Clock::now();
    std::jthread writer([&] {
        for (const auto& f : frames) (void)frame::write(*pair.far().send, f);
    });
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

}  // namespace

int main() {
    std::vector<double> link_rate, direct_rate, delays;
    std::size_t frames = 0;
    for (int i = 0; i < runs; ++i) {
        auto link = through_the_link();
        auto direct = straight_into_the_pipe(link.frames);
        link_rate.push_back(static_cast<double>(link.bytes) / link.seconds);
        direct_rate.push_back(static_cast<double>(direct.bytes) / direct.seconds);
        delays.insert(delays.end(), link.delays_ms.begin(), link.delays_ms.end());
        frames += link.frames.size();
        if (std::getenv("BENCH_VERBOSE"))
            std::fprintf(stderr, "run %d: %.2f ms, %zu frames, max delay %.2f ms\n", i, link.seconds * 1000, link.frames.size(),
                         link.delays_ms.empty() ? 0.0 : *std::ranges::max_element(link.delays_ms));
    }
    std::ranges::sort(delays);
    const double p95 = delays.empty() ? 0 : delays[delays.size() * 95 / 100];
    std::printf("{\"runs\":%d,\"tokens\":%d,\"frames_per_reply\":%.1f,\"link_bytes_per_s\":%.0f,"
                "\"direct_bytes_per_s\":%.0f,\"ratio\":%.3f,\"p95_token_to_text_ms\":%.2f}\n",
                runs, tokens, static_cast<double>(frames) / runs, median(link_rate), median(direct_rate),
                median(link_rate) / median(direct_rate), p95);
}
