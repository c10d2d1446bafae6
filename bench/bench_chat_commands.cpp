// chat_send over the headless socket, beside the chat service's own
// send_message in process, alternating in one run on one encrypted store
// and one service (a worker that only finishes the reply, so the figure is
// the command road: socket, gate, decoding, blocking pool, channel frame).
// Each send goes to a new chat, made untimed. Reported medians:
// - command_ids_us: chat_send until its TurnIds reply;
// - command_started_us: chat_send until the "started" frame on its channel;
// - in_process_started_us: send_message until a recording sink saw "started";
// - extra_ms and ratio: command_started against in_process_started
//   (goal: at most 1 ms more at the median).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "goal.h"
#include "app_lock/app_lock.h"
#include "chat_send_probe.h"
#include "chat/message_store.h"
#include "chat/service/service.h"
#include "chat/thread_store.h"
#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "schema/open.h"
#include "startup/state.h"

namespace fs = std::filesystem;
using namespace tolvar;
namespace cs = chat::service;
using Clock = std::chrono::steady_clock;

namespace {

using bench::key_hex;

using bench::FinishingWorker;
using bench::median;
using bench::StartedSink;

// One app object holds an encrypted store, a single chat service and a host that serves it on a
// socket. Each round sends once through a client, where the reply and the channel frames come back
// over the socket, and once by calling the service directly with a sink. After each send the round
// waits until no reply is running, so neither side is timed while the other's work goes on. The
// durations are kept as fractional microseconds, and the medians are taken after the loop.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct App {
    fs::path dir;
    std::shared_ptr<db::ChatDb> db;
    std::shared_ptr<cs::ChatService> service;
    std::unique_ptr<ipc::Host> host;
    std::unique_ptr<ipc::HeadlessTransport> transport;

    // The order counts: the store and the states come first and the transport last, so a command
    // cannot arrive before what it needs is registered. Any failure aborts, so a constructed
    // object is complete.
    App() {
        dir = fs::temp_directory_path() / fmt::format("tolvar-bench-chat-commands-{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto conn = schema::open_with_key(dir / "tolvar.sqlite3", key_hex);
        if (!conn) std::abort();
        db = std::make_shared<db::ChatDb>(std::move(*conn));
        auto store = std::make_shared<startup::Store>(db, [](db::Connection&) -> Result<bool> { return false; });
        auto startup = std::make_shared<startup::Startup>(dir, startup::StartupReport{});
        auto report = startup->report();
        // The report is a copy, so it has to be set back for the startup state to count as
        // finished.
        report.starting = false;
        startup->set_report(report);
        auto lock = std::make_shared<app_lock::AppLockState>();
        // Settles the lock state before the socket opens, so no command meets an unresolved lock.
        app_lock::AppLock(lock).resolve(std::optional<app_lock::LockRecord>(app_lock::LockRecord{false, 5}));
        auto services = std::make_shared<chat_app::ChatApp>(dir, store);
        service = std::make_shared<cs::ChatService>(db, nullptr, nullptr, nullptr, cs::ChatPaths::under(dir),
                                                    std::nullopt, std::make_shared<FinishingWorker>());
        // The commands reach the very service object the benchmark calls directly, so both roads
        // share its state.
        services->chat = service;
        ipc::BodyRegistry bodies;
        commands::chat::register_chat_turn_commands(bodies);
        host = std::make_unique<ipc::Host>(std::move(bodies));
        host->states().manage(startup);
        host->states().manage(store);
        host->states().manage(lock);
        host->states().manage(services);
        auto started = ipc::HeadlessTransport::start(*host, dir / "ipc");
        if (!started) std::abort();
        transport = std::move(*started);
    }
    ~App() {
        // Stops incoming commands first, then drops the host, and only then shuts the service down
        // and removes the files.
        transport.reset();
        host.reset();
        service->shutdown_bounded();
        fs::remove_all(dir);
    }
    // An empty id means the chat could not be made.
    std::string thread() {
        auto t = db->with_conn([](db::Connection& c) {
            return chat::ThreadStore(c).create({"bench", std::nullopt, std::nullopt}, false);
        });
        return t ? t->id : "";
    }
    // Spins without a time limit until the last reply is finished. It is called only after a
    // send's times are taken, so the wait is in no figure.
    void settle() {
        while (service->running_replies() > 0) std::this_thread::yield();
    }
};

void BM_ChatSendBesideSendMessage(benchmark::State& state) {
    App app;
    auto client = tool::IpcClient::connect(app.dir / "ipc");
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    std::vector<double> ids_us, started_us, in_process_us;
    // Raised before each use, so the first send gets channel 1 and no two sends share one. On a
    // shared channel, the "started" frame of an earlier round could end the wait too soon.
    std::uint32_t channel = 0;
    for (auto _ : state) {
        // The command over the socket.
        ++channel;
        // The new chat is made while the arguments are built, before the clock is read.
        json::Value args{{"threadId", app.thread()},
                         {"text", "How long does the send take?"},
                         {"attachmentIds", json::Value::array()},
                         {"onEvent", fmt::format("__CHANNEL__:{}", channel)}};
        const auto sent_at = Clock::now();
        auto reply = client->wait(client->send("chat_send", args), std::chrono::seconds(10));
        // Read before the reply is checked, so the check is not counted.
        const auto answered_at = Clock::now();
        if (!reply || !reply->ok) {
            state.SkipWithError(reply ? reply->value.dump().c_str() : "chat_send did not answer");
            break;
        }
        // Looks for a message before reading its type, so frames of another shape are passed over.
        auto has_started = [](const std::vector<json::Value>& frames) {
            return std::ranges::any_of(frames, [](const json::Value& f) {
                return f.contains("message") && f["message"]["type"] == "started";
            });
        };
        if (!client->wait_for(channel, has_started, std::chrono::seconds(10))) {
            state.SkipWithError("no started frame");
            break;
        }
        // The frame is awaited only after the reply, so this figure is never below the one for the
        // ids, even when the frame came in first.
        const auto started_at = Clock::now();
        ids_us.push_back(micros(answered_at - sent_at));
        started_us.push_back(micros(started_at - sent_at));
        app.settle();

        // The service's own send, on the same store and service.
        auto sink = std::make_shared<StartedSink>();
        cs::SendRequest request;
        // Again a new chat and the same text, prepared before the clock starts, so both sides are
        // asked for the same work.
        request.thread_id = app.thread();
        request.text = "How long does the send take?";
        const auto start = Clock::now();
        auto sent = app.service->send_message(request, sink, false, false, std::nullopt);
        if (!sent) {
            state.SkipWithError(sent.error().message().c_str());
            break;
        }
        // The send may return before the sink has seen "started", so the span ends here and not at
        // the return.
        sink->wait();
        const auto took = Clock::now() - start;
        in_process_us.push_back(micros(took));
        // Only the socket's time is handed to the library, in seconds; making chats, settling and
        // the direct send stay out of its figure.
        state.SetIterationTime(std::chrono::duration<double>(started_at - sent_at).count());
        app.settle();
    }
    const double command = median(started_us), baseline = median(in_process_us);
    state.counters["command_ids_us"] = median(ids_us);
    state.counters["command_started_us"] = command;
    state.counters["in_process_started_us"] = baseline;
    // Medians of 900 and 400 µs give 0.5 ms extra and a ratio of 2.25. The goal judges the
    // difference, so that would pass.
    state.counters["extra_ms"] = (command - baseline) / 1000.0;
    state.counters["ratio"] = baseline > 0 ? command / baseline : 0;
    tolvar::bench::goal("chat_send to its \"started\" frame, added to send_message, median", (command - baseline) / 1000.0,
                        tolvar::bench::Aim::at_most, 1, "ms");
}
// Manual time makes the library use the reported seconds. The 300 rounds make two chats each, so
// the store grows to 600 during the run.
BENCHMARK(BM_ChatSendBesideSendMessage)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
