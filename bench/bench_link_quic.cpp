// A reply's worth of link frames (2,000 text frames, as the host sends one
// per token) over a QUIC stream between two endpoints on loopback, against
// the same frames over the in-memory socket pair the link used before. The
// sending side starts once the asking side's request is in, as the host
// does; the clock runs from its first write to the last frame read. Prints
// both rates, their ratio and the first-frame delay of each, medians of
// alternating rounds so both legs share the machine's noise.
//
// Then the whole reply path: a fake backend makes a 2,000-token reply, the
// host streams it and the asking device's client reads it, once through the
// endpoint dialer over QUIC (the accept loop routing the connection to the
// host) and once through the in-memory dialer; rates, ratio and the delay
// from the request to the first token in the sink. Goals on the whole reply:
// ratio ≥ 0.9, first token added ≤ 20 ms (medians).
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "goal.h"
#include "frame.h"
#include "host.h"
#include "link_stand_ins.h"
#include "memory_dialer.h"
#include "peer.h"
#include "quic/endpoint.h"
#include "stream_pair.h"
#include "wire.h"

namespace {

using namespace tolvar::link;
using namespace std::chrono_literals;

constexpr int frames = 2000;
constexpr int rounds = 15;

std::string token_text(int i) { return i % 7 == 0 ? "the " : i % 5 == 0 ? "\xc3\xa9t\xc3\xa9 " : "word "; }

struct Run {
    double seconds = 0;
    double first_ms = 0;
    std::uint64_t bytes = 0;
};

// `asking` writes a request and reads the reply; the answering side (a QUIC
// stream exists there only once the request's bytes arrived) reads the
// request and writes the frames.
Run one_reply(Duplex asking, std::function<Duplex()> answer) {
    Run run;
    Clock::time_point start;
    std::latch started(1);
    std::jthread host([&] {
        auto answering = answer();
        if (!answering.recv) {
            started.count_down();
            return;
        }
        (void)frame::read_raw(*answering.recv, Clock::now() + 5s);
        start = Clock::now();
        started.count_down();
        std::uint64_t at = 0;
        for (int i = 0; i < frames; ++i) {
            auto t = token_text(i);
            (void)frame::write(*answering.send, wire::Resp{wire::resp::Text{at, t}});
            at += t.size();
        }
        (void)frame::write(*answering.send, wire::Resp{wire::resp::Done{"stop", frames, at}});
        (void)answering.send->finish();
    });
    (void)frame::write(*asking.send, wire::Resp{wire::resp::Started{}});
    bool first = true;
    while (true) {
        auto got = frame::read<wire::Resp>(*asking.recv, Clock::now() + 10s);
        if (!got || !*got) {
            if (!got) std::fprintf(stderr, "the reply broke off: %s\n", got.error().text.c_str());
            break;
        }
        if (first) {
            started.wait();
            run.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = false;
        }
        if ((*got)->is<wire::resp::Text>()) run.bytes += (*got)->as<wire::resp::Text>().text.size();
        if ((*got)->is<wire::resp::Done>()) break;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

quic::Key seed() {
    quic::Key k{};
    randombytes_buf(k.data(), k.size());
    return k;
}

// A fresh key's endpoint on 127.0.0.1; the client side accepts nothing.
auto endpoint_on_loopback(bool accepts) {
    quic::Options options;
    options.seed = seed();
    options.bind = "127.0.0.1:0";
    options.accept = accepts;
    return quic::Endpoint::bind(options);
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}


using bench::Admits;
using bench::AllPaired;
using bench::FullSpeed;

struct Sink final : tolvar::chat::remote::RemoteSink {
    std::uint64_t bytes = 0;
    std::optional<Clock::time_point> first;
    void token(std::string_view piece) override {
        if (!first) first = Clock::now();
        bytes += piece.size();
    }
    void memories(std::uint32_t, std::uint32_t) override {}
};

Run whole_reply(peer::Dialer& dialer, int round) {
    Sink sink;
    const auto start = Clock::now();
    auto outcome = peer::stream_reply(dialer, {std::string(64, 'a'), "bench-" + std::to_string(round), "go", "m", {}, std::nullopt},
                                      {}, sink);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome) std::fprintf(stderr, "reply failed: %s\n", outcome.error().text().c_str());
    run.bytes = sink.bytes;
    run.first_ms = sink.first ? std::chrono::duration<double, std::milli>(*sink.first - start).count() : 0;
    return run;
}

int replies() {
    auto host = host::Host::with_kind_and_limit({std::string(64, 'a'), "Bench", std::make_shared<AllPaired>(),
                                                 std::make_shared<FullSpeed>([](backend::ReplySink& sink) {
                                                     for (int i = 0; i < frames; ++i) sink.text(token_text(i));
                                                     sink.end("stop", frames);
                                                 }),
                                                 std::make_shared<Admits>(),
                                                 std::make_shared<pairing::Offers>(), nullptr, nullptr});
    auto server = endpoint_on_loopback(true);
    auto client = endpoint_on_loopback(false);
    if (!server || !client) return 1;
    std::shared_ptr<quic::Endpoint> served = std::move(*server);
    Tasks tasks;
    tasks.spawn([parts = endpoint::AcceptParts{served, host, nullptr, &tasks}](std::stop_token token) {
        endpoint::accept_loop(token, parts);
    });
    auto quic_dialer = endpoint::EndpointDialer::with_lan(*client, {served->public_key(), {served->local_address()}},
                                                          std::make_shared<Admits>(), endpoint::admit_link, std::nullopt);
    peer::MemoryDialer memory_dialer(host, std::string(64, 'b'));
    // Both keep their connection, as a paired device does; a hello admits each first.
    if (!peer::hello(*quic_dialer, "bench") || !peer::hello(memory_dialer, "bench")) return 1;
    std::vector<double> quic_rate, pipe_rate, quic_first, pipe_first;
    for (int i = 0; i < rounds; ++i) {
        auto q = whole_reply(*quic_dialer, 2 * i);
        auto p = whole_reply(memory_dialer, 2 * i + 1);
        quic_rate.push_back(static_cast<double>(q.bytes) / q.seconds);
        pipe_rate.push_back(static_cast<double>(p.bytes) / p.seconds);
        quic_first.push_back(q.first_ms);
        pipe_first.push_back(p.first_ms);
    }
    std::printf("{\"replies\":%d,\"tokens\":%d,\"quic_bytes_per_s\":%.0f,\"memory_bytes_per_s\":%.0f,\"ratio\":%.3f,"
                "\"quic_first_token_ms\":%.3f,\"memory_first_token_ms\":%.3f,\"first_token_added_ms\":%.3f}\n",
                rounds, frames, median(quic_rate), median(pipe_rate), median(quic_rate) / median(pipe_rate),
                median(quic_first), median(pipe_first), median(quic_first) - median(pipe_first));
    using tolvar::bench::Aim;
    tolvar::bench::goal("a whole reply over QUIC ÷ the in-memory dialer, bytes/s, medians",
                        median(quic_rate) / median(pipe_rate), Aim::at_least, 0.9);
    tolvar::bench::goal("first token added by QUIC, medians", median(quic_first) - median(pipe_first), Aim::at_most, 20,
                        "ms");
    quic_dialer.reset();
    served->close();
    tasks.stop_all();
    return 0;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    auto server = endpoint_on_loopback(true);
    auto client = endpoint_on_loopback(false);
    if (!server || !client) {
        std::fprintf(stderr, "bind failed\n");
        return 1;
    }
    // One connection for every round, as a paired device keeps its own.
    auto dialled = (*client)->connect((*server)->local_address(), (*server)->public_key(), quic::link_alpn,
                                      Clock::now() + 5s);
    auto accepted = (*server)->accept(Clock::now() + 5s);
    if (!dialled || !accepted) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    std::vector<double> quic_rate, pipe_rate, quic_first, pipe_first;
    for (int i = 0; i < rounds; ++i) {
        auto asking = (*dialled)->open_stream(Clock::now() + 5s);
        if (!asking) return 1;
        auto q = one_reply(*asking, [&] {
            auto taken = (*accepted)->accept_stream(Clock::now() + 5s);
            return taken ? *taken : Duplex{};
        });
        auto pair = *StreamPair::make();
        auto p = one_reply(pair.near(), [&] { return pair.far(); });
        quic_rate.push_back(static_cast<double>(q.bytes) / q.seconds);
        pipe_rate.push_back(static_cast<double>(p.bytes) / p.seconds);
        quic_first.push_back(q.first_ms);
        pipe_first.push_back(p.first_ms);
        if (std::getenv("BENCH_VERBOSE"))
            std::fprintf(stderr, "round %d: quic %.2f ms (first %.3f), pipe %.2f ms (first %.3f)\n", i, q.seconds * 1000,
                         q.first_ms, p.seconds * 1000, p.first_ms);
    }
    std::printf("{\"rounds\":%d,\"frames\":%d,\"quic_bytes_per_s\":%.0f,\"pipe_bytes_per_s\":%.0f,\"ratio\":%.3f,"
                "\"quic_first_frame_ms\":%.3f,\"pipe_first_frame_ms\":%.3f,\"first_frame_added_ms\":%.3f}\n",
                rounds, frames, median(quic_rate), median(pipe_rate), median(quic_rate) / median(pipe_rate),
                median(quic_first), median(pipe_first), median(quic_first) - median(pipe_first));
    return replies();
}
