// The chat turn commands through the real app: their argument errors and
// write gate before anything is stored or counted, then send, stop, edit,
// regenerate, version switching and the message list on the tiny model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using ChatCommands = RunningApp;

// The steps build on each other: malformed arguments, then the shut gate, then the open gate. Only
// afterwards are the chat, the channels and the recorded marks checked, so one look covers every
// refusal above.
TEST_F(ChatCommands, BadArgumentsAndTheWriteGateRefuseBeforeAnythingIsStoredOrCounted) {
    start();
    auto thread = ok("chat_thread_create");
    ASSERT_TRUE(thread.is_object()) << thread;
    const std::string id = thread["id"];
    // A valid send but for the one argument each case spoils.
    auto send_with = [&](const char* key, json::Value value) {
        // The key is overwritten if the base has it and added if not, so pageSources and params,
        // which the base leaves out, go through here too.
        json::Value args{{"threadId", id}, {"text", "hello"}, {"attachmentIds", json::Value::array()},
                         {"onEvent", channel(1)}};
        args[key] = std::move(value);
        return args;
    };
    // Setting text to the value it already has yields the untouched base, from which the one key
    // is then removed.
    auto send_without = [&](const char* key) {
        auto args = send_with("text", "hello");
        args.erase(key);
        return args;
    };
    // The arguments are kept as raw text, not as a JSON value, because one case repeats a key
    // inside an object and a parsed object would hold it only once.
    struct Case {
        std::string what;
        std::string command;
        std::string args_text;
        std::string error;
    };
    // Several cases sit right at a bound. A page source given as an array needs exactly three
    // elements, so two and four fail with different messages; 2147483648 is one more than the
    // largest i32, 2147483647. The message ids are made up, which does not matter because the
    // arguments are refused before any message is looked for.
    const std::vector<Case> cases{
        {"no attachment list", "chat_send", send_without("attachmentIds").dump(),
         invalid("attachmentIds", "chat_send", "command chat_send missing required key attachmentIds")},
        {"text of the wrong type", "chat_send", send_with("text", 5).dump(),
         invalid("text", "chat_send", "invalid type: integer `5`, expected a string")},
        {"bad channel", "chat_send", send_with("onEvent", "events").dump(),
         invalid("onEvent", "chat_send",
                 "invalid channel value `events`, expected a string in the `__CHANNEL__:ID` format")},
        {"page source of two", "chat_send", send_with("pageSources", *json::parse(R"([["u","t"]])")).dump(),
         invalid("pageSources", "chat_send", "invalid length 2, expected struct PageSource with 3 elements")},
        {"page source of four", "chat_send", send_with("pageSources", *json::parse(R"([["u","t","x","y"]])")).dump(),
         invalid("pageSources", "chat_send", "invalid length 4, expected fewer elements in array")},
        {"page source without text", "chat_send", send_with("pageSources", *json::parse(R"([{"url":"u","title":"t"}])")).dump(),
         invalid("pageSources", "chat_send", "missing field `text`")},
        {"seed of minus one", "chat_send", send_with("params", {{"seed", -1}}).dump(),
         invalid("params", "chat_send", "invalid value: integer `-1`, expected u64")},
        {"fractional topK", "chat_send", send_with("params", {{"topK", 1.5}}).dump(),
         invalid("params", "chat_send", "invalid type: floating point `1.5`, expected u32")},
        {"topK given twice", "chat_send",
         fmt::format(R"({{"threadId":"{}","text":"hi","attachmentIds":[],"params":{{"topK":1,"topK":2}},"onEvent":"{}"}})",
                     id, channel(1)),
         invalid("params", "chat_send", "duplicate field `topK`")},
        {"edit without text", "chat_edit", json::Value{{"messageId", "m"}, {"onEvent", channel(1)}}.dump(),
         invalid("text", "chat_edit", "command chat_edit missing required key text")},
        {"regenerate with a text onDevice", "chat_regenerate",
         json::Value{{"messageId", "m"}, {"onDevice", "yes"}, {"onEvent", channel(1)}}.dump(),
         invalid("onDevice", "chat_regenerate", "invalid type: string \"yes\", expected a boolean")},
        {"regenerate without a channel", "chat_regenerate", json::Value{{"messageId", "m"}}.dump(),
         invalid("onEvent", "chat_regenerate", "command chat_regenerate missing required key onEvent")},
        {"switch by a fraction", "chat_switch_branch", json::Value{{"messageId", "m"}, {"direction", 0.5}}.dump(),
         invalid("direction", "chat_switch_branch", "invalid type: floating point `0.5`, expected i32")},
        {"switch past i32", "chat_switch_branch",
         json::Value{{"messageId", "m"}, {"direction", 2147483648LL}}.dump(),
         invalid("direction", "chat_switch_branch", "invalid value: integer `2147483648`, expected i32")},
        {"stop by number", "chat_stop", json::Value{{"messageId", 1}}.dump(),
         invalid("messageId", "chat_stop", "invalid type: integer `1`, expected a string")},
        {"messages of nothing", "chat_messages", "{}",
         invalid("threadId", "chat_messages", "command chat_messages missing required key threadId")},
    };
    // The text is sent as it stands and the whole error string is compared, so a change in wording
    // fails here. A missing reply ends the test, since there would be nothing to read from it.
    for (const auto& c : cases) {
        auto reply = client->wait(client->send_text(c.command, c.args_text), std::chrono::seconds(30));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_FALSE(reply->ok) << c.what;
        EXPECT_EQ(reply->value, c.error) << c.what;
    }
    // A bytes payload has no keys at all, so the error names threadId, although text,
    // attachmentIds and onEvent are absent as well.
    auto bytes = client->wait(client->send_bytes("chat_send", {1, 2, 3}), std::chrono::seconds(30));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->value, invalid("threadId", "chat_send",
                                    "command chat_send expected a value for key threadId but the IPC call used a "
                                    "bytes payload"));

    // With the gate shut, a blank text is not even looked at.
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", true}}), true);
    // All three commands must give this same answer, even though the blank texts and the message
    // id "none" would be faults of their own. That shows the gate is asked first.
    const json::Value blocked{{"kind", "write_blocked"}, {"reason", "storage custody is not verified"}};
    EXPECT_EQ(refused("chat_send", send_with("text", "   ")), blocked);
    EXPECT_EQ(refused("chat_edit", {{"messageId", "none"}, {"text", " "}, {"onEvent", channel(2)}}), blocked);
    EXPECT_EQ(refused("chat_regenerate", {{"messageId", "none"}, {"onEvent", channel(3)}}), blocked);
    // With the gate open again, the same blank send is refused for its text. This is the control
    // for the checks above: only the gate made the difference.
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", false}}), false);
    EXPECT_EQ(refused("chat_send", send_with("text", "   ")), (json::Value{{"kind", "empty_content"}}));

    // The chat made at the start is still empty, so no refused send left a question behind in it.
    EXPECT_EQ(ok("chat_messages", {{"threadId", id}}), json::Value::array());
    // Stopping an id with no running reply is not an error; it answers null, just as a stop that
    // does something.
    EXPECT_EQ(ok("chat_stop", {{"messageId", "not-running"}}), nullptr);
    EXPECT_EQ(recorded(app->output(), "answerStart"), 0u) << app->output();
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 0u);
    // Channel 1 served the table's cases, 2 and 3 the blocked edit and regenerate. Only frames
    // with a message are ruled out; an end mark would pass.
    for (std::uint32_t ch : {1u, 2u, 3u})
        for (const auto& frame : client->frames(ch)) EXPECT_FALSE(frame.contains("message")) << frame;

    // An unload with no reply running tells the end even of a count at 0.
    EXPECT_EQ(ok("engine_unload"), nullptr);
    // The count goes from 0 to 1 while answerStart stays at 0, so ends and starts need not come in
    // pairs.
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 1u) << app->output();
}

// Runs real replies on the tiny model. A test calls start_with_model first, then new_chat, then
// send, which gives the ids at once while the reply arrives on the channel; events waits for that
// channel to finish and collects it.
class ChatTurns : public RunningApp {
protected:
    // The model is imported and made the default, so the sends below need not name one. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void start_with_model() {
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}});
        write_file(picks.path() / "tiny.gguf", read_file(tiny_chat_model()));
        auto imported = ok("models_import", {{"path", (picks.path() / "tiny.gguf").string()}});
        ASSERT_TRUE(imported.is_object()) << imported;
        ASSERT_TRUE(ok("models_set_default", {{"id", imported["id"]}}).is_null());
    }
    // ASSERT macros cannot be used in a function that returns a value, so a failed creation gives
    // an empty id and the commands that use it fail instead.
    std::string new_chat() {
        auto thread = ok("chat_thread_create");
        return thread.is_object() ? thread["id"].get<std::string>() : "";
    }
    // The events of a channel once its end mark came.
    std::vector<json::Value> events(std::uint32_t ch) {
        // The wait has to come before the frames are read, or the list could stop partway through
        // a reply. After a timeout the failure is noted and whatever did arrive is returned. The
        // end mark carries no message and is dropped.
        EXPECT_TRUE(client->wait_for_end(ch, std::chrono::seconds(120))) << app->output();
        std::vector<json::Value> out;
        for (const auto& frame : client->frames(ch))
            if (frame.contains("message")) out.push_back(frame["message"]);
        return out;
    }
    static std::string finish_of(const std::vector<json::Value>& events) {
        if (events.empty() || events.back()["type"] != "done") return "<no done>";
        return events.back()["finish"].get<std::string>();
    }
    // A short answer: the random model's text ends before its repetition guard could trip.
    json::Value send(const std::string& thread, std::uint32_t ch, int max_tokens = 24) {
        // The answer holds messageId for the reply and userMessageId for the question. It comes
        // back before the reply is finished, which is what lets a test stop it or start another.
        return ok("chat_send", {{"threadId", thread},
                                {"text", "hello"},
                                {"attachmentIds", json::Value::array()},
                                {"params", {{"maxTokens", max_tokens}}},
                                {"onEvent", channel(ch)}});
    }
    // A member, so the picked file's directory lasts as long as the fixture does and not just
    // until start_with_model returns.
    TempDir picks;
};

// Replies running should go 0, 1, 2, 1, 0. Only the step up from 0 records answerStart and only
// the step back to 0 records answerEnd, hence one of each for two replies.
TEST_F(ChatTurns, TwoChatsAnsweringAtOnceAreOneRunningPeriod) {
    start_with_model();
    const auto a = new_chat(), b = new_chat();
    // The first reply loads the model, so the second starts while it runs.
    auto first = send(a, 1);
    auto second = send(b, 2);
    ASSERT_TRUE(first.is_object() && second.is_object()) << first << second;
    // Both channels are drained to their end marks before the counts are read; with a reply still
    // running, the period would not be over.
    const auto one = events(1), two = events(2);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    // The whole event is compared, so it must carry the same two ids the command returned and no
    // further key.
    EXPECT_EQ(one.front(), (json::Value{{"type", "started"}, {"messageId", first["messageId"]},
                                        {"userMessageId", first["userMessageId"]}}));
    EXPECT_EQ(two.front()["messageId"], second["messageId"]);
    EXPECT_EQ(one.back()["type"], "done") << app->output();
    EXPECT_EQ(two.back()["type"], "done") << app->output();
    // A count of two here would mean the first reply had ended before the second began.
    EXPECT_EQ(recorded(app->output(), "answerStart"), 1u) << app->output();
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 1u) << app->output();
}

// Builds a small tree: question 0 with one answer, and question 1, its edit, with two answers, the
// second by regenerating. The switches then walk back through it from the newest version.
TEST_F(ChatTurns, StopEditRegenerateAndSwitchVersionsOnTheTinyModel) {
    start_with_model();
    const auto thread = new_chat();
    // Each reply is stopped as soon as it writes: the random model's answers
    // are slow and long, and a stop ends them "cancelled" whatever they say.
    auto stop_once_writing = [&](const json::Value& ids, std::uint32_t ch) {
        // Waits for the first token, or for the end should the reply finish without one. The end
        // is tested first because such a frame has no message to look into.
        EXPECT_TRUE(client->wait_for(ch, [](const std::vector<json::Value>& frames) {
            for (const auto& f : frames)
                if (f.contains("end") || f["message"]["type"] == "token") return true;
            return false;
        }, std::chrono::seconds(120))) << app->output();
        // The stop's own answer says nothing about the outcome; that arrives on the channel, so
        // the events are collected up to the end mark before the finish is checked.
        EXPECT_EQ(ok("chat_stop", {{"messageId", ids["messageId"]}}), nullptr);
        const auto seen = events(ch);
        EXPECT_FALSE(seen.empty());
        if (!seen.empty()) {
            EXPECT_EQ(seen.front()["messageId"], ids["messageId"]);
        }
        EXPECT_EQ(finish_of(seen), "cancelled") << app->output();
    };
    // 90 tokens instead of the default 24 leave more time for the stop to arrive before the answer
    // runs out by itself.
    auto ids = send(thread, 1, 90);
    ASSERT_TRUE(ids.is_object()) << ids;
    stop_once_writing(ids, 1);
    EXPECT_EQ(ok("chat_stop", {{"messageId", ids["messageId"]}}), nullptr) << "an ended reply: nothing to stop";

    // An edit of the question is its second version, answered anew.
    auto edited = ok("chat_edit", {{"messageId", ids["userMessageId"]}, {"text", "hello again"}, {"onEvent", channel(2)}});
    ASSERT_TRUE(edited.is_object()) << edited;
    // The edit is stored under a new id and the first wording stays, which is what the switch back
    // to it relies on later.
    EXPECT_NE(edited["userMessageId"], ids["userMessageId"]);
    stop_once_writing(edited, 2);

    // Regenerating takes the id of the reply, not of the question, and a null thinking is
    // accepted. The question's id comes back unchanged because only a new answer is added beneath
    // it.
    auto regenerated = ok("chat_regenerate", {{"messageId", edited["messageId"]}, {"onDevice", false},
                                              {"thinking", nullptr}, {"onEvent", channel(3)}});
    ASSERT_TRUE(regenerated.is_object()) << regenerated;
    EXPECT_EQ(regenerated["userMessageId"], edited["userMessageId"]);
    stop_once_writing(regenerated, 3);
    // Continuing on this device is only for a reply that failed on a chat server.
    EXPECT_EQ(refused("chat_regenerate", {{"messageId", regenerated["messageId"]}, {"onDevice", true},
                                          {"onEvent", channel(4)}}),
              (json::Value{{"kind", "invalid_chat_operation"},
                           {"reason", "only a reply that failed on a cloud model can be continued on this device"}}));

    // Writes each message as role, index counted from zero, and number of versions: "user1/2" is
    // the second of two questions.
    auto shown = [](const json::Value& list) {
        std::string out;
        for (const auto& m : list)
            out += fmt::format("{}{}/{} ", m["role"].get<std::string>(), m["siblingIndex"].get<int>(),
                               m["siblingCount"].get<int>());
        return out;
    };
    auto list = ok("chat_messages", {{"threadId", thread}});
    ASSERT_TRUE(list.is_array()) << list;
    ASSERT_EQ(list.size(), 2u) << list;
    // Five messages exist by now, but only the chosen path is listed. The answer counts 2
    // versions, not 3, because the first answer belongs to the other question.
    EXPECT_EQ(shown(list), "user1/2 assistant1/2 ");
    EXPECT_EQ(list[1]["id"], regenerated["messageId"]);

    // The step is held within the versions there are: from index 1, -5 would give -4 and lands on
    // 0.
    auto back = ok("chat_switch_branch", {{"messageId", regenerated["messageId"]}, {"direction", -5}});
    EXPECT_EQ(shown(back), "user1/2 assistant0/2 ");
    EXPECT_EQ(back[1]["id"], edited["messageId"]);
    // Already at index 0, one more step back stays there and still answers with the list instead
    // of an error.
    EXPECT_EQ(shown(ok("chat_switch_branch", {{"messageId", edited["messageId"]}, {"direction", -1}})),
              "user1/2 assistant0/2 ");
    // Switching the question changes the answer beneath it as well. The old question has a single
    // answer, so the count drops to 0/1.
    auto old_question = ok("chat_switch_branch", {{"messageId", edited["userMessageId"]}, {"direction", -1}});
    EXPECT_EQ(shown(old_question), "user0/2 assistant0/1 ");
    EXPECT_EQ(old_question[1]["id"], ids["messageId"]);
    EXPECT_EQ(old_question[1]["finish"], "cancelled");
    // Reading the chat afresh gives the same list, so the switch was kept and not merely shown in
    // its own answer.
    EXPECT_EQ(ok("chat_messages", {{"threadId", thread}}), old_question);
    EXPECT_EQ(refused("chat_switch_branch", {{"messageId", "nope"}, {"direction", 1}})["kind"], "unknown_message");

    // Three replies, one after another: each its own running period.
    EXPECT_EQ(recorded(app->output(), "answerStart"), 3u) << app->output();
    // Ends are held only to a lower bound, as an end can be recorded without a start.
    EXPECT_GE(recorded(app->output(), "answerEnd"), 3u) << app->output();
}

// The quick-ask window's question over its own connection: terms first,
// then a chat of its own that it keeps and shows.
TEST_F(ChatTurns, QuickAskAsksInAChatOfItsOwn) {
    start_with_model();
    // Channel numbers belong to a connection, so the frames of these questions are read from quick
    // and not from client.
    auto quick = app->connect(std::chrono::seconds(20), "quick-ask");
    // After a timeout a default reply is returned, so the failure is noted without reading from an
    // empty result.
    auto ask_call = [&](std::string_view command, const json::Value& args) {
        auto reply = quick.wait(quick.send(command, args), std::chrono::seconds(60));
        EXPECT_TRUE(reply) << command;
        return reply ? *reply : tool::IpcReply{};
    };
    // No chat is named; the app has to choose it, which is what the later checks of threadId are
    // about.
    auto question = [&](std::uint32_t ch) {
        return json::Value{{"text", "hello"}, {"onEvent", channel(ch)}};
    };
    // The other tests send through chat_send after the same start without accepting any terms, so
    // this condition belongs to the quick question and not to every send.
    auto terms = ask_call("quick_ask_ask", question(1));
    EXPECT_FALSE(terms.ok);
    EXPECT_EQ(terms.value, (json::Value{{"kind", "write_blocked"}, {"reason", "Accept the terms in Tolvar first."}}));
    ASSERT_TRUE(ok("settings_set", {{"patch", {{"termsAccepted", "1.1.0"}}}}).is_object());

    // The refused question left no chat behind: threadId is still null. noModel is false because
    // start_with_model set a default.
    auto before = ask_call("quick_ask_state", json::Value::object());
    ASSERT_TRUE(before.ok) << before.value;
    EXPECT_EQ(before.value, (json::Value{{"threadId", nullptr}, {"messages", json::Value::array()}, {"noModel", false}}));

    auto ids = ask_call("quick_ask_ask", question(2));
    ASSERT_TRUE(ids.ok) << ids.value;
    ASSERT_TRUE(quick.wait_for(2, [](const std::vector<json::Value>& frames) {
        for (const auto& f : frames)
            if (f.contains("end") || f["message"]["type"] == "token") return true;
        return false;
    }, std::chrono::seconds(120))) << app->output();
    auto stopped = ask_call("quick_ask_stop", {{"messageId", ids.value["messageId"]}});
    EXPECT_TRUE(stopped.ok && stopped.value.is_null()) << stopped.value;
    // The end mark must be in before the frames are read, since the check on the finish counts
    // back from the last one.
    ASSERT_TRUE(quick.wait_for_end(2, std::chrono::seconds(60)));
    const auto& frames = quick.frames(2);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front()["message"]["type"], "started");
    EXPECT_EQ(frames.front()["message"]["messageId"], ids.value["messageId"]);
    // The last frame is the end mark and the one before it is "done". With started, token, done
    // and end, size is 4 and index 2 is read; the size check above keeps the subtraction from
    // going below zero.
    EXPECT_EQ(frames[frames.size() - 2]["message"]["finish"], "cancelled");

    auto state = ask_call("quick_ask_state", json::Value::object());
    ASSERT_TRUE(state.ok) << state.value;
    ASSERT_TRUE(state.value["threadId"].is_string()) << state.value;
    const std::string thread = state.value["threadId"];
    ASSERT_EQ(state.value["messages"].size(), 2u) << state.value;
    EXPECT_EQ(state.value["messages"][0]["id"], ids.value["userMessageId"]);
    // The main window's list of that chat is the same, so the quick question is stored as an
    // ordinary chat.
    EXPECT_EQ(state.value["messages"], ok("chat_messages", {{"threadId", thread}}));

    // The next question goes to the same chat.
    auto again = ask_call("quick_ask_ask", question(3));
    ASSERT_TRUE(again.ok) << again.value;
    // This stop does not wait for a token, so the reply may be at any stage and its finish is left
    // unchecked.
    EXPECT_TRUE(ask_call("quick_ask_stop", {{"messageId", again.value["messageId"]}}).ok);
    ASSERT_TRUE(quick.wait_for_end(3, std::chrono::seconds(120)));
    auto later = ask_call("quick_ask_state", json::Value::object());
    EXPECT_EQ(later.value["threadId"], thread) << later.value;
    // Two questions with one reply each make four; the stopped replies stay in the chat.
    EXPECT_EQ(later.value["messages"].size(), 4u);
    EXPECT_EQ(recorded(app->output(), "answerStart"), 0u) << "quick ask counts no running answer";
}

}  // namespace
}  // namespace tolvar::testing
