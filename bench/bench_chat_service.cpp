// The chat service's two hot paths, each beside its baseline in the same run:
// - a reply's first piece from its push to the sink (goal: p95 ≤ 1 ms);
// - streamed pieces through a reply's emitter (with its ticker) into a sink
//   that serialises every event, per piece, next to serialising one "token"
//   event per piece (goal: ratio ≤ 0.5, under 1 µs per piece);
// - send_message until the reply's "started" event on an encrypted store,
//   next to the same two inserts done directly (goal: median ≤ 1 ms more),
//   each in a new chat (/0) and in one chat that grows to 800 messages (/1).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chat/message_store.h"
#include "chat_send_probe.h"
#include "chat/service/service.h"
#include "chat/thread_store.h"
#include "goal.h"
#include "run_then.h"
#include "schema/open.h"

namespace fs = std::filesystem;
using namespace tolvar;
namespace cs = chat::service;
using Clock = std::chrono::steady_clock;

namespace {

using bench::key_hex;

const std::vector<std::string>& pieces() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        const char* words[] = {" the", " quick", " brown", " fox", " jumps", " over", " a", " lazy", " dog", "."};
        for (int i = 0; i < 4096; ++i) out.emplace_back(words[i % 10]);
        return out;
    }();
    return all;
}

class SerialisingSink final : public cs::ChatEventSink {
public:
    void send(cs::ChatEvent event) override {
        auto text = cs::to_json_text(event);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    std::size_t bytes = 0;
};

void BM_EmitterPerPiece(benchmark::State& state) {
    auto sink = std::make_shared<SerialisingSink>();
    auto emitter = cs::Emitter::start(sink, cs::system_clock(), *cs::system_threads());
    const auto& all = pieces();
    std::size_t i = 0;
    for (auto _ : state) {
        emitter->push_text(cs::TextKind::token, all[i++ % all.size()]);
    }
    emitter->stop();
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_out"] = static_cast<double>(sink->bytes);
}
BENCHMARK(BM_EmitterPerPiece)->MinTime(1.0);

void BM_SerialisedTokenPerPiece(benchmark::State& state) {
    SerialisingSink sink;
    const auto& all = pieces();
    std::size_t i = 0;
    for (auto _ : state) sink.send(cs::events::Token{all[i++ % all.size()]});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialisedTokenPerPiece)->MinTime(1.0);

// The first piece of a reply, from its push to the sink: the piece arrives
// at a random point of the ticker's 16 ms, as a model's first token does
// after the prompt is read (goal: p95 ≤ 1 ms, the piece is not held).
class FirstPieceSink final : public cs::ChatEventSink {
public:
    void send(cs::ChatEvent) override {
        std::lock_guard lock(mutex_);
        if (!at_) at_ = Clock::now();
        arrived_.notify_all();
    }
    Clock::time_point wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return at_.has_value(); });
        return *at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<Clock::time_point> at_;
};

std::vector<double> first_piece_ms;

void BM_FirstPieceToSink(benchmark::State& state) {
    std::mt19937 rng(7);
    for (auto _ : state) {
        auto sink = std::make_shared<FirstPieceSink>();
        auto emitter = cs::Emitter::start(sink, cs::system_clock(), *cs::system_threads());
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 16'000));
        const auto pushed = Clock::now();
        emitter->push_text(cs::TextKind::token, "Hello");
        const auto arrived = sink->wait();
        const double ms = std::chrono::duration<double, std::milli>(arrived - pushed).count();
        state.SetIterationTime(ms / 1000);
        first_piece_ms.push_back(ms);
        emitter->stop();
    }
    std::sort(first_piece_ms.begin(), first_piece_ms.end());
    state.counters["median_ms"] = first_piece_ms[first_piece_ms.size() / 2];
    state.counters["p95_ms"] = first_piece_ms[first_piece_ms.size() * 95 / 100];
}
BENCHMARK(BM_FirstPieceToSink)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// ---- send until "started" ----

struct Store {
    fs::path dir;
    std::shared_ptr<db::ChatDb> db;
    Store() {
        dir = fs::temp_directory_path() / ("tolvar-bench-chat-service-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto conn = schema::open_with_key(dir / "tolvar.sqlite3", key_hex);
        if (!conn) std::abort();
        db = std::make_shared<db::ChatDb>(std::move(*conn));
    }
    ~Store() { fs::remove_all(dir); }
    std::string thread() {
        auto t = db->with_conn([](db::Connection& c) {
            return chat::ThreadStore(c).create({"bench", std::nullopt, std::nullopt}, false);
        });
        return t ? t->id : "";
    }
};

using bench::StartedSink;
// A worker that only finishes the reply, so the next send finds the chat idle.
using NoopWorker = bench::FinishingWorker;

double median_us(std::vector<double> samples) { return bench::median(std::move(samples)); }

void BM_SendUntilStarted(benchmark::State& state) {
    Store store;
    cs::ChatService service(store.db, nullptr, nullptr, nullptr, cs::ChatPaths::under(store.dir), std::nullopt,
                            std::make_shared<NoopWorker>());
    // Argument 0: a new chat per send (made untimed); 1: one chat that grows.
    const bool one_chat = state.range(0) == 1;
    auto thread = store.thread();
    std::vector<double> samples;
    std::vector<double> answer_samples;
    for (auto _ : state) {
        if (!one_chat) {
            state.PauseTiming();
            thread = store.thread();
            state.ResumeTiming();
        }
        auto sink = std::make_shared<StartedSink>();
        cs::SendRequest request;
        request.thread_id = thread;
        request.text = "How long does the send take?";
        const auto start = Clock::now();
        auto ids = service.send_message(request, sink, false, false, std::nullopt);
        if (!ids) {
            state.SkipWithError(ids.error().message().c_str());
            break;
        }
        const auto answered = Clock::now();
        sink->wait();
        answer_samples.push_back(std::chrono::duration<double>(answered - start).count() * 1e6);
        const auto took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        samples.push_back(took * 1e6);
        // Untimed: let the reply thread end so the chat is idle again.
        while (service.running_replies() > 0) std::this_thread::yield();
    }
    state.counters["median_us"] = median_us(samples);
    state.counters["answered_median_us"] = median_us(answer_samples);
    service.shutdown_bounded();
}
BENCHMARK(BM_SendUntilStarted)->UseManualTime()->Iterations(400)->Arg(0)->Arg(1);

void BM_TwoInsertsDirectly(benchmark::State& state) {
    Store store;
    const bool one_chat = state.range(0) == 1;
    auto thread = store.thread();
    std::vector<double> samples;
    for (auto _ : state) {
        if (!one_chat) thread = store.thread();
        const auto start = Clock::now();
        auto stored = store.db->with_conn([&](db::Connection& c) -> Result<chat::Message> {
            chat::MessageStore messages(c);
            chat::NewMessage user;
            user.content = "How long does the send take?";
            auto question = TRY(messages.append_to_active(thread, user));
            return messages.append(thread, std::string_view(question.id), chat::NewMessage::empty());
        });
        const auto took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!stored) {
            state.SkipWithError(stored.error().message().c_str());
            break;
        }
        state.SetIterationTime(took);
        samples.push_back(took * 1e6);
    }
    state.counters["median_us"] = median_us(samples);
}
BENCHMARK(BM_TwoInsertsDirectly)->UseManualTime()->Iterations(400)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return tolvar::bench::run_then(argc, argv, [] {
        if (!first_piece_ms.empty())
            tolvar::bench::goal("a reply's first piece, push to sink, p95",
                                first_piece_ms[first_piece_ms.size() * 95 / 100], tolvar::bench::Aim::at_most, 1, "ms");
    });
}
