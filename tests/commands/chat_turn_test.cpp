// A chat turn through the real app: a new chat, a message sent over the
// headless transport, the reply's events on its channel, and the stored
// answer, with the tiny model answering on the engine program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using ChatTurn = RunningApp;

std::optional<std::string> text_of(db::Connection& conn, const std::string& sql, const std::string& id) {
    return *conn.query_value<std::string>(sql, id);
}

TEST_F(ChatTurn, AMessageIsAnsweredByTheLocalModelAndStored) {
    start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}});
    const std::string model = use_tiny_model();
    ASSERT_FALSE(model.empty());

    auto thread = ok("chat_thread_create");
    ASSERT_TRUE(thread.is_object()) << thread;
    const std::string thread_id = thread["id"];
    constexpr std::uint32_t channel = 7;
    auto ids = ok("chat_send", {{"threadId", thread_id},
                                {"text", "hello"},
                                {"attachmentIds", json::Value::array()},
                                // Short, so the random model's answer ends before the repetition guard could trip.
                                {"params", {{"maxTokens", 40}}},
                                {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
    ASSERT_TRUE(ids.is_object()) << ids;
    const std::string reply_id = ids["messageId"];
    const auto sent_at = std::chrono::steady_clock::now();
    std::size_t seen = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - sent_at < std::chrono::seconds(120)) {
        ended = client->wait_for_end(channel, std::chrono::milliseconds(200));
        const auto& f = client->frames(channel);
        seen = f.size();
    }
    ASSERT_TRUE(ended) << app->output();

    std::vector<std::string> types;
    std::string tokens;
    json::Value done;
    std::vector<json::Value> events;
    for (const auto& frame : client->frames(channel))
        if (!frame.contains("end")) events.push_back(frame["message"]);
    for (const auto& frame : events) {
        types.push_back(frame["type"]);
        if (frame["type"] == "token") tokens += frame["text"].get<std::string>();
        if (frame["type"] == "done") done = frame;
    }
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(events.front()["messageId"], reply_id);
    EXPECT_NE(std::ranges::find(types, "phase"), types.end());
    EXPECT_NE(std::ranges::find(types, "token"), types.end()) << app->output();
    EXPECT_NE(std::ranges::find(types, "usage"), types.end());
    ASSERT_EQ(types.back(), "done") << app->output();
    // The random model rarely writes its end token within the limit.
    const std::string finish = done["finish"];
    EXPECT_TRUE(finish == "stop" || finish == "length") << finish;
    EXPECT_EQ(done["message"]["content"], tokens);
    EXPECT_TRUE(fs::exists(data() / "engine-slots")) << "the chat's prompt cache was kept";

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(text_of(*conn, "SELECT content FROM message WHERE id = ?1", reply_id), tokens);
    EXPECT_EQ(text_of(*conn, "SELECT model_ref FROM message WHERE id = ?1", reply_id), "local/" + model);
    EXPECT_EQ(text_of(*conn, "SELECT model_ref FROM thread WHERE id = ?1", thread_id), "local/" + model);
    EXPECT_EQ(text_of(*conn, "SELECT CAST(tokens_in > 0 AND tokens_out > 0 AND tps > 0 AS TEXT) FROM message WHERE id = ?1",
                      reply_id),
              "1");
    // No title from the random model: its answer is refused (or, cut at the
    // limit, it was never asked); the chat keeps the one made from the message.
    EXPECT_EQ(text_of(*conn, "SELECT title FROM thread WHERE id = ?1", thread_id), "hello");
}

}  // namespace
}  // namespace tolvar::testing
