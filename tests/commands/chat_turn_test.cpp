// A chat turn through the real app: a new chat, a message sent over the
// headless transport, the reply's events on its channel, and the stored
// answer, with the tiny model answering on the engine program. The app's
// test-hook build notes each prompt-cache restore it asks the engine for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "engine/slots.h"
#include "fixture.h"
#include "memory/remember.h"
#include "settings/store.h"
#include "support/chat_events.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> text_of(db::Connection& conn, const std::string& sql, const std::string& id) {
    return *conn.query_value<std::string>(sql, id);
}

// Short, so the random model's answer ends before the repetition guard could trip.
const json::Value short_answer = {{"maxTokens", 40}};
// The random model never picks its end token under the usual sampling; this
// hot and wide, it ends "stop" after about a hundred tokens.
const json::Value answer_that_ends = {{"temperature", 20}, {"topK", 1000}, {"topP", 1}, {"minP", 0}, {"maxTokens", 600}};

struct Reply {
    std::vector<json::Value> events;  // the messages, in order
    std::vector<std::string> types() const { return event_types(events); }
    std::string tokens() const { return joined_tokens(events); }
    json::Value done() const { return events.empty() || events.back()["type"] != "done" ? json::Value() : events.back(); }
};

class ChatTurn : public RunningApp {
protected:
    // The app with the engine program and the tiny model as default.
    void start_with_model(const std::map<std::string, std::string>& extra = {}) {
        auto env = environment();
        env.insert(extra.begin(), extra.end());
        start(env);
        TempDir picks;
        write_file(picks.path() / "tiny.gguf", read_file(tiny_chat_model()));
        auto imported = ok("models_import", {{"path", (picks.path() / "tiny.gguf").string()}});
        ASSERT_TRUE(imported.is_object()) << imported;
        model = imported["id"];
        ASSERT_TRUE(ok("models_set_default", {{"id", model}}).is_null());
        // One engine thread: ggml's spinning workers crawl on a busy machine.
        auto settings = ok("models_settings_get", {{"id", model}});
        ASSERT_TRUE(settings.is_object()) << settings;
        settings["threads"] = 1;
        ok("models_settings_set", {{"id", model}, {"settings", settings}});
    }

    std::map<std::string, std::string> environment() const {
        return {{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
                {"TOLVAR_TEST_ENGINE_NOTES", notes.path().string()}};
    }

    std::string new_chat() {
        auto thread = ok("chat_thread_create");
        EXPECT_TRUE(thread.is_object()) << thread;
        return thread.value("id", std::string());
    }

    // Sends without waiting: the reply's channel and its message id ("" when refused).
    std::pair<std::uint32_t, std::string> send_streaming(const std::string& thread, const std::string& text,
                                                         const json::Value& params) {
        const std::uint32_t channel = next_channel++;
        auto ids = ok("chat_send", {{"threadId", thread},
                                    {"text", text},
                                    {"attachmentIds", json::Value::array()},
                                    {"params", params},
                                    {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
        EXPECT_TRUE(ids.is_object()) << ids;
        return {channel, ids.is_object() ? ids.value("messageId", std::string()) : std::string()};
    }

    // The tokens a reply's channel has received so far.
    std::size_t token_count(std::uint32_t channel) {
        std::size_t n = 0;
        for (const auto& f : client->frames(channel))
            if (f.contains("message") && f["message"].value("type", "") == "token") ++n;
        return n;
    }

    // A memory typed in before the chat, with memory in chats on or off ("" when refused).
    std::string seed_memory(const std::string& text, const std::string& key, bool in_chats) {
        auto conn = open_store();
        EXPECT_TRUE(conn);
        if (!conn) return {};
        EXPECT_TRUE(settings::SettingsStore(*conn).set_privacy({.memory_in_chats = in_chats, .auto_titles = false}));
        auto id = memory::remember(*conn, text, MemoryKind::assertion, key);
        EXPECT_TRUE(id) << (id ? std::string() : id.error().message());
        return id.value_or(std::string());
    }

    // Sends and reads the reply's channel to its end mark.
    Reply send(const std::string& thread, const std::string& text, const json::Value& params,
               std::string* reply_id = nullptr) {
        auto [channel, id] = send_streaming(thread, text, params);
        if (reply_id && !id.empty()) *reply_id = id;
        EXPECT_TRUE(client->wait_for_end(channel, 120s)) << app->output();
        Reply reply;
        for (const auto& frame : client->frames(channel))
            if (!frame.contains("end")) reply.events.push_back(frame["message"]);
        return reply;
    }

    // The restores asked for so far, one file name each.
    std::vector<std::string> restores() const {
        std::vector<std::string> out;
        std::istringstream lines(read_file(notes.path() / "slot-restores"));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }

    TempDir notes;
    std::string model;
    std::uint32_t next_channel = 1;
};

TEST_F(ChatTurn, AMessageIsAnsweredByTheLocalModelAndStored) {
    start_with_model();
    const std::string thread_id = new_chat();
    std::string reply_id;
    auto reply = send(thread_id, "hello", short_answer, &reply_id);

    auto types = reply.types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(reply.events.front()["messageId"], reply_id);
    EXPECT_NE(std::ranges::find(types, "phase"), types.end());
    EXPECT_NE(std::ranges::find(types, "token"), types.end()) << app->output();
    EXPECT_NE(std::ranges::find(types, "usage"), types.end());
    ASSERT_EQ(types.back(), "done") << app->output();
    EXPECT_EQ(reply.done()["finish"], "length") << "the random model runs to the limit under the usual sampling";
    EXPECT_EQ(reply.done()["message"]["content"], reply.tokens());
    EXPECT_TRUE(fs::exists(slot_root())) << "the chat's prompt cache was kept";

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(text_of(*conn, "SELECT content FROM message WHERE id = ?1", reply_id), reply.tokens());
    EXPECT_EQ(text_of(*conn, "SELECT model_ref FROM message WHERE id = ?1", reply_id), "local/" + model);
    EXPECT_EQ(text_of(*conn, "SELECT model_ref FROM thread WHERE id = ?1", thread_id), "local/" + model);
    EXPECT_EQ(text_of(*conn, "SELECT CAST(tokens_in > 0 AND tokens_out > 0 AND tps > 0 AS TEXT) FROM message WHERE id = ?1",
                      reply_id),
              "1");
    // Cut at the limit, the reply asked for no title.
    EXPECT_EQ(text_of(*conn, "SELECT title FROM thread WHERE id = ?1", thread_id), "hello");
}

// Slot files hold a chat's words as token ids outside the store's
// encryption: a private chat's prompt cache never becomes one.
TEST_F(ChatTurn, APrivateChatKeepsNoSlotFile) {
    start_with_model();
    auto slot_files = [&](const std::string& thread) {
        std::size_t found = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(slot_root(), ec), end; !ec && it != end; it.increment(ec))
            found += it->path().filename() == engine::SlotStore::file_name(thread);
        return found;
    };
    const std::string open_chat = new_chat();
    send(open_chat, "hello", short_answer);
    EXPECT_EQ(slot_files(open_chat), 1u) << "an ordinary chat keeps its cache";
    auto hidden = ok("chat_thread_create", {{"private", true}});
    ASSERT_TRUE(hidden.is_object()) << hidden;
    const std::string private_chat = hidden["id"].get<std::string>();
    auto reply = send(private_chat, "hello", short_answer);
    ASSERT_EQ(reply.types().back(), "done") << app->output();
    EXPECT_EQ(slot_files(private_chat), 0u);
    stop();
}

// The developer tool sends the first message and prints its channel; the
// reply ends "stop", so a title is asked for, which clears the engine's slot:
// the chat's next turn restores its cache. The random model's title is refused.
TEST_F(ChatTurn, AReplyThatEndsStopAsksForATitleTheRandomModelCannotGive) {
    start_with_model();
    const std::string thread_id = new_chat();
    json::Value args{{"threadId", thread_id},
                     {"text", "hello"},
                     {"attachmentIds", json::Value::array()},
                     {"params", answer_that_ends}};
    auto run = run_tool(fmt::format("ipc-call {} chat_send {} --channel onEvent", shell_quote(app->ipc_dir().string()),
                                    shell_quote(args.dump())));
    ASSERT_EQ(run.status, 0) << run.text << app->output();
    ASSERT_TRUE(run.json.contains("ok")) << run.text;
    const std::string reply_id = run.json["ok"]["messageId"];
    std::vector<json::Value> lines;
    std::istringstream text(run.text);
    for (std::string line; std::getline(text, line);) lines.push_back(*json::parse(line));
    ASSERT_GE(lines.size(), 3u) << run.text;
    EXPECT_TRUE(lines.back().contains("end")) << "the tool prints to the channel's end mark";
    Reply first;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) first.events.push_back(lines[i]["message"]);
    ASSERT_EQ(first.types().front(), "started");
    ASSERT_FALSE(first.done().is_null()) << run.text;
    ASSERT_EQ(first.done()["finish"], "stop") << run.text;
    EXPECT_FALSE(first.tokens().empty());
    EXPECT_EQ(first.done()["message"]["content"], first.tokens());
    EXPECT_TRUE(restores().empty()) << "a new chat has no cache to restore";

    // The title request follows `done` on the reply's thread; give it time to end.
    std::this_thread::sleep_for(2s);
    auto second = send(thread_id, "and then?", short_answer);
    ASSERT_FALSE(second.done().is_null()) << app->output();
    auto asked = restores();
    ASSERT_EQ(asked.size(), 1u) << "the title request cleared the slot, so the chat's cache came back";
    EXPECT_NE(asked.front().find(thread_id), std::string::npos) << asked.front();

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(text_of(*conn, "SELECT finish FROM message WHERE id = ?1", reply_id), "stop");
    EXPECT_EQ(text_of(*conn, "SELECT title FROM thread WHERE id = ?1", thread_id), "hello")
        << "the random model's title was refused; the chat keeps the one made from its message";
}

TEST_F(ChatTurn, WithTitlesOffTheNextTurnKeepsTheSlotAndAReloadedEngineRestoresIt) {
    start_with_model();
    stop();
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(settings::SettingsStore(*conn).set_privacy({.memory_in_chats = true, .auto_titles = false}));
    }
    start(environment());
    const std::string thread_id = new_chat();
    // Short answers at the usual sampling: the hot sampling that makes the
    // random model end by itself also makes it end before its first word.
    for (const char* text : {"hello", "and then?"}) {
        auto reply = send(thread_id, text, short_answer);
        ASSERT_FALSE(reply.done().is_null()) << app->output();
    }
    EXPECT_TRUE(restores().empty()) << "the engine's slot still held the chat";

    ASSERT_TRUE(ok("engine_unload").is_null());
    auto reply = send(thread_id, "once more", short_answer);
    ASSERT_FALSE(reply.done().is_null()) << app->output();
    auto asked = restores();
    ASSERT_EQ(asked.size(), 1u) << "a freshly loaded engine gets the chat's cache back";
    EXPECT_NE(asked.front().find(thread_id), std::string::npos) << asked.front();
}

// A Forget of a memory the streaming reply cites waits for the reply, which
// keeps storing its words meanwhile, then purges and rewrites it.
TEST_F(ChatTurn, ForgettingACitedMemoryWaitsForTheStreamingReplyWithoutStallingIt) {
    start_with_model({{"TOLVAR_FORGET_BARRIER_WAIT_MS", "60000"}});
    const std::string memory_id = seed_memory("Tends a zebra garden", "zebra", true);
    ASSERT_FALSE(memory_id.empty());
    const std::string thread_id = new_chat();
    const auto sent = send_streaming(thread_id, "what about my zebra garden?", {{"maxTokens", 120}});
    const std::uint32_t channel = sent.first;
    const std::string reply_id = sent.second;
    ASSERT_FALSE(reply_id.empty());
    ASSERT_TRUE(client->wait_for(channel, [&](const auto&) { return token_count(channel) > 0; }, 120s)) << app->output();
    const auto forget = client->send("memory_forget", {{"entityKind", "memory"}, {"entityId", memory_id}});
    const std::size_t before = token_count(channel);
    ASSERT_TRUE(client->wait_for_end(channel, 120s)) << app->output();
    EXPECT_GT(token_count(channel), before) << "the reply kept streaming while the Forget waited";
    auto answered = client->wait(forget, 60s);
    ASSERT_TRUE(answered && answered->ok) << (answered ? answered->value : json::Value("no answer"));
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    auto refs = text_of(*conn, "SELECT memory_refs_json FROM message WHERE id = ?1", reply_id).value_or("");
    ASSERT_NE(refs.find(memory_id), std::string::npos) << "the reply cited the memory: " << refs;
    EXPECT_EQ(text_of(*conn, "SELECT content FROM message WHERE id = ?1", reply_id),
              "A memory used in this answer was forgotten, so the answer text was removed.");
    EXPECT_EQ(text_of(*conn, "SELECT status FROM memory WHERE id = ?1", memory_id), "deleted");
}

// A Forget of a memory the reply does not cite purges at once; its clean-up
// then runs while the reply streams, and its VACUUM (held at its gate to be
// seen) starts only after the reply's end.
TEST_F(ChatTurn, AForgetsCleanUpLetsAStreamingReplyGoOnAndVacuumsAfterIt) {
    const auto gate = work.path() / "gate";
    start_with_model({{"TOLVAR_GATE_AT", "memory::forget::cleanup::vacuum"}, {"TOLVAR_GATE_DIR", gate.string()}});
    const std::string memory_id = seed_memory("Rows a blue canoe", "canoe", false);
    ASSERT_FALSE(memory_id.empty());
    const std::string thread_id = new_chat();
    const auto sent = send_streaming(thread_id, "tell me a long story", {{"maxTokens", 160}});
    const std::uint32_t channel = sent.first;
    const std::string reply_id = sent.second;
    ASSERT_FALSE(reply_id.empty());
    ASSERT_TRUE(client->wait_for(channel, [&](const auto&) { return token_count(channel) > 0; }, 120s)) << app->output();
    const json::Value record = ok("memory_forget", {{"entityKind", "memory"}, {"entityId", memory_id}});
    ASSERT_TRUE(record.is_string()) << record;
    // The clean-up past its rebuilds, waiting for the reply.
    std::string step;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         step != "cleaning_up" && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        auto conn = open_store();
        if (conn)
            step = conn->query_value<std::string>(
                           "SELECT last_completed_step FROM interrupted_operation WHERE operation_type = 'forget'")
                       .value_or(std::nullopt)
                       .value_or("");
    }
    ASSERT_EQ(step, "cleaning_up");
    const std::size_t during = token_count(channel);
    EXPECT_FALSE(gate_entered(gate, 0ms)) << "VACUUM started while the reply streamed";
    ASSERT_TRUE(client->wait_for_end(channel, 120s)) << app->output();
    EXPECT_GT(token_count(channel), during) << "the reply kept streaming during the clean-up";
    ASSERT_TRUE(gate_entered(gate, 20s)) << "VACUUM after the reply's end\n" << app->output();
    open_gate(gate);
    std::string result;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         result != "purged" && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        auto conn = open_store();
        if (conn)
            result = conn->query_value<std::string>("SELECT verification_result FROM deletion_record WHERE id = ?1",
                                                    record.get<std::string>())
                         .value_or(std::nullopt)
                         .value_or("");
    }
    EXPECT_EQ(result, "purged") << app->output();
    stop();
}

TEST_F(ChatTurn, AnswersThatUseAMemoryCountAsItsUsageOutsidePrivateChats) {
    start_with_model();
    const json::Value cat = ok("memory_remember", {{"content", "My cat is called Pip"}, {"kind", "assertion"},
                                                   {"requestId", "usage-1"}});
    ASSERT_TRUE(cat.is_string()) << cat;
    const json::Value tiny = {{"maxTokens", 4}};
    const std::string thread_id = new_chat();
    send(thread_id, "What is my cat called?", tiny);
    // 81 characters with a line break and a double space: kept as one line, 79 and "…".
    const std::string line = "Remind me what my cat is called";  // 31 characters
    send(thread_id, "Remind me\nwhat my  cat is called" + std::string(50, '.'), tiny);
    const std::string expected = line + std::string(79 - line.size(), '.') + "\u2026";
    auto used = ok("memory_usage", {{"memoryId", cat}});
    EXPECT_EQ(used["answers"], 2) << used << app->output();
    EXPECT_EQ(used["last"]["question"], expected) << used;

    auto hidden = ok("chat_thread_create", {{"private", true}});
    ASSERT_TRUE(hidden.is_object()) << hidden;
    send(hidden["id"], "What is my cat called?", tiny);
    EXPECT_EQ(ok("memory_usage", {{"memoryId", cat}})["answers"], 2) << "a private chat records no use";
}

}  // namespace
}  // namespace tolvar::testing
