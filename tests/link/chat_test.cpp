// A chat of device B answered by computer A over the link: the real chat
// services of both stores, A's host and B's asking side, joined by socket
// pairs.
#include <gtest/gtest.h>

#include <future>

#include "frame.h"
#include "link_rig.h"
#include "settings/store.h"
#include "support/chat_events.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
using namespace std::chrono_literals;
namespace r = wire::req;
namespace s = wire::resp;
namespace pv = providers;

// A script that sends `first`, waits for the gate, then sends `rest`.
struct Gated {
    // Guards open. The script reads it on the thread that runs the model, while release() may come
    // from a sink callback or from the test's own thread.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Sets open under the mutex, so a script that has just checked the flag and is about to sleep
    // cannot miss the wake-up. The flag stays true, so a release that comes before the script
    // reaches its wait lets it straight through.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // The returned script copies both lists but keeps a pointer to this Gated, so the Gated must
    // live as long as a run of the script can still be going.
    ScriptedProvider::Script script(std::vector<std::string> first, std::vector<std::string> rest) {
        return [this, first, rest](pv::StreamSink& sink, const pv::CancelPair& cancel) {
            pv::StreamOutcome out;
            // Sends the pieces one event at a time and gathers the same text in out, so the
            // outcome holds just what was sent up to the point where the script ends.
            auto emit = [&](const std::vector<std::string>& pieces) {
                for (const auto& p : pieces) {
                    sink.event({pv::StreamEvent::Text{p}});
                    out.text += p;
                }
            };
            emit(first);
            {
                std::unique_lock lock(mutex);
                // The ten seconds keep a test that never opens the gate from hanging. The result
                // of the wait is not looked at: when the time runs out without a cancel, the
                // script goes on and sends rest.
                cv.wait_for(lock, 10s, [&] { return open || cancel.is_set(); });
            }
            // A cancelled run ends with only the first pieces in its text, and rest is never sent.
            if (cancel.is_set()) {
                out.finish = pv::FinishReason::Cancelled{};
                return pv::ProviderResult<pv::StreamOutcome>(out);
            }
            emit(rest);
            return pv::ProviderResult<pv::StreamOutcome>(out);
        };
    }
};

// Puts a real chat service on B's store and points it at A through the rig's dialer. Tests either
// send a message through chat, which covers the whole way, or call stream() and test only the
// link's asking side.
struct RemoteTurn : LinkRig {
    std::shared_ptr<remote::PairedComputers> computers;
    std::shared_ptr<cs::ChatService> chat;

    void SetUp() override {
        LinkRig::SetUp();
        pair();
        // The function reads the dialer member at the time of the call, so it hands out whichever
        // dialer the rig holds then. It captures this, so the fixture must outlive computers.
        computers = std::make_shared<remote::PairedComputers>(
            b.devices, [this](std::string_view) -> std::expected<std::shared_ptr<peer::Dialer>, peer::LinkError> { return dialer; },
            "Anna's phone");
        // B gets no gate and no provider registry here, unlike in HouseTurn. It has no model of
        // its own, so a reply in these tests can only have come from A.
        chat = std::make_shared<cs::ChatService>(b.store.db, nullptr, nullptr, nullptr, cs::ChatPaths::under(b.store.dir.path()),
                                                 std::nullopt, std::make_shared<cs::LocalReplyWorker>());
        chat->set_remote(computers);
    }
    void TearDown() override {
        // Gives running replies up to 500 × 10 ms, about five seconds, to finish by themselves.
        // The chat is shut down before the rig because it works on the database of the rig's store
        // b.
        for (int i = 0; i < 500 && chat->running_replies() > 0; ++i) std::this_thread::sleep_for(10ms);
        chat->shutdown_bounded();
        LinkRig::TearDown();
    }
    // A's model talks until its reply is stopped; the flag tells it was.
    std::shared_ptr<std::atomic<bool>> talks_until_stopped() {
        // The flag is shared between the script and the test, since the provider keeps the script
        // after this function has returned.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        a.provider->script = [stopped](pv::StreamSink& out, const pv::CancelPair& cancel) {
            pv::StreamOutcome o;
            // Bounded at 5000 rounds of at least 1 ms, so a reply that nobody stops still ends.
            // The flag is then set from the cancel state and not simply to true, which tells a
            // stopped reply from one that ran out.
            for (int i = 0; i < 5000 && !cancel.is_set(); ++i) {
                out.event({pv::StreamEvent::Text{"more "}});
                std::this_thread::sleep_for(1ms);
            }
            *stopped = cancel.is_set();
            o.finish = pv::FinishReason::Cancelled{};
            return pv::ProviderResult<pv::StreamOutcome>(o);
        };
        return stopped;
    }
    // Polls for at most five seconds and returns the flag's last value, so a time-out shows up as
    // false and the caller's EXPECT reports it.
    static bool wait_until(const std::atomic<bool>& flag) {
        const auto deadline = Clock::now() + 5s;
        while (!flag && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return flag;
    }
    // Two calls with the default id name the same chat, which the busy test relies on. Pass
    // another id to get a fresh chat on A.
    chat::remote::RemoteRequest request(std::string chat_id = "chat-1", std::string text = "Hello") {
        return {a.id, std::move(chat_id), std::move(text), "tiny", {}, std::nullopt};
    }
    // Runs a reply on its own thread, as the chat's reply thread would.
    std::future<std::expected<peer::Outcome, peer::LinkError>> stream(chat::remote::RemoteRequest req,
                                                                       pv::CancelPair stop, RecordingRemoteSink& sink) {
        // The request is moved in, but the sink is held by reference and must outlive the reply.
        // Declare it before the future: the destructor of a future from std::async waits for its
        // thread, so the sink is still there when the thread ends. The copy of stop shares its
        // state with the caller's, so cancelling the caller's one reaches this thread.
        return std::async(std::launch::async, [this, req = std::move(req), stop, &sink] {
            return peer::stream_reply(*dialer, req, stop, sink);
        });
    }
};

TEST_F(RemoteTurn, PeersChecksAndMarksComeFromTheStoreAndTheLastListing) {
    // Passes before any refresh: check() needs only the pairing in B's store, while marks()
    // further down needs a listing fetched from A.
    EXPECT_TRUE(computers->check(a.id, "tiny"));
    // A key stored only as a client of B is no computer of B's.
    const auto other = new_device_id();
    ASSERT_TRUE(b.devices.add_kind(other, device_link::DeviceRole::client, "Tab", std::nullopt, std::nullopt));
    auto refused = computers->check(other, "tiny");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "That device is not paired.");

    EXPECT_FALSE(computers->marks(a.id, "tiny"));
    auto before = computers->peers();
    // One entry although the store now holds two devices: the one added as a client is left out.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].name, "Desk");
    // Before the first refresh the name is known from the pairing, but there are no models and A
    // does not count as reachable.
    EXPECT_TRUE(before[0].models.empty());
    EXPECT_FALSE(before[0].reachable);

    ASSERT_TRUE(computers->refresh(a.id));
    EXPECT_TRUE(computers->marks(a.id, "tiny"));
    // A listing alone is not enough, the model must be in it: A lists "tiny" and not "huge".
    EXPECT_FALSE(computers->marks(a.id, "huge"));
    auto after = computers->peers();
    ASSERT_EQ(after[0].models.size(), 1u);
    EXPECT_EQ(after[0].models[0].tps, 40u);
    EXPECT_TRUE(after[0].reachable);
}

TEST_F(RemoteTurn, BsChatIsAnsweredByAsModelAndRecordedOnBothSides) {
    ASSERT_TRUE(computers->refresh(a.id));
    a.provider->script = ScriptedProvider::pieces({"Hello", " from", " your", " computer."});
    // The provider part "link:" plus A's id is what sends this thread's messages over the link.
    // The model name follows it, and the two are stored joined by a slash.
    auto thread = chat->thread_create(std::nullopt, chat::ModelRefView{"link:" + a.id, "tiny", std::nullopt}, false);
    ASSERT_TRUE(thread) << thread.error().message();
    auto sink = std::make_shared<RecordingSink>();
    cs::SendRequest send;
    send.thread_id = thread->id;
    send.text = "Say hello";
    auto ids = chat->send_message(send, sink, false, false, std::nullopt);
    ASSERT_TRUE(ids) << ids.error().message();
    // Wait for the end event before reading the sink or the stores. Until then the reply is still
    // being written on another thread.
    ASSERT_TRUE(sink->wait_for("\"done\"", 10s));

    std::vector<json::Value> events;
    for (const auto& t : sink->texts()) events.push_back(*json::parse(t));
    EXPECT_EQ(event_types(events).front(), "started");
    EXPECT_EQ(joined_tokens(events), "Hello from your computer.");
    auto stored = b.store.get(ids->message_id);
    EXPECT_EQ(stored.content, "Hello from your computer.");
    EXPECT_EQ(stored.finish, "stop");
    EXPECT_EQ(stored.model_ref, "link:" + a.id + "/tiny");

    // A keeps a thread id of its own. This table ties it to the pair of B's key and B's thread id,
    // so the queries below must go through it and not use thread->id.
    const auto a_thread = a.store.sql_text("SELECT thread_id FROM device_link_chat WHERE peer_key = '" + b.id +
                                           "' AND remote_chat = '" + thread->id + "'");
    EXPECT_EQ(a.store.sql_text("SELECT title FROM thread WHERE id = '" + a_thread + "'"), "From Anna's phone");
    // Joins the thread's messages in the order of n into one string, so a missing, doubled or
    // swapped message fails the same comparison.
    EXPECT_EQ(a.store.sql_text("SELECT group_concat(role || ':' || content, '|') FROM (SELECT * FROM message WHERE "
                               "thread_id = '" + a_thread + "' ORDER BY n)"),
              "user:Say hello|assistant:Hello from your computer.");
    // The host is logged as "device:" with only the first eight characters of B's id.
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM network_event WHERE host = 'device:" + b.id.substr(0, 8) +
                               "' AND purpose = 'device_link' AND category = 'chat_text' AND detail = 'paired device'"),
              "2");  // the connection and the chat use
}

TEST_F(RemoteTurn, ACutAfterOneHundredBytesResumesWithoutDoublingText) {
    Gated gate;
    // The first ten pieces make 100 bytes and the other twenty make 200, so the full reply has 300
    // bytes with the cut after the first third.
    const std::vector<std::string> first(10, "0123456789"), rest(20, "abcdefghij");
    a.provider->script = gate.script(first, rest);
    RecordingRemoteSink sink;
    sink.on_token = [&](const std::string& so_far) {
        // The gate holds back everything after byte 100, so the running total must stop at exactly
        // 100 however the pieces were grouped into frames, and it passes that value once. The
        // streams are broken before the gate opens, so the rest can arrive only over a new one.
        if (so_far.size() == 100) {
            dialer->break_streams();
            gate.release();
        }
    };
    // Counted as a difference, so dials made before this point do not matter.
    const auto dials_before = dialer->dials();
    auto done = stream(request(), {}, sink);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto outcome = done.get();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->finish, "stop");
    std::string expected;
    for (const auto& p : first) expected += p;
    for (const auto& p : rest) expected += p;
    // A resume from too early an offset would repeat digits here, and one from too late an offset
    // would leave some out.
    EXPECT_EQ(sink.text, expected);
    EXPECT_EQ(dialer->dials() - dials_before, 2u) << "one dial, and one for the resume";
}

TEST_F(RemoteTurn, AStopReachesTheComputerWithinFiftyMilliseconds) {
    // Zero means not noticed yet. The value is shared because the script stays with the provider
    // after the test body ends.
    auto noticed = std::make_shared<std::atomic<std::int64_t>>(0);
    a.provider->script = [noticed](pv::StreamSink& out, const pv::CancelPair& cancel) {
        pv::StreamOutcome o;
        for (int i = 0; i < 5000 && !cancel.is_set(); ++i) {
            out.event({pv::StreamEvent::Text{"word "}});
            std::this_thread::sleep_for(1ms);
        }
        *noticed = std::chrono::steady_clock::now().time_since_epoch().count();
        o.finish = pv::FinishReason::Cancelled{};
        return pv::ProviderResult<pv::StreamOutcome>(o);
    };
    pv::CancelPair stop;
    std::atomic<std::int64_t> asked_ns{0};
    RecordingRemoteSink sink;
    sink.on_token = [&](const std::string&) {
        // Only the first token asks for the stop; later ones must not move the time. The time is
        // taken before the cancel, so the measured span covers the whole way to A's model.
        if (!asked_ns) {
            asked_ns = std::chrono::steady_clock::now().time_since_epoch().count();
            stop.own.cancel();
        }
    };
    auto done = stream(request(), stop, sink);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto outcome = done.get();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->finish, "cancelled");
    // The asking side may return before A's model has seen the stop, so the test waits for the
    // model's own time stamp.
    const auto deadline = Clock::now() + 5s;
    while (*noticed == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GT(noticed->load(), 0);
    // Both stamps come from the same steady clock in one process, so they can be subtracted.
    // Reading the raw counts as nanoseconds fits the clock's tick in the common standard
    // libraries.
    EXPECT_LT(std::chrono::nanoseconds(*noticed - asked_ns), 50ms);
}

TEST_F(RemoteTurn, AnotherChatInThatThreadIsBusy) {
    Gated gate;
    a.provider->script = gate.script({"first "}, {"done"});
    RecordingRemoteSink first_sink, second_sink;
    std::promise<void> started;
    std::once_flag once;
    // on_token runs again for later text, and a second set_value on a promise throws, hence
    // call_once.
    first_sink.on_token = [&](const std::string&) { std::call_once(once, [&] { started.set_value(); }); };
    auto first = stream(request(), {}, first_sink);
    // The second request must find the first one running. Without this wait it could get to A
    // first and be the one that is answered.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    auto second = peer::stream_reply(*dialer, request(), {}, second_sink);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "busy");
    EXPECT_EQ(second.error().text(), "Your device is still answering in this chat.");
    // Opened only after the refusal was checked. Earlier, the first reply could have ended and the
    // thread would no longer be busy. The first reply must then still finish normally.
    gate.release();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

TEST_F(RemoteTurn, AFailingStartReachesTheDeviceAsItsError) {
    // The data put in below is one base64 character with padding. One character carries 6 bits,
    // less than a byte, so there is nothing it could decode to.
    auto req = request();
    // Picture data that does not decode cannot be stored, so the reply cannot start.
    req.files.push_back({"dot.png", "image/png", "image", "", "A===", 1});
    RecordingRemoteSink sink;
    auto done = stream(req, {}, sink);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto outcome = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "Your computer could not start that reply. Try again.");
    // The failed start leaves no user message behind on A either.
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM message"), "0");
}

TEST_F(RemoteTurn, AComputerThatFailsMidwayLeavesTheTextInBsMessage) {
    ASSERT_TRUE(computers->refresh(a.id));
    // Sends some text and then returns an error, not an outcome, so the text exists only in the
    // event that already crossed the link.
    a.provider->script = [](pv::StreamSink& out, const pv::CancelPair&) -> pv::ProviderResult<pv::StreamOutcome> {
        out.event({pv::StreamEvent::Text{"Half an "}});
        return std::unexpected(pv::ProviderError(pv::ProviderError::Connection{"the engine went away"}));
    };
    auto thread = chat->thread_create(std::nullopt, chat::ModelRefView{"link:" + a.id, "tiny", std::nullopt}, false);
    ASSERT_TRUE(thread);
    auto sink = std::make_shared<RecordingSink>();
    cs::SendRequest send;
    send.thread_id = thread->id;
    send.text = "Go";
    auto ids = chat->send_message(send, sink, false, false, std::nullopt);
    ASSERT_TRUE(ids);
    ASSERT_TRUE(sink->wait_for("\"error\"", 10s));
    auto stored = b.store.get(ids->message_id);
    // The partial text is kept and the message is marked as failed, so B's user still sees what
    // arrived before the error.
    EXPECT_EQ(stored.content, "Half an ");
    EXPECT_EQ(stored.finish, "error");
    EXPECT_NE(sink->texts().back().find("\"link\""), std::string::npos) << sink->texts().back();
}

// B's chats that name no model of their own go to the faster of B's own
// model and A's, and stay on B with a note when A sleeps.
struct HouseTurn : LinkRig {
    // Atomic because the dial function may read it on a reply's thread while the test sets it.
    std::atomic<bool> asleep{false};
    std::shared_ptr<remote::PairedComputers> computers;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<pv::ProviderRegistry> registry = std::make_shared<pv::ProviderRegistry>();
    std::shared_ptr<cs::ChatService> chat;

    void SetUp() override {
        LinkRig::SetUp();
        pair();
        computers = std::make_shared<remote::PairedComputers>(
            b.devices,
            [this](std::string_view) -> std::expected<std::shared_ptr<peer::Dialer>, peer::LinkError> {
                // Sleep is played at the dial: while the flag is set, a dial made through
                // computers fails as unreachable, although the rig's own dialer still works.
                if (asleep) return std::unexpected(peer::LinkError::unreachable());
                return dialer;
            },
            "Anna's phone");
        registry->register_provider(provider);
        chat = std::make_shared<cs::ChatService>(b.store.db, gate, registry, nullptr,
                                                 cs::ChatPaths::under(b.store.dir.path()), std::nullopt,
                                                 std::make_shared<cs::LocalReplyWorker>());
        chat->set_remote(computers);
        // The two sides give different texts, so the content of a reply shows which model wrote
        // it.
        a.provider->script = ScriptedProvider::pieces({"From ", "the desk."});
        provider->script = ScriptedProvider::pieces({"From ", "the phone."});
        // B's default has the same model name that A lists, so the speeds of "tiny" on both sides
        // can be compared.
        b.store.run([](db::Connection& c) { return settings::SettingsStore(c).set_default_model("local/tiny"); });
    }
    void TearDown() override {
        for (int i = 0; i < 500 && chat->running_replies() > 0; ++i) std::this_thread::sleep_for(10ms);
        chat->shutdown_bounded();
        LinkRig::TearDown();
    }
    // Asks in a new thread without a model, which leaves the choice of computer to the service.
    // The checks are EXPECT because gtest's ASSERT macros return nothing and do not compile in a
    // function with a return value.
    chat::Message ask() {
        auto thread = chat->thread_create(std::nullopt, std::nullopt, false);
        EXPECT_TRUE(thread);
        auto sink = std::make_shared<RecordingSink>();
        cs::SendRequest send;
        send.thread_id = thread->id;
        send.text = "Hello";
        auto ids = chat->send_message(send, sink, false, false, std::nullopt);
        EXPECT_TRUE(ids) << (ids ? "" : ids.error().message());
        EXPECT_TRUE(sink->wait_for("\"done\"", 10s)) << (sink->texts().empty() ? "" : sink->texts().back());
        return b.store.get(ids->message_id);
    }
};

TEST_F(HouseTurn, TheFasterComputerAnswersAndASleepingOneIsNamed) {
    // A lists "tiny" at 40 tokens a second.
    struct Case {
        std::string what;
        float here_tps;
        // known_asleep: a refresh has already failed, so B knows before it chooses. falls_asleep:
        // the last listing still shows A as reachable, and the failure comes only after that.
        bool known_asleep, falls_asleep;
        std::string content, model_ref;
        std::optional<std::string> notice;
    };
    const std::string at_a = "link:" + a.id + "/tiny";
    // Against A's 40, a B at 10.4 loses and one at 40.2 keeps the chat. Both sleeping cases use
    // 10.4, so A would have been chosen had it been awake, and only its sleep explains B's answer
    // and the note.
    const std::vector<Case> cases = {
        {"A is faster", 10.4f, false, false, "From the desk.", at_a, std::nullopt},
        {"B is as fast", 40.2f, false, false, "From the phone.", "local/tiny", std::nullopt},
        {"A sleeps", 10.4f, true, false, "From the phone.", "local/tiny", "Desk"},
        {"A falls asleep", 10.4f, false, true, "From the phone.", "local/tiny", "Desk"},
    };
    for (const auto& c : cases) {
        // Wakes A again after a sleeping case; otherwise the refresh on the next line would fail.
        asleep = false;
        ASSERT_TRUE(computers->refresh(a.id));
        if (c.known_asleep) {
            asleep = true;
            ASSERT_FALSE(computers->refresh(a.id));
        }
        // Set after the good refresh and with no further one, so B's listing is out of date when
        // the message is sent.
        asleep = asleep || c.falls_asleep;
        models::BenchResult bench;
        bench.gen_tps = c.here_tps;
        b.store.run([&](db::Connection& conn) { return settings::SettingsStore(conn).set_bench_result("tiny", bench); });
        auto reply = ask();
        EXPECT_EQ(reply.content, c.content) << c.what;
        EXPECT_EQ(reply.model_ref, c.model_ref) << c.what;
        EXPECT_EQ(reply.finish, "stop") << c.what;
        // The note's kind and text come together or not at all, and the text is just the
        // computer's name.
        EXPECT_EQ(reply.notice_kind, c.notice ? std::optional<std::string>("house_asleep") : std::nullopt) << c.what;
        EXPECT_EQ(reply.notice_text, c.notice) << c.what;
    }
}

TEST_F(RemoteTurn, AReplyWhoseStreamBrokeIsStoppedWhenNobodyResumes) {
    auto stopped = talks_until_stopped();
    // Works on a raw stream because peer::stream_reply would resume after the break, as the test
    // of the cut shows. The local s hides the namespace alias s in this test, so responses are
    // named through wire:: here.
    auto s = dialer->open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(frame::write(*s->send, wire::Req{r::Chat{"c9", "q9", "Talk", "tiny", {}, std::nullopt}}));
    // Reading a text frame proves that A's model is already talking when the stream breaks.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(frame::read<wire::Resp>(*s->recv, Clock::now() + 5s));  // started, text
    dialer->break_streams();
    EXPECT_TRUE(wait_until(*stopped)) << "the watchdog never stopped the orphaned reply";
}

TEST_F(RemoteTurn, RemovingTheDeviceEndsItsRunningReply) {
    auto stopped = talks_until_stopped();
    RecordingRemoteSink sink;
    std::promise<void> started;
    std::once_flag once;
    sink.on_token = [&](const std::string&) { std::call_once(once, [&] { started.set_value(); }); };
    auto done = stream(request(), {}, sink);
    // Makes sure there is a running reply for the removal to end.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    // The pairing is taken out of A's store first and the host told second, so no pairing is left
    // in the store when revoke() acts on the live connection.
    ASSERT_TRUE(device_link::DeviceStore(a.store.db).remove(b.id, device_link::DeviceRole::client));
    a.host->revoke(b.id);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto outcome = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(wait_until(*stopped));
    // Whether the removal's answer or the closed connection came first, the
    // device is no longer let in as paired.
    EXPECT_EQ(peer::hello(*dialer, "Anna").error().code(), "unreachable");
}

// A start slower than the device's first-answer wait, and then failing: the
// device's retry finds the same reply and must hear how it ended.
class SlowFailingStart final : public backend::ChatBackend {
public:
    std::vector<wire::ModelInfo> models() override { return {}; }
    // Accepts any model name, so the request gets past the model check and reaches start().
    bool has_model(std::string_view) override { return true; }
    std::expected<std::shared_ptr<backend::ReplyHandle>, std::string> start(std::string_view, backend::ChatStart,
                                                                           std::shared_ptr<backend::ReplySink>) override {
        // One and a half times the device's first wait: with a wait of 200 ms this would be 300
        // ms. The device has given up once and dialled again by the time the start fails.
        std::this_thread::sleep_for(timing().first_reply * 3 / 2);
        return std::unexpected(std::string("The model could not be loaded."));
    }
};

TEST_F(RemoteTurn, AStartThatFailsAfterARetryEndsTheRetryToo) {
    a.make_host(std::make_shared<SlowFailingStart>());
    // The dialer is tied to one host, so a new one must be made after make_host; the old one would
    // still reach the former host.
    dialer = std::make_shared<peer::MemoryDialer>(a.host, b.id);
    RecordingRemoteSink sink;
    auto done = stream(request(), {}, sink);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the retry waited without end";
    auto outcome = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "The model could not be loaded.");
    // Proves that a retry took place. Without it the test could pass on a plain failed start.
    EXPECT_GE(dialer->dials(), 2u);
}

// Raw frames against A's host.
struct HostFrames : RemoteTurn {
    Duplex open() {
        auto s = dialer->open();
        EXPECT_TRUE(s);
        return *s;
    }
    // Writes the requests on one stream, then collects answers until the host ends it. A read
    // error or the ten-second limit ends the loop too, so such a failure shows as too few frames
    // in the caller's checks.
    std::vector<wire::Resp> exchange(std::vector<wire::Req> requests) {
        auto s = open();
        for (const auto& q : requests) EXPECT_TRUE(frame::write(*s.send, q));
        std::vector<wire::Resp> out;
        while (true) {
            auto got = frame::read<wire::Resp>(*s.recv, Clock::now() + 10s);
            // Two different ends: got is empty when the read failed, *got when the stream closed
            // with no further frame.
            if (!got || !*got) break;
            out.push_back(**got);
        }
        return out;
    }
};

TEST_F(HostFrames, TextFramesRiseAndDoneCountsEveryByte) {
    a.provider->script = ScriptedProvider::pieces({"caf\xc3\xa9", " au ", "lait"});
    auto replies = exchange({wire::Req{r::Chat{"c1", "q1", "Order", "tiny", {}, std::nullopt}}});
    // At least three and not exactly five, because the host may join pieces into fewer text
    // frames. The loop below therefore checks offsets and the joined text, not the number of
    // frames.
    ASSERT_GE(replies.size(), 3u);
    EXPECT_TRUE(replies.front().is<s::Started>());
    std::uint64_t at = 0;
    std::string text;
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
        ASSERT_TRUE(replies[i].is<s::Text>());
        // A frame's offset is the number of bytes sent before it, not characters: the first piece,
        // with its two-byte letter, counts 5, and the whole text 5 + 4 + 4 = 13.
        EXPECT_EQ(replies[i].as<s::Text>().at, at);
        at += replies[i].as<s::Text>().text.size();
        text += replies[i].as<s::Text>().text;
    }
    EXPECT_EQ(text, "caf\xc3\xa9 au lait");
    ASSERT_TRUE(replies.back().is<s::Done>());
    EXPECT_EQ(replies.back().as<s::Done>().bytes, at);

    // Resuming: inside the two-byte character is gone, at the end only the end.
    auto inside = exchange({wire::Req{r::Resume{"c1", "q1", 4}}});
    // The letter's two bytes are at offsets 3 and 4, so a resume at 4 would start with a lone
    // second half.
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside[0].is<s::Gone>());
    auto end = exchange({wire::Req{r::Resume{"c1", "q1", at}}});
    ASSERT_EQ(end.size(), 2u);
    EXPECT_TRUE(end[0].is<s::Started>());
    EXPECT_TRUE(end[1].is<s::Done>());
    // One offset lies past the end, 14 where the text has 13 bytes; the other names a request that
    // the known chat never had.
    for (auto bad : {wire::Req{r::Resume{"c1", "q1", at + 1}}, wire::Req{r::Resume{"c1", "other", 0}}}) {
        auto gone = exchange({bad});
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_TRUE(gone[0].is<s::Gone>());
    }
    // The same request again streams the stored reply; no second reply starts.
    auto again = exchange({wire::Req{r::Chat{"c1", "q1", "Order", "tiny", {}, std::nullopt}}});
    EXPECT_TRUE(again.back().is<s::Done>());
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM message WHERE role = 'assistant'"), "1");
}

// A backend that reports its memory counts before the text, as a turn
// with memories does.
class CountsFirst final : public backend::ChatBackend {
public:
    std::vector<wire::ModelInfo> models() override { return {}; }
    bool has_model(std::string_view) override { return true; }
    std::expected<std::shared_ptr<backend::ReplyHandle>, std::string> start(std::string_view, backend::ChatStart,
                                                                           std::shared_ptr<backend::ReplySink> sink) override {
        // Calls the sink from inside start(), so the whole reply is over before the host has a
        // handle. The null handle returned is a success: there is nothing left to stop.
        sink->memories(2, 9);
        sink->text("Remembered.");
        sink->end("stop", 3);
        return std::shared_ptr<backend::ReplyHandle>();
    }
};

TEST_F(HostFrames, MemoryCountsGoFirstAndOnlyOnTheFirstStream) {
    a.make_host(std::make_shared<CountsFirst>());
    dialer = std::make_shared<peer::MemoryDialer>(a.host, b.id);
    // In the last frame 3 is the number given to end(), and 11 is the length of "Remembered." in
    // bytes.
    auto first = exchange({wire::Req{r::Chat{"c", "q", "Recall", "tiny", {}, std::nullopt}}});
    EXPECT_EQ(first, (std::vector<wire::Resp>{{s::Started{}}, {s::Memories{2, 9}}, {s::Text{0, "Remembered."}},
                                             {s::Done{"stop", 3, 11}}}));
    // Even a resume from byte 0, which repeats the whole text, leaves the counts out, so a device
    // cannot get them twice.
    auto resumed = exchange({wire::Req{r::Resume{"c", "q", 0}}});
    EXPECT_EQ(resumed, (std::vector<wire::Resp>{{s::Started{}}, {s::Text{0, "Remembered."}}, {s::Done{"stop", 3, 11}}}));
    RecordingRemoteSink sink;
    // A new chat id, so this is a first stream again and the asking side hands its sink the counts
    // once.
    ASSERT_TRUE(peer::stream_reply(*dialer, request("c2"), {}, sink));
    EXPECT_EQ(sink.counts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 9}}));
}

TEST_F(HostFrames, BadRequestsAreAnsweredAndChangeNothing) {
    a.provider->script = ScriptedProvider::pieces({"kept"});
    // One good chat first: it gives the counts checked at the end something to compare with, and a
    // stored reply that the bad requests could disturb.
    ASSERT_TRUE(exchange({wire::Req{r::Chat{"c0", "q0", "First", "tiny", {}, std::nullopt}}}).back().is<s::Done>());
    // In order: no model named, a model A does not have, a picture announced with 10 bytes but
    // never sent, and a chat id of 129 characters.
    struct Case { wire::Req req; std::string answer; } cases[] = {
        {{r::Chat{"c", "q", "hi", std::nullopt, {}, std::nullopt}}, "Pick a model on your computer."},
        {{r::Chat{"c", "q", "hi", "huge", {}, std::nullopt}}, "That model is not on your computer. Pick one from the list."},
        {{r::Chat{"c", "q", "hi", "tiny", {{"p.png", "image/png", "image", "", 10}}, std::nullopt}},
         "A picture did not arrive complete. Send the message again."},
        {{r::Chat{std::string(129, 'c'), "q", "hi", "tiny", {}, std::nullopt}},
         "That message could not be read: the chat or request id is not valid."},
    };
    for (const auto& c : cases) {
        auto replies = exchange({c.req});
        // A single frame: the refusal comes in place of Started, not after it.
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_TRUE(replies[0].is<s::Error>());
        EXPECT_EQ(replies[0].as<s::Error>().kind, "bad_request");
        EXPECT_EQ(replies[0].as<s::Error>().message, c.answer);
    }
    auto piece = exchange({wire::Req{r::Picture{"c", "q", 0, std::string(699'049, 'A'), true}}});
    ASSERT_EQ(piece.size(), 1u);
    EXPECT_EQ(piece[0].as<s::Error>().message, "That picture piece is too large.");
    // Two messages and one thread are what the first good chat made by itself.
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM message"), "2");
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM thread"), "1");
    // The earlier reply is still there to resume.
    auto kept = exchange({wire::Req{r::Resume{"c0", "q0", 0}}});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[1], (wire::Resp{s::Text{0, "kept"}}));
}

TEST_F(HostFrames, APictureSentInPiecesReachesAsChat) {
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    a.provider->script = ScriptedProvider::pieces({"A dot."});
    // Base64 turns 3 bytes into 4 characters, and the two padding signs stand for 2 bytes that are
    // not there: 96 / 4 × 3 − 2 = 70.
    const std::uint64_t bytes = png.size() / 4 * 3 - 2;
    // The pieces go ahead of the chat on the same stream, under the same chat and request ids, and
    // the last one is marked true. The chat then names the picture with empty data and its full
    // size. The cut at 40 is a multiple of 4, so both parts hold whole base64 groups.
    auto replies = exchange({wire::Req{r::Picture{"c", "q", 0, png.substr(0, 40), false}},
                             wire::Req{r::Picture{"c", "q", 0, png.substr(40), true}},
                             wire::Req{r::Chat{"c", "q", "What is it?", "tiny", {{"dot.png", "image/png", "image", "", bytes}}, std::nullopt}}});
    ASSERT_FALSE(replies.empty());
    ASSERT_TRUE(replies.back().is<s::Done>()) << json::dump(wire::to_json(replies.back()));
    EXPECT_NE(a.store.sql_text("SELECT attachments_json FROM message WHERE role = 'user'").find("dot.png"), std::string::npos);
}

// The link's backend does not keep the computer's chat service: the service
// holds the link it reaches paired computers through, and a strong hold back
// kept both once their owner let go. A start after the service ended is refused.
TEST(CoreChatBackend, LetsTheChatServiceGoAndThenRefusesStarts) {
    ChatStore store(true);
    auto chat = std::make_shared<cs::ChatService>(store.db, nullptr, nullptr, nullptr, cs::ChatPaths::under(store.dir.path()),
                                                  std::nullopt, std::make_shared<cs::LocalReplyWorker>());
    // Watches the service without keeping it alive, so it can tell whether the backend does.
    std::weak_ptr<cs::ChatService> watch = chat;
    core_backend::CoreChatBackend backend(chat, store.db, [] { return std::vector<wire::ModelInfo>{}; },
                                          [](std::string_view) { return true; });
    chat->shutdown_bounded();
    chat.reset();
    // The test has given up its own pointer, so a strong hold in the backend would keep this from
    // being expired.
    EXPECT_TRUE(watch.expired());
    auto started = backend.start("peer", {"c", "hello", "tiny", {}, std::nullopt}, host::ReplyState::create("q"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Your computer could not start that reply. Try again.");
    // The refusal comes before anything is written: no empty thread is left behind.
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM thread"), "0");
}

}  // namespace
}  // namespace tolvar::testing
