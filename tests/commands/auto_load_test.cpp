// Automatic model loading in process, over a real store and engine host:
// which chats count as ready, which finished download is warmed, and a
// warm-up thread that cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "chat/thread_store.h"
#include "chat_app/auto_load.h"
#include "chat_service/fakes.h"
#include "commands/engine.h"
#include "engine_host/host_rig.h"

namespace tolvar::testing {
namespace {

using chat_app::AutoLoad;

struct AutoLoadRig {
    HostRig rig;
    std::shared_ptr<Threads> threads = std::make_shared<Threads>();
    std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
    std::shared_ptr<cs::ChatService> chat;
    std::shared_ptr<AutoLoad> auto_load;

    AutoLoadRig() {
        cs::ServiceSeams seams;
        seams.threads = threads;
        chat = std::make_shared<cs::ChatService>(rig.db, rig.host, nullptr, nullptr, cs::ChatPaths::under(rig.data),
                                                 std::nullopt, worker, seams);
        auto_load = AutoLoad::create(rig.host, rig.host->provider(), rig.db, chat, threads);
    }
    ~AutoLoadRig() {
        for (int i = 0; i < 500 && chat->running_replies() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        chat->shutdown_bounded();
    }
    std::string thread() {
        auto made = rig.db->with_conn([](db::Connection& c) {
            return chat::ThreadStore(c).create({"Chat", std::nullopt, std::nullopt}, false);
        });
        EXPECT_TRUE(made);
        return made ? made->id : "";
    }
    void install_alpha() {
        write_fake_gguf(rig.dir / "alpha.gguf", 4096);
        rig.install("alpha", "Alpha", rig.dir / "alpha.gguf");
    }
};

// A page that counts the event frames it is handed and, once told, refuses them.
class CountingPage final : public ipc::Page {
public:
    bool deliver(std::uint32_t, std::string frame) override {
        if (frame.find("\"index\"") == std::string::npos) return true;  // the end mark
        ++events;
        return !refuse;
    }
    std::atomic<int> events{0};
    std::atomic<bool> refuse{false};
};

// A page that keeps each event's message in order; its first frame stays in
// delivery until the test lets it go (at most 10 s), as a page being sent
// what was current while another thread changes it.
class HeldPage final : public ipc::Page {
public:
    bool deliver(std::uint32_t, std::string frame) override {
        auto parsed = json::parse(frame);
        if (!parsed || !parsed->contains("message")) return true;  // the end mark
        std::unique_lock lock(mutex_);
        messages_.push_back((*parsed)["message"]);
        changed_.notify_all();
        if (messages_.size() == 1) changed_.wait_for(lock, std::chrono::seconds(10), [&] { return let_go_; });
        return true;
    }
    bool held(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !messages_.empty(); });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        changed_.notify_all();
    }
    std::vector<json::Value> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json::Value> messages_;
    bool let_go_ = false;
};

// What changes while a page is being sent the current warm-up or engine
// state reaches it after that state: it was sent to the pages already
// listed, and the page joined the list after, left with the older state.
TEST(AutoLoad, AChangeWhileAPageSubscribesReachesItAfterWhatItWasSent) {
    using namespace std::chrono_literals;
    AutoLoadRig r;
    auto board = r.auto_load->warmer()->board();
    board->emit({"alpha", engine::WarmPhase::loading, std::nullopt});
    auto warm_page = std::make_shared<HeldPage>();
    auto listening = std::async(std::launch::async, [&] { r.auto_load->listen_warm(ipc::Channel(warm_page, 1)); });
    ASSERT_TRUE(warm_page->held(10s));
    auto ready = std::async(std::launch::async, [&] { board->emit({"alpha", engine::WarmPhase::ready, std::nullopt}); });
    ready.wait_for(1s);  // time to pass the page by, were it sent outside the list's order
    warm_page->let_go();
    listening.get();
    ready.get();
    auto warm = warm_page->messages();
    ASSERT_EQ(warm.size(), 2u);
    EXPECT_EQ(warm[0]["phase"], "loading");
    EXPECT_EQ(warm[1]["phase"], "ready");

    commands::engine_commands::EngineListeners engines;
    auto engine_page = std::make_shared<HeldPage>();
    std::mutex state_mutex;
    std::string state = "starting";
    auto view = [&] {
        std::lock_guard lock(state_mutex);
        return json::Value{{"type", state}};
    };
    auto added = std::async(std::launch::async, [&] { return engines.add(ipc::Channel(engine_page, 2), view); });
    ASSERT_TRUE(engine_page->held(10s));
    auto changed = std::async(std::launch::async, [&] {
        {
            std::lock_guard lock(state_mutex);
            state = "ready";
        }
        engines.broadcast(view());
    });
    changed.wait_for(1s);
    engine_page->let_go();
    EXPECT_TRUE(added.get());
    changed.get();
    auto seen = engine_page->messages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()["type"], "starting");
    EXPECT_EQ(seen.back()["type"], "ready") << "the page is left with the engine as it is";
}

TEST(AutoLoad, APageThatStopsTakingEventsLeavesItsList) {
    AutoLoadRig r;
    auto live = std::make_shared<CountingPage>();
    auto gone = std::make_shared<CountingPage>();
    gone->refuse = true;
    chat_app::BackgroundSink background;
    background.add(ipc::Channel(live, 1));
    background.add(ipc::Channel(gone, 2));
    for (int i = 0; i < 3; ++i) background.send(cs::events::Error{"internal", "x"});
    EXPECT_EQ(live->events.load(), 3);
    EXPECT_EQ(gone->events.load(), 1) << "dropped at its first refusal";

    // A warm listener hears the last event at once; one that refuses it is never added.
    r.auto_load->warmer()->board()->emit({"alpha", engine::WarmPhase::loading, std::nullopt});
    auto late = std::make_shared<CountingPage>();
    auto shut = std::make_shared<CountingPage>();
    shut->refuse = true;
    r.auto_load->listen_warm(ipc::Channel(late, 3));
    r.auto_load->listen_warm(ipc::Channel(shut, 4));
    EXPECT_EQ(late->events.load(), 1);
    r.auto_load->warmer()->board()->emit({"alpha", engine::WarmPhase::failed, "no engine"});
    EXPECT_EQ(late->events.load(), 2);
    EXPECT_EQ(shut->events.load(), 1);
}

TEST(AutoLoad, ALocalChatIsReadyOnlyWhenTheHostAcceptsItsModel) {
    AutoLoadRig r;
    struct Case {
        std::optional<std::string> ref;
        bool before_install;
        bool after_install;
    };
    const std::vector<Case> cases{
        {std::nullopt, false, true},     {"local/alpha", false, true}, {"alpha", false, true},
        {"local/beta", false, false},    {"cloud:work/big", true, true}, {"link:desk/alpha", true, true},
        {"/alpha", false, false},        {"alpha/", false, false},       {"local/", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat_app::choose_engine_model(*r.rig.host, c.ref), c.before_install) << c.ref.value_or("none");
    r.install_alpha();
    for (const auto& c : cases)
        EXPECT_EQ(chat_app::choose_engine_model(*r.rig.host, c.ref), c.after_install) << c.ref.value_or("none");
}

TEST(AutoLoad, OnlyTheDefaultModelsFinishedDownloadIsWarmed) {
    AutoLoadRig r;
    r.install_alpha();
    auto row = [](std::string model, std::string state) {
        models::DownloadView view;
        view.id = model;
        view.model_id = std::move(model);
        view.state = std::move(state);
        return view;
    };
    // No setting: the host's own choice, the one installed model.
    EXPECT_EQ(r.auto_load->model_to_warm_after(row("alpha", "done")), "alpha");
    EXPECT_EQ(r.auto_load->model_to_warm_after(row("beta", "done")), std::nullopt);
    for (const char* setting : {"\"local/alpha\"", "\"alpha\""}) {
        SCOPED_TRACE(setting);
        r.rig.set_setting("default_model", setting);
        EXPECT_EQ(r.auto_load->model_to_warm_after(row("alpha", "done")), "alpha");
        EXPECT_EQ(r.auto_load->model_to_warm_after(row("alpha", "running")), std::nullopt);
        EXPECT_EQ(r.auto_load->model_to_warm_after(row("beta", "done")), std::nullopt);
    }
}

TEST(AutoLoad, AWarmStartThreadThatCannotStartLeavesTheNextReadyEventToSend) {
    AutoLoadRig r;
    r.threads->refuse = {"tolvar-warm-start"};
    auto sink = std::make_shared<RecordingSink>();
    cs::SendRequest request;
    request.thread_id = r.thread();
    request.text = "held until a model is ready";
    auto parked = r.chat->send_waiting(request, sink);
    ASSERT_TRUE(parked) << parked.error().message();

    r.auto_load->start_up();  // logged; the app goes on
    r.auto_load->flush();
    EXPECT_EQ(r.chat->waiting_messages()->size(), 1u) << "no model yet";

    r.install_alpha();
    r.auto_load->warmer()->board()->emit({"alpha", engine::WarmPhase::loading, std::nullopt});
    EXPECT_EQ(r.chat->waiting_messages()->size(), 1u) << "loading is not ready";
    r.auto_load->warmer()->board()->emit({"alpha", engine::WarmPhase::ready, std::nullopt});
    ASSERT_TRUE(sink->wait_for("\"started\""));
    EXPECT_TRUE(r.chat->waiting_messages()->empty());
    // "started" goes out before the worker takes the job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.worker->runs.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(r.worker->runs.load(), 1);
}

}  // namespace
}  // namespace tolvar::testing
