// Compare mode through the real app: two tiny models answer one message on
// the engine program, each on its own channel, then one answer is kept or
// the comparison closed; bad arguments are refused before anything counts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using CompareCommands = RunningApp;

json::Value local(const std::string& model) { return json::Value{{"provider", "local"}, {"model", model}}; }

// The chat events of a channel, without its end mark.
std::vector<json::Value> events_of(const std::vector<json::Value>& frames) {
    std::vector<json::Value> out;
    for (const auto& frame : frames)
        if (!frame.contains("end")) out.push_back(frame["message"]);
    return out;
}

bool reply_ended(const std::vector<json::Value>& frames) {
    for (const auto& event : events_of(frames))
        if (event["type"] == "done" || event["type"] == "error") return true;
    return false;
}

std::vector<std::string> view_ids(const json::Value& views) {
    std::vector<std::string> out;
    for (const auto& view : views) out.push_back(view["id"]);
    return out;
}

TEST_F(CompareCommands, TwoLocalModelsAnswerOneAfterTheOtherThenOneIsKeptOrBothStay) {
    const std::map<std::string, std::string> engine{
        {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}};
    start(engine);
    std::string thread_id = ok("chat_thread_create")["id"];
    // A comparison takes no sampling settings; the chat's own keep the random models' answers short.
    stop();
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(fmt::format(R"(UPDATE thread SET params_json = '{{"max_tokens":24}}' WHERE id = '{}')",
                                           thread_id)));
    }
    start(engine);
    TempDir picks;
    std::vector<std::string> models;
    // Two small models of one size, different by their weights (and so by their ids).
    for (const auto& source : {tiny_chat_model(), make_tiny_model("tiny-other.gguf", {"--seed", "2"})}) {
        const auto copy = picks.path() / source.filename();
        write_file(copy, read_file(source));
        auto imported = ok("models_import", {{"path", copy.string()}});
        ASSERT_TRUE(imported.is_object()) << imported;
        models.push_back(imported["id"]);
    }
    ASSERT_NE(models[0], models[1]);

    auto twice = refused("chat_compare_send", {{"threadId", thread_id},
                                               {"text", "hello"},
                                               {"attachmentIds", json::Value::array()},
                                               {"left", local(models[0])},
                                               {"right", local(models[0])},
                                               {"leftEvents", channel(3)},
                                               {"rightEvents", channel(4)}});
    EXPECT_EQ(twice, (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "pick two different models to compare"}}));
    // The refused comparison was counted and released at once.
    EXPECT_EQ(recorded(app->output(), "answerStart"), 1u) << app->output();
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 1u);

    // Each comparison: left must end before the right side says anything.
    auto run_comparison = [&](std::uint32_t left, std::uint32_t right) -> json::Value {
        auto ids = ok("chat_compare_send", {{"threadId", thread_id},
                                            {"text", "hello"},
                                            {"attachmentIds", json::Value::array()},
                                            {"left", local(models[0])},
                                            {"right", local(models[1])},
                                            {"leftEvents", channel(left)},
                                            {"rightEvents", channel(right)}});
        EXPECT_TRUE(ids.is_object()) << ids;
        if (!ids.is_object()) return ids;
        EXPECT_EQ(ids.size(), 4u);
        EXPECT_EQ(ids["parallel"], false);
        EXPECT_TRUE(client->wait_for(left, reply_ended, std::chrono::seconds(180))) << app->output();
        EXPECT_TRUE(client->frames(right).empty()) << "the right side spoke before the left one ended";
        EXPECT_TRUE(client->wait_for(right, reply_ended, std::chrono::seconds(180))) << app->output();
        EXPECT_TRUE(client->wait_for_end(left, std::chrono::seconds(30)));
        EXPECT_TRUE(client->wait_for_end(right, std::chrono::seconds(30)));
        auto left_events = events_of(client->frames(left));
        auto right_events = events_of(client->frames(right));
        EXPECT_EQ(left_events.front(), (json::Value{{"type", "started"},
                                                    {"messageId", ids["leftMessageId"]},
                                                    {"userMessageId", ids["userMessageId"]}}));
        EXPECT_EQ(right_events.front()["messageId"], ids["rightMessageId"]);
        EXPECT_EQ(left_events.back()["type"], "done") << left_events.back();
        EXPECT_EQ(right_events.back()["type"], "done") << right_events.back();
        return ids;
    };

    auto first = run_comparison(11, 12);
    ASSERT_TRUE(first.is_object());
    // Two sides, one answer: one start when it began, one end after the second side.
    EXPECT_EQ(recorded(app->output(), "answerStart"), 2u) << app->output();
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 2u);
    auto kept = ok("chat_compare_keep", {{"keepId", first["rightMessageId"]}, {"discardId", first["leftMessageId"]}});
    ASSERT_TRUE(kept.is_array()) << kept;
    EXPECT_EQ(view_ids(kept), (std::vector<std::string>{first["userMessageId"], first["rightMessageId"]}));
    EXPECT_EQ(kept[1]["siblingCount"], 1);
    EXPECT_EQ(kept[1]["modelRef"], local(models[1]));
    auto again = refused("chat_compare_keep", {{"keepId", first["rightMessageId"]}, {"discardId", first["rightMessageId"]}});
    EXPECT_EQ(again["reason"], "these two replies are not a comparison");

    // The second comparison continues under the kept answer and is closed: both answers stay.
    auto second = run_comparison(21, 22);
    ASSERT_TRUE(second.is_object());
    auto closed = ok("chat_compare_close", {{"threadId", thread_id}, {"userMessageId", second["userMessageId"]}});
    ASSERT_TRUE(closed.is_array()) << closed;
    EXPECT_EQ(view_ids(closed), (std::vector<std::string>{first["userMessageId"], first["rightMessageId"],
                                                        second["userMessageId"], second["rightMessageId"]}));
    EXPECT_EQ(closed[3]["siblingIndex"], 1);
    EXPECT_EQ(closed[3]["siblingCount"], 2);
    EXPECT_EQ(recorded(app->output(), "answerStart"), 3u);
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 3u) << "the close found nothing left to repair";

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    auto count = [&](const std::string& sql) { return *conn->query_value<std::int64_t>(sql); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = '" + first["leftMessageId"].get<std::string>() + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE compare_answer = 1 AND content <> ''"), 3);
    EXPECT_EQ(*conn->query_value<std::string>("SELECT model_ref FROM message WHERE id = ?1",
                                              second["leftMessageId"].get<std::string>()),
              "local/" + models[0]);
}

TEST_F(CompareCommands, BadArgumentsAndTheWriteGateRefuseBeforeAnythingIsStoredOrCounted) {
    start();
    const std::string thread_id = ok("chat_thread_create")["id"];
    const json::Value good{{"threadId", thread_id},
                           {"text", "hello"},
                           {"attachmentIds", json::Value::array()},
                           {"left", local("a")},
                           {"right", local("b")},
                           {"leftEvents", channel(1)},
                           {"rightEvents", channel(2)}};
    auto without = [&](const std::string& key) {
        auto args = good;
        args.erase(key);
        return args;
    };
    auto with = [&](const std::string& key, json::Value value) {
        auto args = good;
        args[key] = std::move(value);
        return args;
    };
    const std::string send = "chat_compare_send";
    struct Case {
        std::string command;
        json::Value args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {send, without("rightEvents"), invalid("rightEvents", send, "command chat_compare_send missing required key rightEvents")},
        {send, with("text", 5), invalid("text", send, "invalid type: integer `5`, expected a string")},
        {send, with("attachmentIds", json::Value::array({1})),
         invalid("attachmentIds", send, "invalid type: integer `1`, expected a string")},
        {send, with("left", nullptr), invalid("left", send, "invalid type: null, expected struct ModelRefView")},
        {send, with("right", json::Value{{"provider", "local"}}), invalid("right", send, "missing field `model`")},
        {send, with("left", json::Value::array({"local"})),
         invalid("left", send, "invalid length 1, expected struct ModelRefView with 3 elements")},
        {send, with("leftEvents", "7"),
         invalid("leftEvents", send, "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format")},
        {"chat_compare_keep", json::Value{{"keepId", "a"}},
         invalid("discardId", "chat_compare_keep", "command chat_compare_keep missing required key discardId")},
        {"chat_compare_close", json::Value{{"threadId", thread_id}, {"userMessageId", 3}},
         invalid("userMessageId", "chat_compare_close", "invalid type: integer `3`, expected a string")},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), json::Value(c.error)) << c.args;
    auto bytes = client->wait(client->send_bytes(send, {1, 2, 3}), std::chrono::seconds(30));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->value, json::Value(invalid("threadId", send,
                                                "command chat_compare_send expected a value for key threadId but the "
                                                "IPC call used a bytes payload")));

    // With the gate shut, not even the same model twice is looked at.
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", true}}), true);
    const json::Value blocked{{"kind", "write_blocked"}, {"reason", "storage custody is not verified"}};
    EXPECT_EQ(refused(send, with("right", local("a"))), blocked);
    EXPECT_EQ(refused("chat_compare_keep", {{"keepId", "x"}, {"discardId", "x"}}), blocked);
    EXPECT_EQ(refused("chat_compare_close", {{"threadId", thread_id}, {"userMessageId", "x"}}), blocked);
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", false}}), false);
    EXPECT_EQ(recorded(app->output(), "answerStart"), 0u) << "bad arguments and the gate count nothing";

    // A chat server of no build refuses by its route, before anything is stored.
    auto cloud = refused(send, with("right", json::Value{{"provider", "cloud:x"}, {"model", "m"}}));
    EXPECT_EQ(cloud["kind"], "cloud_unavailable") << cloud;
    auto missing = refused(send, with("attachmentIds", json::Value::array({"0123abcd"})));
    EXPECT_EQ(missing["kind"], "invalid_chat_operation") << missing;
    EXPECT_EQ(missing["reason"], "no attachment 0123abcd");
    auto outside = refused(send, with("attachmentIds", json::Value::array({"../../etc"})));
    EXPECT_EQ(outside["reason"], "no attachment ../../etc") << outside;

    // Each service refusal was counted and released.
    EXPECT_EQ(recorded(app->output(), "answerStart"), 3u);
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 3u);
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM message"), 0);
}

}  // namespace
}  // namespace tolvar::testing
