// A turn on the person's own chat server, end to end: the chat service with
// its real worker, a real server provider over the gated transport and a
// real ledger, and a scripted server on 127.0.0.1 whose log shows what went
// out.
#include <gtest/gtest.h>

#include "backup/send_manifest.h"
#include "base64.h"
#include "chat/cloud.h"
#include "chat/profile_asker.h"
#include "chat/service/server_route.h"
#include "chat/service/worker.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "json.h"
#include "memory/answer_redaction.h"
#include "memory/corrections.h"
#include "memory/forget.h"
#include "memory/profile.h"
#include "memory/remember.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "privacy/outbound_mask.h"
#include "providers/cloud/provider.h"
#include "providers/cloud/worker.h"
#include "providers/registry.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "support/chat_events.h"
#include "support/png_maker.h"
#include "support/scripted_server.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the person who is asked whether the profile may go to a server. It returns
// whatever answer the test has set and counts the questions. Both fields are atomic because a
// reply may ask from its own thread while the test reads or changes them.
class CountingAsker final : public chat::ProfileAsker {
public:
    chat::ProfileAnswer ask_profile(std::string_view, std::string_view) override {
        ++asked;
        return answer;
    }
    std::atomic<int> asked{0};
    std::atomic<chat::ProfileAnswer> answer{chat::ProfileAnswer::allow_once};
};

// A complete reply in three events: the text, then a finish reason with the token counts, then the
// end mark. A stream that closes without the finish is treated as broken, so a test that wants a
// normal ending needs all three.
std::string reply_stream(std::string_view text) {
    return sse_event(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump()) +
           sse_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})") +
           sse_event("[DONE]");
}

// There is no content length, so the body lasts until the connection closes.
const std::string stream_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

struct ServerTurn : ServiceFixture {
    // How the server answers; set before a turn.
    std::function<void(ScriptedConnection&)> answer;
    // Declared after answer, which its handler reads. Members are destroyed in reverse order, so
    // the server is gone before the function it calls.
    ScriptedServer server{[this](ScriptedConnection& c) {
        if (answer) return answer(c);
        c.send(stream_head);
        c.send(reply_stream("Noted."));
    }};
    network::SharedLedgerStore ledger = std::make_shared<network::LedgerStore>(store.db);
    std::shared_ptr<network::ConsentBroker> broker = std::make_shared<network::ConsentBroker>(2000ms);
    // Built from the ledger and the broker, and members are set up in the order they are declared,
    // so this one has to stay below those two.
    std::shared_ptr<egress::GatedTransport> gated = std::make_shared<egress::GatedTransport>(
        std::make_shared<egress::DirectTransport>(), std::make_shared<network::ConsentGate>(ledger, broker),
        egress::system_lookup);
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
    std::shared_ptr<FakeCloud> manager = std::make_shared<FakeCloud>();
    std::shared_ptr<CountingAsker> asker = std::make_shared<CountingAsker>();

    void SetUp() override {
        // The known names live outside the fixture object, so each test starts by setting them to
        // none. Several tests look for words such as "Rex" or "Ana" in what the server received.
        outbound_mask::set_known_names({});
        // With this grant the gate has its permission for the address beforehand, and a turn does
        // not wait for somebody to answer the broker.
        ASSERT_TRUE(ledger->add_grant("127.0.0.1", network::NetPurpose::cloud_provider));
        const std::vector<std::string> models{"a", "o3-mini"};
        // The server is described twice under the same id. This entry gives the chat service the
        // label and the model list, and the provider registered below does the sending, so "lab"
        // and the models have to agree in both.
        manager->servers["lab"] = cloud::ProviderState{"lab", "Lab", models, true, false, "127.0.0.1"};
        // The port is known only once the scripted server exists. It is a member, so it is already
        // there when SetUp runs.
        auto provider = providers::cloud::CloudProvider::make(
            {"lab", "Lab", fmt::format("http://127.0.0.1:{}/v1", server.port()), models, true, 1}, gated,
            providers::cloud::Limits{5000ms, 50ms, 5000ms, 5000ms});
        ASSERT_TRUE(provider);
        registry->register_provider(*provider);
        cloud = cs::CloudPair{manager, asker};
        cs::ServiceSeams seams;
        seams.threads = threads;
        // Built by hand and not through make(), because these tests need the real worker and a
        // registry with a provider in it.
        service = std::make_unique<cs::ChatService>(store.db, nullptr, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud,
                                                    std::make_shared<cs::LocalReplyWorker>(), seams);
    }
    void TearDown() override {
        // The fixture's own teardown comes first, then the provider workers are shut down. The
        // server and the transport are still alive at this point, since members are destroyed only
        // after TearDown.
        ServiceFixture::TearDown();
        EXPECT_TRUE(providers::cloud::shutdown_workers());
    }

    std::string server_thread() {
        auto thread = store.thread("");
        store.run([&](db::Connection& c) { return chat::ThreadStore(c).set_model_ref(thread, "cloud:lab/a"); });
        return thread;
    }
    // Sends, waits for the reply, and answers the events it sent.
    std::vector<json::Value> turn(const cs::SendRequest& r) {
        // Uses EXPECT and not ASSERT throughout, because GoogleTest's ASSERT can only be used in
        // functions that return nothing. The events are read after settle(), when the reply has
        // sent its last one.
        auto sink = std::make_shared<RecordingSink>();
        auto ids = send(r, sink);
        EXPECT_TRUE(ids) << (ids ? "" : ids.error().message());
        EXPECT_TRUE(settle());
        std::vector<json::Value> events;
        for (const auto& t : sink->texts()) events.push_back(*json::parse(t));
        return events;
    }
    // Gives the body of the newest request. With none received the test is marked as failed and a
    // null value comes back, so that back() is not called on an empty list.
    nlohmann::json last_body() {
        auto received = server.requests();
        EXPECT_FALSE(received.empty());
        return received.empty() ? nlohmann::json() : nlohmann::json::parse(received.back().body);
    }
    // Returns the first system message, or an empty text when there is none. A search for
    // something that must be absent therefore also passes on a body without instructions.
    static std::string system_text(const nlohmann::json& body) {
        for (const auto& m : body["messages"])
            if (m["role"] == "system") return m["content"].get<std::string>();
        return "";
    }
    void remember_with_profile(const std::string& fact) {
        store.run([&](db::Connection& c) -> Result<> {
            // The profile is built from the stored memories, so the rebuild has to follow the new
            // one. TRY leaves early if the memory could not be stored, and then nothing is
            // rebuilt.
            TRY(memory::remember(c, fact, MemoryKind::assertion, "server-turn"));
            return memory::profile::rebuild(c);
        });
    }
};

TEST_F(ServerTurn, TheProfileGoesOnlyWithAYesAskedOncePerChatUnlessAlways) {
    remember_with_profile("Has a dog called Rex");
    // The heading tells the profile apart from single memory lines, which may go to the server
    // without it.
    const std::string heading(providers::cloud::profile_heading);

    auto first = server_thread();
    turn(request(first, "what is my dog called?"));
    // The default answer is allow_once, which turns out to hold for the whole chat: the second
    // message below goes out without a new question.
    EXPECT_EQ(asker->asked, 1);
    EXPECT_NE(system_text(last_body()).find(heading), std::string::npos) << last_body();
    EXPECT_NE(last_body().dump().find("Rex"), std::string::npos) << "the memory went to the server";
    EXPECT_NE(store.sql_text("SELECT count(*) FROM memory_usage"), "0") << "the used memory is recorded";

    turn(request(first, "and his age?"));
    EXPECT_EQ(asker->asked, 1) << "the same chat is not asked twice";

    asker->answer = chat::ProfileAnswer::decline;
    turn(request(server_thread(), "what is my dog called?"));
    EXPECT_EQ(asker->asked, 2) << "a new chat is asked again";
    // Only the heading is looked for here. After a no, memories that match the question may still
    // go as lines of their own, so "Rex" could well be in the body.
    EXPECT_EQ(system_text(last_body()).find(heading), std::string::npos) << last_body();

    asker->answer = chat::ProfileAnswer::allow_always;
    // The question is about the server and not about this message, so even a plain "hello" asks it
    // once a profile exists.
    turn(request(server_thread(), "hello"));
    EXPECT_EQ(asker->asked, 3);
    turn(request(server_thread(), "what is my dog called?"));
    EXPECT_EQ(asker->asked, 3) << "an always answer holds for every chat";
    EXPECT_NE(system_text(last_body()).find(heading), std::string::npos);
    // The lasting yes is stored under the bare server id "lab", without the "cloud:" that model
    // references carry.
    auto ok_ids = store.run([](db::Connection& c) { return settings::SettingsStore(c).cloud_profile_ok(); });
    EXPECT_EQ(ok_ids.value_or(std::vector<std::string>{}), std::vector<std::string>{"lab"});

    // Memory off in chats: no question, no memory, no profile.
    store.run([](db::Connection& c) { return settings::SettingsStore(c).set_privacy({false, false}); });
    // Lab already has its lasting yes, so the count would stay the same with memory on as well.
    // What shows the setting at work is that "Rex" is missing from the body.
    const int before = asker->asked;
    turn(request(server_thread(), "what is my dog called?"));
    EXPECT_EQ(asker->asked, before);
    EXPECT_EQ(last_body().dump().find("Rex"), std::string::npos) << last_body();
}

// The record of a send is what the server received: the instructions'
// size and fingerprint, the turns, the memory lines; it follows each memory
// as it changes and goes with its chat.
TEST_F(ServerTurn, TheRecordOfASendIsWhatTheServerReceivedAndGoesWithItsChat) {
    auto ids = store.run([](db::Connection& c) -> Result<std::vector<std::string>> {
        // The order matters below: ids->at(0) is the memory about Porto and ids->at(1) the one
        // about the cello.
        return std::vector<std::string>{TRY(memory::remember(c, "My sister Ana lives in Porto", MemoryKind::assertion, "s1")),
                                        TRY(memory::remember(c, "My sister Ana plays the cello", MemoryKind::assertion, "s2"))};
    });
    ASSERT_TRUE(ids) << ids.error().message();
    // A record is looked up by the id of the reply, which the first event of a turn carries as
    // messageId.
    auto record_of = [&](const std::string& reply) {
        return store.run([&](db::Connection& c) { return send_manifest::record_json(c, reply); });
    };
    // With a yes the profile goes in the instructions, and the record says so.
    const auto first = server_thread();
    auto with_profile = turn(request(first, "what does my sister Ana do?"));
    ASSERT_FALSE(with_profile.empty());
    auto profiled = record_of(with_profile.front()["messageId"].get<std::string>());
    ASSERT_TRUE(profiled && profiled->is_object());
    EXPECT_EQ((*profiled)["profileSent"], true) << *profiled;
    EXPECT_NE(system_text(last_body()).find(providers::cloud::profile_heading), std::string::npos);
    EXPECT_GT((*profiled)["profileBytes"].get<std::int64_t>(), 0);

    // Without it, the memories that match go as lines of their own.
    asker->answer = chat::ProfileAnswer::decline;
    const auto thread = server_thread();
    // Gives the chat an earlier exchange, so the record of the next send has turns in it besides
    // the question.
    turn(request(thread, "hello"));
    auto events = turn(request(thread, "what does my sister Ana do in Porto?"));
    ASSERT_FALSE(events.empty());
    const std::string reply = events.front()["messageId"].get<std::string>();
    // Read again through this function after each later change, because the record reflects what
    // has happened to its memories since.
    auto read = [&] { return record_of(reply); };
    auto record = read();
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_TRUE(record->is_object()) << *record;

    const auto body = last_body();
    const std::string system = system_text(body);
    EXPECT_EQ((*record)["providerId"], "cloud:lab");
    EXPECT_EQ((*record)["host"], "127.0.0.1");
    EXPECT_EQ((*record)["model"], "a");
    // Size and fingerprint are compared with the instructions taken from the body that arrived, so
    // the record is checked against the wire and not against itself.
    EXPECT_EQ((*record)["systemBytes"], system.size());
    EXPECT_EQ((*record)["systemHash"], memory::sha256_hex(system));
    EXPECT_EQ((*record)["profileSent"], false);
    // Every message but the instructions is a turn of this chat, the question last.
    const auto& turns = (*record)["historyTurnIds"];
    // The instructions are the one message that is no turn. In this chat the greeting, its reply
    // and the question make 3 turns, which with the instructions are 4 messages.
    ASSERT_EQ(turns.size() + 1, body["messages"].size()) << *record << "\n" << body;
    EXPECT_EQ(turns.back(), events.front()["userMessageId"]) << *record;
    EXPECT_GT((*record)["historyTokens"].get<std::int64_t>(), 0);
    // The count covers more than the body, since the request line and the headers go out too. That
    // is why it must be larger and not equal.
    EXPECT_GT((*record)["bytesOut"].get<std::int64_t>(), static_cast<std::int64_t>(server.requests().back().body.size()));
    EXPECT_GT((*record)["bytesIn"].get<std::int64_t>(), 0);
    EXPECT_EQ((*record)["privateHeldBack"], 0);
    // Each memory line sent is in the body, with its size and fingerprint.
    const auto& memories = (*record)["memories"];
    const std::string sent = body.dump();
    ASSERT_EQ(memories.size(), 2u) << *record << "\n" << sent;
    for (const auto& m : memories) {
        EXPECT_EQ(m["state"], "unchanged") << m;
        // The record names a memory by its id and holds no text, so the expected text is picked by
        // id.
        const std::string content = m["memoryId"] == ids->at(0) ? "My sister Ana lives in Porto" : "My sister Ana plays the cello";
        // Size and fingerprint are those of the whole line as it was sent, including whatever
        // memory_line puts around the content.
        const std::string line = send_manifest::memory_line(content);
        EXPECT_NE(sent.find(content), std::string::npos) << sent;
        EXPECT_EQ(m["bytes"], line.size());
        EXPECT_EQ(m["hash"], memory::sha256_hex(line));
    }

    // One memory changed after the send, the other forgotten: the record
    // keeps only the forgotten one's size.
    ASSERT_TRUE(store.run([&](db::Connection& c) {
        // A correction changes the memory the record points to, and the record then calls it
        // "edited" while keeping the original id.
        return memory::correct(c, ids->at(0), "My sister Ana lives in Lisbon", MemoryKind::assertion, "", std::nullopt, "c1");
    }));
    // Forgetting goes further than a correction: the id and the fingerprint leave the record, so
    // it can no longer be tied to the text. The size is all that stays.
    ASSERT_TRUE(memory::forget(*store.db, inference::DataPaths::under(store.dir.path()), memory::EntityKind::memory, ids->at(1)));
    record = read();
    ASSERT_TRUE(record && record->is_object());
    // Keyed by state, so the check does not depend on the order of the lines. Two entries of the
    // same state would collapse into one and fail the count.
    std::map<std::string, json::Value> by_state;
    for (const auto& m : (*record)["memories"]) by_state[m["state"].get<std::string>()] = m;
    ASSERT_EQ(by_state.size(), 2u) << *record;
    EXPECT_EQ(by_state["edited"]["memoryId"], ids->at(0));
    EXPECT_FALSE(by_state["forgotten"].contains("memoryId")) << by_state["forgotten"];
    EXPECT_FALSE(by_state["forgotten"].contains("hash")) << by_state["forgotten"];
    EXPECT_EQ(by_state["forgotten"]["bytes"], send_manifest::memory_line("My sister Ana plays the cello").size());
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM cloud_send_memory WHERE memory_id = '" + ids->at(1) + "'"), "0");

    // A deleted chat and a private one leave no record.
    const auto hidden = server_thread();
    turn(request(hidden, "hello"));
    // The chat is made private directly in the table after its send, so a record exists that
    // purge_private has to remove. RETURNING gives sql_text a row to read from an UPDATE.
    store.sql_text("UPDATE thread SET private = 1 WHERE id = '" + hidden + "' RETURNING id");
    ASSERT_TRUE(service->thread_delete(thread));
    // Together with the purge this removes every chat that sent something in this test, which is
    // why both tables must be completely empty below.
    ASSERT_TRUE(service->thread_delete(first));
    ASSERT_TRUE(service->purge_private());
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM cloud_send"), "0");
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM cloud_send_memory"), "0");
    record = read();
    ASSERT_TRUE(record);
    // A record that is gone reads as a null value and not as an error.
    EXPECT_TRUE(record->is_null()) << *record;
}

// The speed is the writing's own: a server that sends no speed and answers
// after a long wait is not measured over the wait.
TEST_F(ServerTurn, ASpeedWithoutTheServersOwnIsTimedFromTheFirstPiece) {
    answer = [](ScriptedConnection& c) {
        c.send(stream_head);
        // The wait comes after the head and before the first piece, so it is the server's thinking
        // time and must not count as writing.
        std::this_thread::sleep_for(1000ms);
        for (int i = 0; i < 12; ++i) {
            c.send(sse_event(nlohmann::json{{"choices", {{{"delta", {{"content", "word "}}}}}}}.dump()));
            std::this_thread::sleep_for(10ms);
        }
        // The server reports 12 tokens but no speed, so the speed has to be worked out here. The
        // first token only starts the clock, which leaves 11 to be timed.
        c.send(sse_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":12}})") +
               sse_event("[DONE]"));
    };
    const auto thread = server_thread();
    turn(request(thread, "hello"));
    const auto tps = store.sql_text("SELECT tps FROM message WHERE role = 'assistant' AND thread_id = '" + thread + "'");
    ASSERT_FALSE(tps.empty());
    // 11 tokens after the first over about 0.11 s; over the whole second and
    // more it would read about 11.
    EXPECT_GT(std::stod(tps), 30.0) << tps;
    // A ceiling against a time span that is far too short: 12 tokens in 10 ms would already be
    // 1200 a second, while the gaps between the pieces add up to about 110 ms.
    EXPECT_LT(std::stod(tps), 1200.0) << tps;
}

TEST_F(ServerTurn, SamplingEffortAndTheAnswerLimitReachTheServer) {
    auto thread = server_thread();
    auto r = request(thread, "think hard");
    // 0.25 and 0.5 are exact in binary, so they come back equal after going from float to JSON. A
    // value such as 0.7 would not compare equal to the double 0.7.
    r.params = chat::GenerationParamsView{0.25f, 0.5f, 40, std::nullopt, std::nullopt, 300, 7};
    turn(r);
    auto body = last_body();
    EXPECT_EQ(body["temperature"], 0.25);
    EXPECT_EQ(body["top_p"], 0.5);
    EXPECT_EQ(body["max_tokens"], 300);
    EXPECT_FALSE(body.contains("seed")) << "the dialect sends no seed";
    // Model "a" has no thinking setting at this point. The same field does appear further down for
    // "o3-mini", once thinking and an effort are set for it.
    EXPECT_FALSE(body.contains("reasoning_effort")) << "a model without effort words gets none";

    // Without any parameters the answer limit is 2048.
    turn(request(server_thread(), "hi"));
    EXPECT_EQ(last_body()["max_tokens"], 2048);

    // Both settings are keyed by the model's name alone, without the server. Thinking is switched
    // on first and the effort chosen after it.
    store.run([](db::Connection& c) -> Result<> {
        settings::SettingsStore s(c);
        TRY(s.set_model_thinking({{"o3-mini", true}}));
        return s.set_model_thinking_effort({{"o3-mini", settings::ReasoningEffort::high}});
    });
    // server_thread() uses model "a", so this chat is set up by hand to name "o3-mini".
    auto effort_thread = store.thread("");
    store.run([&](db::Connection& c) { return chat::ThreadStore(c).set_model_ref(effort_thread, "cloud:lab/o3-mini"); });
    turn(request(effort_thread, "think hard"));
    EXPECT_EQ(last_body()["reasoning_effort"], "high") << last_body();
}

TEST_F(ServerTurn, AnAttachedFileStaysOnThisDeviceAndTheMessageSaysSo) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {{{"plan.txt", "the secret plan"}},
         "This file (plan.txt) is not sent to Lab. It stays on this device; use a local model to work with it."},
        {{{"a.txt", "the secret plan"}, {"b.txt", "more secrets"}},
         "These files (a.txt, b.txt) are not sent to Lab. They stay on this device; use a local model to work with "
         "them."},
    };
    for (const auto& c : cases) {
        // A new chat for each case, so the files and notices of one case cannot turn up in the
        // history sent for the next.
        auto r = request(server_thread(), "read this");
        for (const auto& [name, text] : c.files) r.attachment_ids.push_back(stored_text(name, text));
        auto events = turn(r);
        ASSERT_FALSE(events.empty());
        // The turn still finishes normally: the question goes out without its files, and the file
        // is not a reason to fail.
        EXPECT_EQ(events.back()["type"], "done") << events.back();
        // The notice is stored on the question and not on the reply. The reply's parentId leads to
        // it.
        const auto user = store.get(events.back()["message"]["parentId"].get<std::string>());
        EXPECT_EQ(user.notice_kind, "file_not_sent");
        EXPECT_EQ(user.notice_text, c.notice);
        // Every file text in the table contains "secret", so this one search covers all of them.
        EXPECT_EQ(last_body().dump().find("secret"), std::string::npos) << last_body();
    }
    // A picture is refused as a server's input: neither its bytes nor an image part go out.
    const std::string png = square_png(12, true);
    const std::string encoded = base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    auto picture = attachments->receive("receipt.png", encoded, std::nullopt, 0);
    ASSERT_TRUE(picture) << picture.error().message();
    auto r = request(server_thread(), "what is in this picture?");
    r.attachment_ids = {picture->id()};
    auto events = turn(r);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done") << events.back();
    const auto user = store.get(events.back()["message"]["parentId"].get<std::string>());
    EXPECT_EQ(user.notice_text,
              "This file (receipt.png) is not sent to Lab. It stays on this device; use a local model to work with it.");
    const auto body = last_body().dump();
    // The first 40 characters of the encoding are enough to find the picture anywhere in the body.
    EXPECT_EQ(body.find(encoded.substr(0, 40)), std::string::npos) << body;
    EXPECT_EQ(body.find("image_url"), std::string::npos) << body;
    // The content is still a plain text and not a list of parts, so no trace of the picture's
    // place is left in the message.
    EXPECT_EQ(last_body()["messages"].back()["content"], "what is in this picture?") << body;
}

TEST_F(ServerTurn, ALongChatIsCutToTheWindowAndATooLongMessageFailsContinuable) {
    auto thread = server_thread();
    // Six earlier turns of about 8,000 tokens each: more than a 32,768 window.
    for (int i = 0; i < 6; ++i) {
        // The number at the start makes each turn recognisable in the body. At about 4 characters
        // to a token, the six questions alone come to 48,000 tokens.
        store.add(thread, chat::Role::user, fmt::format("old question {} ", i) + std::string(32000, 'q'));
        store.add(thread, chat::Role::assistant, fmt::format("old answer {} ", i) + std::string(100, 'a'));
    }
    auto events = turn(request(thread, "newest question"));
    EXPECT_EQ(events.back()["type"], "done") << events.back();
    const auto body = last_body();
    const std::string sent = body.dump();
    EXPECT_NE(sent.find("newest question"), std::string::npos);
    // Turns are dropped from the oldest end, so the newest question is kept and the very first one
    // has to be missing.
    EXPECT_EQ(sent.find("old question 0 "), std::string::npos) << "the oldest turn is left out";
    // The window of 32,768 tokens at 4 characters each gives 131,072 characters as the upper
    // bound.
    EXPECT_LT(sent.size(), 32768u * 4) << "the request fits the window";

    // A single message of 140,000 characters is about 35,000 tokens, more than the whole window.
    // Leaving out older turns cannot help, so the turn has to fail.
    auto too_long = turn(request(server_thread(), std::string(140000, 'x')));
    ASSERT_FALSE(too_long.empty());
    const auto& failed = too_long.back();
    EXPECT_EQ(failed["type"], "error") << failed;
    // The send itself is accepted, and the failure arrives as the last event of the reply.
    EXPECT_EQ(failed["kind"], "conversation_too_long") << failed;
    const std::string text =
        "This conversation is too long to send to Lab in one request. Start a new chat, or continue on this device.";
    EXPECT_EQ(failed["message"], text);
    // A continuable failure is kept as the reply's notice, which offers the retry on this device.
    const auto reply = store.get(too_long.front()["messageId"].get<std::string>());
    EXPECT_EQ(reply.notice_kind, "conversation_too_long");
    EXPECT_EQ(reply.notice_text, text);
}

// The meter gives a server's whole window as its limit and takes the
// answer's room off it for its budget as the turn does, the chat's own
// answer limit or the default: a question it reads as well within the budget
// is sent, and one past the budget, which the window alone would have called
// fitting, is refused with nothing sent.
TEST_F(ServerTurn, TheMeterAndTheTurnKeepTheSameRoomForTheAnswer) {
    struct Case {
        std::string_view name;
        std::optional<std::uint32_t> max_tokens;
        std::uint32_t answer;
    };
    // The second column is what the chat stores and the third is the room that should be taken
    // off. Without a stored limit the default applies.
    const Case cases[] = {{"the default answer limit", std::nullopt, cs::server_answer_tokens},
                          {"the chat's own answer limit", 6000, 6000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto thread = server_thread();
        if (c.max_tokens) {
            // The limit is a property of the chat, so it is stored before the meter is read for
            // the first time.
            ASSERT_TRUE(store.run([&](db::Connection& conn) {
                assistants::GenerationParams params;
                params.max_tokens = c.max_tokens;
                return chat::ThreadStore(conn).set_params(thread, params);
            }));
        }
        // An empty question gives what the chat uses before anything is typed. The question
        // lengths below are worked out from it.
        const auto bare = service->context_usage(thread, "");
        ASSERT_TRUE(bare) << bare.error().message();
        ASSERT_EQ(bare->limit, cs::server_window);
        // With a window of 32,768 and an answer limit of 6000, for example, the budget is 26,768.
        ASSERT_EQ(bare->budget, cs::server_window - c.answer);
        // A question of `tokens` by the estimate the meter and the turn share.
        auto question = [&](std::uint64_t tokens) { return std::string(4 * (tokens - bare->used), 'q'); };
        // Room for the turn's own instructions, which the meter does not count.
        const auto fits = question(bare->budget - 1500);
        // The meter must agree before the turn is tried. A question that the meter already called
        // full would prove nothing about the two keeping the same budget.
        const auto meter_fits = service->context_usage(thread, fits);
        ASSERT_TRUE(meter_fits);
        EXPECT_LT(meter_fits->used, meter_fits->budget);
        auto sent = turn(request(thread, fits));
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["type"], "done") << sent.back();

        // The first chat now holds a long question and its reply, so the second half needs an
        // empty one. The answer limit does not carry over and is stored again.
        const auto other = server_thread();
        if (c.max_tokens) {
            ASSERT_TRUE(store.run([&](db::Connection& conn) {
                assistants::GenerationParams params;
                params.max_tokens = c.max_tokens;
                return chat::ThreadStore(conn).set_params(other, params);
            }));
        }
        // 200 tokens past the budget is far less than the room kept for the answer, so the
        // question would still fit the bare window.
        const auto past = question(bare->budget + 200);
        const auto meter_full = service->context_usage(other, past);
        ASSERT_TRUE(meter_full);
        // The meter stops at the budget and does not show the 200 tokens beyond it.
        EXPECT_EQ(meter_full->used, meter_full->budget);
        // The accepted question has already reached the server, so the refusal is judged by a
        // count that does not grow.
        const auto before = server.requests().size();
        auto refused = turn(request(other, past));
        ASSERT_FALSE(refused.empty());
        EXPECT_EQ(refused.back()["kind"], "conversation_too_long") << refused.back();
        EXPECT_EQ(server.requests().size(), before) << "nothing went to the server";
    }
}

// Refusals come before the profile question and before anything is sent;
// the reply still names the model it was meant for.
TEST_F(ServerTurn, RefusalsComeBeforeTheQuestionAndTheSend) {
    // There has to be a profile to ask about. Without one, a count of zero questions at the end
    // would mean nothing.
    remember_with_profile("Has a dog called Rex");
    struct Case {
        std::string model_ref;
        bool local_only;
        std::string kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"cloud:lab/zzz", false, "cloud_unavailable", "Lab does not list the model zzz. Choose another model."},
        {"cloud:lab/a", true, "network_blocked",
         "Local only is on, so nothing was sent to Lab. Turn it off in Settings, or continue on this device."},
    };
    for (const auto& c : cases) {
        // Written for each case, false included, so that no case depends on the one before it.
        store.run([&](db::Connection& conn) { return settings::SettingsStore(conn).put_json("local_only", json::Value(c.local_only)); });
        auto thread = store.thread("");
        store.run([&](db::Connection& conn) { return chat::ThreadStore(conn).set_model_ref(thread, c.model_ref); });
        // Both sends are accepted and store their rows. The refusal comes while the reply runs and
        // is read from the last event.
        auto events = turn(request(thread, "what is my dog called?"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["kind"], c.kind) << events.back();
        EXPECT_EQ(events.back()["message"], c.text);
        // The reference is kept as it was chosen, even for a model that the server does not list.
        EXPECT_EQ(store.get(events.front()["messageId"].get<std::string>()).model_ref, c.model_ref);
    }
    // Checked after both cases: a refusal must come before the profile question as well as before
    // the request.
    EXPECT_EQ(asker->asked, 0);
    EXPECT_TRUE(server.requests().empty());
}

// A server's failure reaches the person as a sentence: a 5 MB page with a
// secret in it leaves nothing of itself in the events, the stored reply,
// the log or the ledger.
TEST_F(ServerTurn, AServerErrorIsTheSentenceAndNothingOfItsBody) {
    // The marker is placed once at the start of the page, so even a log or an event that kept only
    // the first part of the body would contain it.
    const std::string secret = "sk-live-7f3a9c";
    std::string page = "<html><body>" + secret + " ";
    while (page.size() < 5'000'000) page += "<p>Internal Server Error at the upstream proxy.</p>";
    page += "</body></html>";
    // Captures the page by reference, which holds because the turn has ended before the test
    // leaves this scope.
    answer = [&](ScriptedConnection& c) { c.send(http_response(500, page, "Content-Type: text/html\r\n")); };
    ::testing::internal::CaptureStderr();
    auto events = turn(request(server_thread(), "hello"));
    // turn() waits for the reply to end, so whatever the reply wrote to the error output lies
    // inside the captured text.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(events.empty());
    const std::string sentence = "Lab had a problem on its side (HTTP 500). Try again later.";
    EXPECT_EQ(events.back()["type"], "error");
    EXPECT_EQ(events.back()["kind"], "server_error");
    EXPECT_EQ(events.back()["message"], sentence);
    // The events are searched for the sentence that fills the page.
    for (const auto& e : events) EXPECT_EQ(e.dump().find("Internal Server"), std::string::npos) << e.dump().substr(0, 200);
    const auto reply = store.get(events.front()["messageId"].get<std::string>());
    EXPECT_EQ(reply.notice_kind, "server_error");
    EXPECT_EQ(reply.notice_text, sentence);
    EXPECT_EQ(reply.finish, "error");
    const std::string like = "LIKE '%" + secret + "%'";
    // In SQL, joining a text with NULL gives NULL, which matches no LIKE. Without coalesce, a row
    // with no notice would drop out of the search even if its content held the marker.
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM message WHERE content || coalesce(notice_text, '') " + like), "0");
    // Shows that the ledger has rows, so the search for the marker after it does not pass on an
    // empty table.
    EXPECT_NE(store.sql_text("SELECT count(*) FROM network_event"), "0") << "the send is on the ledger";
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM network_event WHERE coalesce(detail, '') " + like), "0");
    // A failure prints only the first 400 characters, as the captured text could hold megabytes.
    EXPECT_EQ(log.find(secret), std::string::npos) << log.substr(0, 400);
}

// The words a reply had before its stream broke are kept, unless a memory
// they used was forgotten meanwhile: the Forget could not reach words not
// yet stored.
TEST_F(ServerTurn, AReplyCutByAStreamErrorIsRedactedWhenItsMemoryWasForgotten) {
    remember_with_profile("Has a dog called Rex");
    struct Case {
        bool forget;
        std::string content;
    };
    // The order of the two cases matters: the second marks the memory as deleted, and it stays so
    // for the rest of the test.
    for (const auto& c : {Case{false, "Your dog is Rex"}, Case{true, std::string(memory::forgotten_answer_text)}}) {
        answer = [&](ScriptedConnection& conn) {
            conn.send(stream_head);
            conn.send(sse_event(nlohmann::json{{"choices", {{{"delta", {{"content", "Your dog is Rex"}}}}}}}.dump()));
            // Runs after the words have been sent and before the connection closes, so the reply
            // is still unfinished when its memory goes. The status is changed directly in the
            // table, which leaves it to the reply itself to notice when it is stored.
            if (c.forget) store.sql_text("UPDATE memory SET status = 'deleted' RETURNING id");
            // Closed without a finish: the stream fails after its first words.
        };
        auto events = turn(request(server_thread(), "what is my dog called?"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["kind"], "server_error") << events.back();
        // The same sentence in both cases: forgetting changes the stored words and not the
        // reported failure.
        EXPECT_EQ(events.back()["message"], "Lab sent a reply Tolvar could not read.");
        const auto reply = store.get(events.front()["messageId"].get<std::string>());
        // Without a Forget the words that had arrived are kept, although the reply counts as
        // failed. With one, a fixed text takes their place.
        EXPECT_EQ(reply.content, c.content) << c.forget;
        EXPECT_EQ(reply.finish, "error");
        EXPECT_NE(reply.memory_refs_json.find("memoryId"), std::string::npos) << "the refs stay for a later Forget";
    }
}

TEST(ServerFailures, EachProviderErrorHasItsSentenceAndKind) {
    using PE = providers::ProviderError;
    using R = providers::SendRefusal;
    // The word "secret" in an error's detail marks text that must not reach the person.
    struct Case {
        PE error;
        std::string text;
        std::string_view kind;
    };
    // The reason in Unavailable is the one detail that is passed on, and it ends in exactly one
    // full stop: both "it is switched off..." and "no key" come out that way. Among the HTTP codes
    // 404 has its own sentence, the 403 and 499 cases share the general refusal, and 500 and 503
    // are put down to the server.
    const std::vector<Case> cases = {
        {PE::Unavailable{"it is switched off..."}, "Box cannot take this request: it is switched off.", "cloud_unavailable"},
        {PE::Unavailable{"no key"}, "Box cannot take this request: no key.", "cloud_unavailable"},
        {PE::Busy{}, "Another answer is being written. Try again shortly.", "cloud_unavailable"},
        {PE::Http{404, "<html>nope</html>"}, "Box does not know that model or address (HTTP 404). Choose another model.",
         "not_found"},
        {PE::Http{403, "secret body"}, "Box refused the request (HTTP 403).", "request_refused"},
        {PE::Http{499, "secret body"}, "Box refused the request (HTTP 499).", "request_refused"},
        {PE::Http{500, "secret body"}, "Box had a problem on its side (HTTP 500). Try again later.", "server_error"},
        {PE::Http{503, "secret body"}, "Box had a problem on its side (HTTP 503). Try again later.", "server_error"},
        {PE::Connection{"secret reset"}, "The connection to Box stopped before the reply was complete.", "timeout"},
        {PE::Protocol{"secret json"}, "Box sent a reply Tolvar could not read.", "server_error"},
        {PE::UnknownModel{"secret-model"}, "Box does not offer that model any more. Choose another model.",
         "cloud_unavailable"},
        {PE::Unreachable{"secret dns"}, "Box could not be reached. Check your connection.", "offline"},
        {PE::KeyRejected{401},
         "Box did not accept your key. Nothing more is sent to it until you save a key again in Settings.",
         "key_rejected"},
        {PE::RateLimited{30}, "Box says there are too many requests. It asks you to wait 30 seconds.", "rate_limited"},
        {PE::RateLimited{std::nullopt}, "Box says there are too many requests. Try again in a moment.", "rate_limited"},
        {PE::NothingSent{R::Blocked}, "All connections are blocked in Settings, so nothing was sent.", "network_blocked"},
        {PE::NothingSent{R::Declined}, "You said no to sending this conversation to Box. Nothing was sent.",
         "consent_denied"},
        {PE::NothingSent{R::NoAnswer}, "Nobody answered the question about Box in time, so nothing was sent.",
         "consent_expired"},
        {PE::NothingSent{R::LedgerUnwritable},
         "Tolvar could not record this send on the Network page, so it was not made.", "network_ledger_unwritable"},
        {PE::NothingSent{R::BadAddress}, "The address saved for Box is not one Tolvar may send to.", "cloud_unavailable"},
    };
    for (const auto& c : cases) {
        auto [text, kind] = chat::cloud::failure_of(c.error, "Box");
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(kind, c.kind) << c.text;
        // The sentences are built from the server's label and, where it helps, a code or a waiting
        // time. Checked for every case, so a detail that slips into one of them is found.
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
}

// One file is spoken of in the singular and several in the plural. The names are listed as given
// and not sorted, so "b.txt" stays ahead of "a.txt".
TEST(ServerNotices, FileNotSentNamesEveryFileInOrder) {
    EXPECT_EQ(chat::cloud::file_not_sent("Box", {"x.pdf"}),
              "This file (x.pdf) is not sent to Box. It stays on this device; use a local model to work with it.");
    EXPECT_EQ(chat::cloud::file_not_sent("Box", {"b.txt", "a.txt", "c.md"}),
              "These files (b.txt, a.txt, c.md) are not sent to Box. They stay on this device; use a local model to "
              "work with them.");
}

}  // namespace
}  // namespace tolvar::testing
