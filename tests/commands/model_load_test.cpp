// Messages held until a model is ready, warm-ups and the download checks,
// through the real app over the headless transport, with the tiny model
// answering on the engine program once it is put in place.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cases drive the app by command name and JSON arguments and read its answers as frames on
// numbered channels. A message sent with chat_send_waiting is stored and listed at once, but it is
// sent only after a model has been put in place and warmed with engine_warm. Its answer goes to
// the channel named in the send, or to the background channel when the app has restarted in
// between. The userMessageId from the first reply ties the stored message, the started event and a
// withdrawal together. The held list is the state that the steps share, so their order matters.
json::Value one(const json::Value& item) {
    json::Value list = json::Value::array();
    list.push_back(item);
    return list;
}

struct ModelLoad : RunningApp {
    std::map<std::string, std::string> engine_env() {
        // The app is told through its environment which engine program to run. Cases that warm a
        // model need this; the argument checks at the end start without it.
        return {{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}};
    }
    json::Value send_waiting(const std::string& thread, const std::string& text, std::uint32_t on_event) {
        // A complete, valid argument object. The argument checks start from it and remove or
        // replace one key at a time, so attachmentIds has to be present even when it is empty.
        return json::Value{{"threadId", thread},
                           {"text", text},
                           {"attachmentIds", json::Value::array()},
                           // Short, so the random model's answer ends before the repetition guard could
                           // trip; the waits below are long because a loaded machine slows the warm-up
                           // (speed test, prompt) and the answer by ten times and more.
                           {"params", {{"maxTokens", 24}}},
                           {"onEvent", channel(on_event)}};
    }
    // A first warm-up loads the model and measures its speed: longer than other calls.
    json::Value warm(const std::string& model) {
        // Sent and awaited by hand so that this one call can have 300 seconds.
        auto reply = client->wait(client->send("engine_warm", {{"modelId", model}}), 300s);
        // A refusal is returned as its own value and silence as "no answer", so a comparison with
        // "warmed" prints the cause when it fails.
        if (!reply || !reply->ok) return reply ? reply->value : json::Value("no answer");
        return reply->value;
    }
    std::string new_thread() {
        auto thread = ok("chat_thread_create");
        return thread.value("id", "");
    }
    // The chat events of a channel (end marks left out).
    std::vector<json::Value> events(std::uint32_t id) {
        std::vector<json::Value> out;
        // End marks are dropped before "message" is read, because the frame is const and the key
        // cannot be created by looking it up.
        for (const auto& frame : client->frames(id))
            if (!frame.contains("end")) out.push_back(frame["message"]);
        return out;
    }
    // Waits for a done event anywhere among the frames, not for the channel's end mark, so later
    // frames do not upset it. The contains test skips frames that carry no message.
    bool has_done(std::uint32_t id) {
        return client->wait_for(
            id,
            [](const std::vector<json::Value>& frames) {
                return std::ranges::any_of(frames, [](const json::Value& f) {
                    return f.contains("message") && f["message"].value("type", "") == "done";
                });
            },
            300s);
    }

};

TEST_F(ModelLoad, AHeldMessageIsAnsweredOnceTheModelIsWarmed) {
    start(engine_env());
    EXPECT_EQ(ok("network_metered"), (json::Value{{"metered", false}, {"wifiAskOverBytes", 1000000000}}));
    EXPECT_TRUE(ok("system_model_status").is_null());
    // Subscribing succeeds even where there is no built-in model; only the download below is
    // refused.
    EXPECT_TRUE(ok("system_model_events", {{"onEvent", channel(30)}}).is_null());
    EXPECT_EQ(refused("system_model_download"),
              (json::Value{{"kind", "model_operation"}, {"reason", "this device has no built-in model"}}));
    EXPECT_TRUE(ok("chat_waiting_list").empty());

    const std::string thread = new_thread();
    auto held = ok("chat_send_waiting", send_waiting(thread, "hello", 7));
    ASSERT_TRUE(held.is_object()) << held;
    EXPECT_EQ(held["threadId"], thread);
    // Kept to recognise this same message later, in the started event and in the withdrawal.
    const std::string user_id = held.value("userMessageId", "");
    EXPECT_EQ(ok("chat_waiting_list"), one(held));
    // A chat holds one waiting message at a time. The second send names another channel, yet it is
    // refused because the thread is the same.
    EXPECT_EQ(refused("chat_send_waiting", send_waiting(thread, "again", 8)),
              (json::Value{{"kind", "invalid_chat_operation"},
                           {"reason", "this chat is already waiting to send a message; wait for it or stop it"}}));
    // A fresh thread is used so that the refusal comes from the blank text and not from a message
    // already waiting in the chat.
    EXPECT_EQ(refused("chat_send_waiting", send_waiting(new_thread(), "   ", 9))["kind"], "empty_content");
    EXPECT_EQ(ok("chat_waiting_list").size(), 1u) << "a refused send stores nothing";
    // No model: nothing is sent.
    EXPECT_FALSE(client->wait_for(7, [](const auto& frames) { return !frames.empty(); }, 1500ms));

    const std::string model = use_tiny_model();
    // Subscribed before the warm-up, so that channel 10 is open when the phases are reported.
    EXPECT_TRUE(ok("engine_warm_events", {{"onEvent", channel(10)}}).is_null());
    EXPECT_EQ(warm(model), "warmed") << app->output();
    // The ready event and the command's reply need not arrive together, so the event gets its own
    // wait. The empty test keeps back() valid on the first look.
    EXPECT_TRUE(client->wait_for(
        10, [&](const auto& frames) { return !frames.empty() && frames.back()["message"]["phase"] == "ready"; }, 10s));
    EXPECT_EQ(client->frames(10).back()["message"], (json::Value{{"model", model}, {"phase", "ready"}}));

    // Channel 7 was given before any model existed and still receives the answer. Waiting for its
    // end mark means the events read next are the full list.
    ASSERT_TRUE(client->wait_for_end(7, 300s)) << app->output();
    auto sent = events(7);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()["type"], "started");
    EXPECT_EQ(sent.front()["userMessageId"], user_id);
    EXPECT_EQ(sent.back()["type"], "done") << sent.back() << app->output();
    EXPECT_TRUE(ok("chat_waiting_list").empty());
    // Taken already: a withdrawal changes nothing.
    EXPECT_EQ(ok("chat_waiting_remove", {{"messageId", user_id}}), false);

    // A later subscriber hears the last warm event at once.
    EXPECT_TRUE(ok("engine_warm_events", {{"onEvent", channel(11)}}).is_null());
    EXPECT_TRUE(client->wait_for(11, [](const auto& frames) { return !frames.empty(); }, 5s));
    // Warming again answers from the state already reached, and a system model id gets a third
    // answer, "system".
    EXPECT_EQ(ok("engine_warm", {{"modelId", model}}), "already_warm");
    EXPECT_EQ(ok("engine_warm", {{"modelId", "system-phi-silica"}}), "system");

    // The model is ready now: the held message is answered at once.
    auto at_once = ok("chat_send_waiting", send_waiting(new_thread(), "and now?", 12));
    ASSERT_TRUE(at_once.is_object()) << at_once;
    ASSERT_TRUE(client->wait_for_end(12, 300s)) << app->output();
    EXPECT_EQ(events(12).front()["userMessageId"], at_once["userMessageId"]);

    auto speed = ok("model_speed_label", {{"modelId", model}});
    EXPECT_TRUE(speed["tokensPerSecond"].is_number()) << speed;
    EXPECT_EQ(refused("download_space_check", {{"modelId", "no-such-model"}}),
              (json::Value{{"kind", "model_operation"},
                           {"reason", "no-such-model is not in the model catalogue or your search results"}}));
    EXPECT_EQ(refused("downloads_wait_for_wifi", {{"modelId", "no-such-model"}})["kind"], "model_operation");
    auto catalogue = ok("models_catalogue");
    ASSERT_TRUE(catalogue.is_array() && !catalogue.empty()) << catalogue;
    // The first row is taken as it comes, so the check does not depend on a particular catalogue
    // id.
    auto space = ok("download_space_check", {{"modelId", catalogue[0]["id"]}});
    EXPECT_EQ(space["modelId"], catalogue[0]["id"]);
    // The space asked for is strictly more than the size of the download itself.
    EXPECT_GT(space["neededBytes"].get<std::uint64_t>(), space["sizeBytes"].get<std::uint64_t>());
}

TEST_F(ModelLoad, AfterARestartAHeldMessageIsAnsweredToTheBackgroundPages) {
    start(engine_env());
    const std::string thread = new_thread();
    auto held = ok("chat_send_waiting", send_waiting(thread, "hello", 7));
    ASSERT_TRUE(held.is_object()) << held;
    // Stopping the app takes channel 7 with it, so the answer needs another listener after the
    // restart.
    stop();

    start(engine_env());
    // The whole record is compared, so the ids and the thread must survive the restart unchanged.
    EXPECT_EQ(ok("chat_waiting_list"), one(held));
    // Withdrawn: true once, then false, and the chat is empty again.
    const std::string other = new_thread();
    auto withdrawn = ok("chat_send_waiting", send_waiting(other, "never mind", 8));
    EXPECT_EQ(ok("chat_waiting_remove", {{"messageId", withdrawn["userMessageId"]}}), true);
    EXPECT_EQ(ok("chat_waiting_remove", {{"messageId", withdrawn["userMessageId"]}}), false);
    EXPECT_EQ(ok("chat_waiting_list"), one(held));

    // Opened before the model is put in place, otherwise the started event could be missed.
    EXPECT_TRUE(ok("chat_background_events", {{"onEvent", channel(20)}}).is_null());
    const std::string model = use_tiny_model();
    EXPECT_EQ(warm(model), "warmed") << app->output();
    ASSERT_TRUE(has_done(20)) << json::Value(events(20)).dump() << ok("chat_waiting_list") << app->output();
    auto heard = events(20);
    EXPECT_EQ(heard.front()["type"], "started");
    // The first answer belongs to the older message, so the withdrawn one was not sent ahead of
    // it.
    EXPECT_EQ(heard.front()["userMessageId"], held["userMessageId"]);
    EXPECT_TRUE(ok("chat_waiting_list").empty());
}

TEST_F(ModelLoad, WritesAreRefusedDuringStartUpAndBadArgumentsBeforeAnything) {
    TempDir gate;
    // This process is started by hand because it must be reached while start-up is still held at
    // the gate. Its 60,000 ms gate limit is longer than the 20 seconds allowed below for reaching
    // the gate.
    auto gated = std::make_unique<AppProcess>(
        home.path(), work.path(),
        std::map<std::string, std::string>{{"TOLVAR_GATE_AT", "startup::job::before_publish"},
                                           {"TOLVAR_GATE_DIR", gate.path().string()},
                                           {"TOLVAR_GATE_TIMEOUT_MS", "60000"}});
    auto early = gated->connect();
    ASSERT_TRUE(gate_entered(gate.path(), 20s)) << gated->output();
    const json::Value blocked{{"kind", "write_blocked"}, {"reason", "Tolvar is still starting"}};
    // The ids here exist nowhere, yet the reply is the start-up refusal: that check comes before
    // the arguments are looked up.
    EXPECT_EQ(early.call("chat_waiting_remove", {{"messageId", "any"}}).value, blocked);
    EXPECT_EQ(early.call("chat_send_waiting", send_waiting("any", "hello", 7)).value, blocked);
    open_gate(gate.path());
    gated->wait_until_started(early);
    gated->signal(SIGTERM);
    EXPECT_TRUE(gated->wait_exit(15s));
    // The gated process has to be gone before start() runs the app on the same folders.
    gated.reset();

    start();
    const std::string thread = new_thread();
    auto args = send_waiting(thread, "hello", 7);
    // An empty reason means that the exact wording is not compared, only that the text contains
    // "invalid args".
    struct Case {
        std::string command;
        json::Value args;
        std::string reason;
    };
    // Both helpers edit a copy, so args stays whole for the next case.
    auto without = [&](const char* key) {
        auto a = args;
        a.erase(key);
        return a;
    };
    auto with = [&](const char* key, json::Value v) {
        auto a = args;
        a[key] = std::move(v);
        return a;
    };
    for (const Case& c : {
             Case{"chat_send_waiting", without("attachmentIds"),
                  "invalid args `attachmentIds` for command `chat_send_waiting`: command chat_send_waiting missing "
                  "required key attachmentIds"},
             Case{"chat_send_waiting", with("onEvent", "7"),
                  "invalid args `onEvent` for command `chat_send_waiting`: invalid channel value `7`, expected a "
                  "string in the `__CHANNEL__:ID` format"},
             Case{"chat_send_waiting", with("text", 5), ""},
             Case{"chat_send_waiting", with("pageSources", one(json::Value{{"url", "u"}, {"title", "t"}})), ""},
             Case{"chat_send_waiting", with("params", {{"topK", 1.5}}), ""},
             Case{"chat_waiting_remove", json::Value::object(),
                  "invalid args `messageId` for command `chat_waiting_remove`: command chat_waiting_remove missing "
                  "required key messageId"},
             Case{"engine_warm", {{"modelId", 3}}, ""},
             Case{"chat_background_events", {{"onEvent", 4}}, ""},
             Case{"model_speed_label", json::Value::object(), ""},
         }) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto reply = refused(c.command, c.args);
        // Malformed arguments are refused with a plain string, while refused operations give an
        // object with a kind. The assertion also guards the string conversion below.
        ASSERT_TRUE(reply.is_string()) << reply;
        if (!c.reason.empty()) {
            EXPECT_EQ(reply, c.reason);
        }
        EXPECT_NE(reply.get<std::string>().find("invalid args"), std::string::npos) << reply;
    }
    EXPECT_TRUE(ok("chat_waiting_list").empty()) << "nothing was stored";
    // Here the argument is well formed and only the id is unknown, so the refusal is an object
    // again.
    EXPECT_EQ(refused("model_speed_label", {{"modelId", "nothing-like-it"}}),
              (json::Value{{"kind", "model_operation"}, {"reason", "that model is not installed or in the catalogue"}}));
}

}  // namespace
}  // namespace tolvar::testing
