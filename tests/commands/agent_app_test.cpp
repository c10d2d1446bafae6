// Agent tasks through the real app over an encrypted store: the engine
// program answers from a written script, the tiny model counts as having
// passed the tool test, and the events on the task's channel and the request
// bodies the engine kept show the plan, the rounds, the stop and the
// hand-off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "support/fake_hub.h"
#include "inference/verification.h"
#include "settings/store.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a tool call the way the scripted model puts it in its answer text, so the app has to find
// and parse it there.
std::string call_block(std::string_view name, const json::Value& arguments) {
    return fmt::format("<tool_call>{}</tool_call>", json::dump(json::Value{{"name", name}, {"arguments", arguments}}));
}
const std::string clock_call = call_block("current_time", json::Value::object());

// A body without a tools member gives an empty list, which is how a round without tools is
// recognised.
std::vector<std::string> tool_names(const json::Value& body) {
    std::vector<std::string> out;
    if (body.contains("tools"))
        for (const auto& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
    return out;
}

// Each test scripts the engine's replies in order, starts a task on a fresh channel, and checks
// the events of that channel against the request bodies. The replies are used up one per round, so
// a round more or less shifts everything after it.
class AgentTasks : public RunningApp {
protected:
    void SetUp() override {
        RunningApp::SetUp();
        // The fake's address reaches the app's environment only if it is up first.
        shared_fake_hub();
        // The app is expected to name a local model by the first 12 characters of its file hash.
        // The id is needed before the app runs, because it goes into the environment below;
        // use_tiny_model() later confirms it.
        auto digest = inference::engine::hash_file(tiny_chat_model());
        ASSERT_TRUE(digest);
        model = "local-" + digest->substr(0, 12);
        // Creates the script as an empty file, so its path is there when the app starts; the tests
        // fill it later.
        std::ofstream(script()).flush();
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
               {"TOLVAR_ENGINE_SCRIPT", script().string()},
               {"TOLVAR_TEST_TOOL_MARKS", model},
               {"TOLVAR_TOOL_APPROVAL_MS", "20000"},
               {"TOLVAR_TEST_PAGE_HOSTS", "pages.example.com"}});
        ASSERT_EQ(use_tiny_model(), model);
        // Any extra model call would take a scripted reply and shift the numbers given to
        // engine_request(), so follow-ups are turned off here, and titles and memory below.
        ok("settings_set", {{"patch", {{"chatFollowUps", false}}}});
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(settings::SettingsStore(*conn).set_privacy({.memory_in_chats = false, .auto_titles = false}));
    }

    std::string new_chat(std::optional<std::string> assistant = std::nullopt) {
        // Without an assistant the member is left out altogether, not sent as null.
        json::Value args = json::Value::object();
        if (assistant) args["assistantId"] = *assistant;
        return ok("chat_thread_create", args).value("id", std::string());
    }

    // A saved assistant's id.
    std::string save(const std::string& name, const std::vector<std::string>& tools, const std::string& prompt) {
        return ok("assistants_save", {{"assistant",
                                       {{"name", name},
                                        {"emoji", "🙂"},
                                        {"systemPrompt", prompt},
                                        {"memory", false},
                                        {"toolsAllowed", tools}}}})
            .value("id", std::string());
    }

    json::Value task_args(const std::string& thread, const std::string& text, std::uint32_t ch) {
        // attachmentIds is sent even when there are none, because the command fails without it; a
        // test below erases it to show that.
        return {{"threadId", thread}, {"text", text}, {"attachmentIds", json::Value::array()}, {"onEvent", channel(ch)}};
    }

    // The task's channel; its answer's id in `reply`.
    std::uint32_t start_task(const std::string& thread, const std::string& text, std::string* reply = nullptr,
                             std::optional<std::string> replaces = std::nullopt) {
        // Each task takes a new channel number, so late events of one task cannot mix with those
        // of the next.
        const std::uint32_t ch = next_channel++;
        auto args = task_args(thread, text, ch);
        if (replaces) args["replaces"] = *replaces;
        auto ids = ok("agent_start", args);
        // The id is known as soon as the task has started, so a test can stop the answer while it
        // is still being written.
        if (reply) *reply = ids.value("messageId", "");
        return ch;
    }

    // The channel's chat events, in order, once it ended.
    std::vector<json::Value> ended(std::uint32_t ch) {
        // Waits for the channel to end before reading it, so the list is complete. Frames without
        // a message are skipped.
        EXPECT_TRUE(client->wait_for_end(ch, 60s)) << app->output();
        std::vector<json::Value> out;
        for (const auto& f : client->frames(ch))
            if (f.contains("message")) out.push_back(f["message"]);
        return out;
    }

    // The events of the agent and tool kinds, in order, as short words.
    static std::vector<std::string> agent_words(const std::vector<json::Value>& events) {
        // Types not named here, such as pieces of text, are dropped, so the exact lists in the
        // tests do not depend on how an answer was cut up. For example, step 3 with limit 8
        // becomes "step 3/8".
        std::vector<std::string> out;
        for (const auto& e : events) {
            const std::string type = e.value("type", "");
            if (type == "agentStep")
                out.push_back(fmt::format("step {}/{}", e["step"].get<int>(), e["limit"].get<int>()));
            else if (type == "agentEnded")
                out.push_back("ended " + e["reason"].get<std::string>());
            else if (type == "agentHandoff")
                out.push_back("handoff " + e["name"].get<std::string>());
            else if (type == "agentPlan")
                out.push_back(fmt::format("plan {}", e["steps"].size()));
            else if (type == "toolEnded")
                out.push_back("tool " + e["status"].get<std::string>());
            else if (type == "toolApproval")
                out.push_back("ask " + e["request"]["tool"].get<std::string>());
            else if (type == "done" || type == "error")
                out.push_back(type);
        }
        return out;
    }

    // The k-th event of a type (from 0), waited for.
    json::Value nth(std::uint32_t ch, std::string_view type, std::size_t k = 0) {
        // seen goes up only on a frame of the wanted type, because the type is tested first; with
        // k = 1 the first match is passed over and the second returned.
        auto find = [&](const std::vector<json::Value>& frames) -> const json::Value* {
            std::size_t seen = 0;
            for (const auto& f : frames)
                if (f.contains("message") && f["message"].value("type", "") == type && seen++ == k) return &f["message"];
            return nullptr;
        };
        EXPECT_TRUE(client->wait_for(ch, [&](const auto& frames) { return find(frames) != nullptr; }, 30s))
            << type << "\n" << app->output();
        const auto* e = find(client->frames(ch));
        // On a timeout the caller still gets an object with an empty request, since the tests
        // index into that member right away.
        return e ? *e : json::Value{{"request", json::Value::object()}};
    }

    // Returns the first column of the rows, joined by "|", with NULL written out. No rows give an
    // empty string, so a query expected to find one id must really match one row.
    std::string sql(const std::string& query) {
        auto conn = open_store();
        EXPECT_TRUE(conn);
        std::string out;
        auto st = conn->prepare(query);
        EXPECT_TRUE(st);
        while (st && st->step().value_or(false)) {
            if (!out.empty()) out += "|";
            out += st->optional_text(0).value_or("NULL");
        }
        return out;
    }

    std::string model;
    // Engine requests made by earlier tasks of the test. After adding a task's rounds,
    // engine_request(n + 1) is the first round of the next one.
    int n = 0;
    std::uint32_t next_channel = 1;
};

// The four blocks share one chat and build on each other: the third replaces the question asked in
// the first, and the last works on the two messages the third leaves.
TEST_F(AgentTasks, APlanEightRoundsAStopAndTheRefusals) {
    // Two tools keep eight rounds inside the tiny model's window.
    const std::string chat = new_chat(save("Timekeeper", {"current_time", "task_note_add"}, ""));
    std::string first_question;
    {
        SCOPED_TRACE("the plan, then a model that keeps calling: eight steps, then a round without tools");
        // The first reply holds both the plan and a call, so planning takes no round of its own.
        // With the seven calls added below there are eight, exactly the limit.
        std::vector<std::string> replies{"Plan:\n1. Look at the clock\n2. Say the time\n" + clock_call};
        for (int i = 0; i < 7; ++i) replies.push_back(clock_call);
        // The ninth reply answers the closing round, in which no tools are offered.
        replies.push_back("It is late.");
        then_replies(replies);
        auto ch = start_task(chat, "tell me the time");
        const auto events = ended(ch);
        // Eight rounds with a call and one closing round make nine requests.
        n += 9;
        std::vector<std::string> expected{"plan 2"};
        for (int i = 1; i <= 8; ++i) {
            expected.push_back(fmt::format("step {}/8", i));
            expected.push_back("tool succeeded");
        }
        // Reaching the limit is no error: the task is marked as ended and the answer is still
        // finished with done.
        expected.push_back("ended step_limit");
        expected.push_back("done");
        EXPECT_EQ(agent_words(events), expected);
        for (const auto& e : events)
            if (e["type"] == "agentPlan") {
                // The numbers of the written plan are removed, so the steps hold plain text.
                EXPECT_EQ(e["steps"], json::Value::array({"Look at the clock", "Say the time"}));
            }
        const auto body = engine_request(1);
        // hand_off is offered although the assistant allows just the other two tools; agent mode
        // adds it.
        EXPECT_EQ(tool_names(body), (std::vector<std::string>{"current_time", "task_note_add", "hand_off"}));
        const std::string system = body["messages"][0].value("content", "");
        EXPECT_NE(system.find("Tool results arrive inside <tool_output> tags."), std::string::npos) << system;
        EXPECT_NE(system.find("Agent mode is on for this task. Start by writing a short plan"), std::string::npos)
            << system;
        // The general rule about tool results has to come before the agent text in the system
        // message.
        EXPECT_LT(system.find("Tool results arrive"), system.find("Agent mode is on"));
        // Round 8 is the last that may call a tool and still offers them; round 9 must offer none,
        // or the model could go on calling.
        EXPECT_FALSE(tool_names(engine_request(8)).empty());
        EXPECT_TRUE(tool_names(engine_request(9)).empty()) << engine_request(9);
        // Read while the chat has a single question, so the query gives one id. The third block
        // needs it.
        first_question = sql("SELECT id FROM message WHERE thread_id = '" + chat + "' AND role = 'user'");
    }
    {
        SCOPED_TRACE("a stop while the third round's change waits for the person");
        // current_time runs without asking, while task_note_add changes something and waits for
        // the person, so the third round is held open.
        then_replies({"Plan:\n1. Note it\n" + clock_call, clock_call,
                      call_block("task_note_add", {{"task", "Bank"}, {"text", "call the bank"}})});
        std::string reply;
        auto ch = start_task(chat, "note the bank call", &reply);
        // Waits until the question is really open. A stop sent earlier could end the task in
        // another round and give other words.
        EXPECT_EQ(nth(ch, "toolApproval")["request"]["tool"], "task_note_add");
        // The stop settles the open question as denied, so the task does not wait for an answer
        // that will not come, and it ends with done and not with error.
        EXPECT_TRUE(ok("agent_stop", {{"messageId", reply}}).is_null());
        const auto words = agent_words(ended(ch));
        n += 3;
        EXPECT_EQ(words, (std::vector<std::string>{"plan 1", "step 1/8", "tool succeeded", "step 2/8", "tool succeeded",
                                                   "step 3/8", "ask task_note_add", "tool denied", "ended stopped",
                                                   "done"}));
        EXPECT_TRUE(ok("agent_stop", {{"messageId", reply}}).is_null()) << "a finished answer's stop changes nothing";
    }
    {
        SCOPED_TRACE("a task that replaces the chat's first question becomes the new first message");
        then_replies({"Plan:\n1. Nothing to do\nDone."});
        // The id given last names the question to be replaced, here the one at the very start of
        // the chat.
        auto ch = start_task(chat, "tell me the time, shortly", nullptr, first_question);
        EXPECT_EQ(agent_words(ended(ch)), (std::vector<std::string>{"plan 1", "ended finished", "done"}));
        n += 1;
        // The old question is deleted, not kept beside the new one, and the new one takes its
        // place as the message without a parent.
        EXPECT_EQ(sql("SELECT count(*) FROM message WHERE id = '" + first_question + "'"), "0");
        EXPECT_EQ(sql("SELECT content FROM message WHERE thread_id = '" + chat + "' AND parent_id IS NULL"),
                  "tell me the time, shortly");
        // Before this task the chat held two questions and two answers. Two messages now remain,
        // so everything below the replaced question went with it.
        EXPECT_EQ(sql("SELECT count(*) FROM message WHERE thread_id = '" + chat + "'"), "2");
    }
    {
        SCOPED_TRACE("replacing an answer, or on a server's model: refused, nothing stored");
        // The chat has one answer left at this point, so this is a single id and no joined list.
        const auto answer = sql("SELECT id FROM message WHERE thread_id = '" + chat + "' AND role = 'assistant'");
        auto args = task_args(chat, "again", next_channel++);
        args["replaces"] = answer;
        // The id belongs to this chat but to an answer, and only a question may be replaced.
        const auto refusal = refused("agent_start", args);
        EXPECT_EQ(refusal["kind"], "invalid_chat_operation") << refusal;
        EXPECT_EQ(refusal["reason"], "only a question of this chat can be replaced");

        // Noted before the refused start, so the test can tell whether the chat still points at
        // the same message afterwards.
        const auto leaf = sql("SELECT active_leaf_id FROM thread WHERE id = '" + chat + "'");
        const auto question = sql("SELECT id FROM message WHERE thread_id = '" + chat + "' AND role = 'user'");
        // Three spaces count as no content. The request also names a real question to replace, and
        // that question must survive the refusal.
        auto empty = task_args(chat, "   ", next_channel++);
        empty["replaces"] = question;
        EXPECT_EQ(refused("agent_start", empty)["kind"], "empty_content");
        EXPECT_EQ(sql("SELECT active_leaf_id FROM thread WHERE id = '" + chat + "'"), leaf) << "the leaf is put back";
        EXPECT_EQ(sql("SELECT count(*) FROM message WHERE id = '" + question + "'"), "1");
        // Leaves out a required member; only the failure is checked, not its kind.
        auto no_files = task_args(chat, "again", next_channel++);
        no_files.erase("attachmentIds");
        EXPECT_FALSE(call("agent_start", no_files).ok);

        const std::string server_chat = new_chat();
        {
            auto conn = open_store();
            ASSERT_TRUE(conn);
            // Written straight into the store, so the chat points at a server's model without any
            // such server being set up. The connection closes with this block, before the app is
            // asked.
            ASSERT_TRUE(conn->execute("UPDATE thread SET model_ref = 'cloud:abc/big' WHERE id = ?1", server_chat));
        }
        const auto cloud = refused("agent_start", task_args(server_chat, "do it", next_channel++));
        EXPECT_EQ(cloud["kind"], "tool_refused") << cloud;
        EXPECT_EQ(cloud["code"], "not_local_model");
        EXPECT_EQ(cloud["detail"], "Agent mode runs only on a model on this device.");
        // The refusal comes before the question is saved, so the chat stays empty.
        EXPECT_EQ(sql("SELECT count(*) FROM message WHERE thread_id = '" + server_chat + "'"), "0");
        EXPECT_EQ(sql("SELECT count(*) FROM message WHERE thread_id = '" + chat + "'"), "2");
    }
}

// Covers the whole path of a hand-off: calls that cannot be carried out, a denial, a grant for one
// time, and the helper's round. Each call that can be carried out is asked anew, whatever was
// decided before.
TEST_F(AgentTasks, AHandOffIsAskedEveryTimeAndLimitsTheRestToTheCeiling) {
    // The repeated current_time and the folder_read that the planner lacks are there to be
    // filtered: the helper's round must offer current_time once and nothing else.
    save("Clock helper", {"current_time", "folder_read", "current_time"}, "Answer in one line.");
    // An assistant without tools is a case of its own: it is found by name, but there is nothing
    // it could use for the step.
    save("Empty helper", {}, "");
    // The run in charge has no folder tools, so the handed step gets none either.
    const std::string chat = new_chat(save("Planner", {"current_time", "task_note_add"}, "Plan well."));
    // The first round makes four calls. One names no assistant, one an unknown name and one a
    // helper without tools; these fail without a question. The fourth has no task but can still be
    // asked. The second round's name differs in case and has spaces around it, and must still be
    // matched.
    then_replies({"Plan:\n1. Hand the clock over\n" + call_block("hand_off", {{"task", "x"}}) +
                      call_block("hand_off", {{"assistant", "Nobody"}, {"task", "x"}}) +
                      call_block("hand_off", {{"assistant", "empty HELPER"}, {"task", "x"}}) +
                      call_block("hand_off", {{"assistant", "Clock helper"}}),
                  call_block("hand_off", {{"assistant", " clock HELPER "}, {"task", "Tell the time"}}),
                  "It is noon."});
    auto ch = start_task(chat, "what time is it, ask the clock helper");
    // This is the first question of the task although it belongs to the fourth call, since the
    // three before it raised none.
    const auto denied = nth(ch, "toolApproval")["request"];
    // Without a task the summary ends after the name; the next question shows the task after a
    // colon.
    EXPECT_EQ(denied["summary"], "Hand this step to Clock helper");
    EXPECT_TRUE(ok("tools_decide", {{"actionId", denied["actionId"]}, {"decision", "deny"}}).is_null());
    // Index 1 is the second question. The same helper is asked about again, so the earlier denial
    // did not settle later calls.
    const auto asked = nth(ch, "toolApproval", 1)["request"];
    EXPECT_EQ(asked["tool"], "hand_off");
    EXPECT_EQ(asked["effect"], "write");
    EXPECT_EQ(asked["summary"], "Hand this step to Clock helper: Tell the time");
    EXPECT_EQ(asked["allowInConversation"], false);
    // A grant for the whole chat is refused for this tool. The refusal must leave the question
    // open, because the same action id is allowed once just below.
    const auto once_more = call("tools_decide", {{"actionId", asked["actionId"]}, {"decision", "allow_in_conversation"}});
    EXPECT_FALSE(once_more.ok);
    EXPECT_EQ(once_more.value["code"], "every_call_needs_approval") << once_more.value;
    EXPECT_TRUE(ok("tools_decide", {{"actionId", asked["actionId"]}, {"decision", "allow_once"}}).is_null());
    // There is no step 3/8: the helper answers without calling a tool, and only rounds with a call
    // count as steps. The three unusable calls leave no word either.
    EXPECT_EQ(agent_words(ended(ch)), (std::vector<std::string>{"plan 1", "step 1/8", "ask hand_off", "tool denied",
                                                                "step 2/8", "ask hand_off",
                                                                "tool succeeded", "handoff Clock helper",
                                                                "ended finished", "done"}));

    // The second request carries the results of the first round, so the model can react to them.
    const auto second = engine_request(2)["messages"];
    ASSERT_GE(second.size(), 4u);
    const auto answers = [&] {
        std::vector<std::string> out;
        for (const auto& m : second)
            if (m["role"] == "tool") out.push_back(m.value("content", ""));
        return out;
    }();
    // One result for each call, in the order of the calls. The denial is worded as the person's
    // decision and tells the model not to try again, unlike the three errors.
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "The tool hand_off could not be used: the argument assistant is missing",
                           "The tool hand_off could not be used: There is no assistant named Nobody on this device, so "
                           "the step was not handed over.",
                           "The tool hand_off could not be used: Empty helper has no tool on that this run may use, so "
                           "the step was not handed over.",
                           "You did not allow handing this step to Clock helper. Do not try it again in this answer."}));
    const auto third = engine_request(3);
    // The helper gets only what both it and the planner may use. hand_off is missing as well, so
    // the step cannot be handed on further.
    EXPECT_EQ(tool_names(third), (std::vector<std::string>{"current_time"}));
    const std::string system = third["messages"][0].value("content", "");
    // The helper's own prompt now closes the system message, in place of the planner's "Plan
    // well.".
    EXPECT_TRUE(system.ends_with("\n\nAnswer in one line.")) << system;
    // The last message of the helper's round is the result of the hand-off itself, which tells the
    // model that other instructions now apply.
    const std::string handed = third["messages"].back().value("content", "");
    EXPECT_NE(handed.find("Handed to Clock helper. The step runs with that assistant's instructions"), std::string::npos)
        << handed;
    auto log = ok("tools_action_log_list", {{"threadId", chat}});
    // Only the two calls that reached the person are logged, newest first, so index 0 is the
    // allowed one and index 1 the denied one.
    ASSERT_EQ(log.size(), 2u) << log;
    EXPECT_EQ(log[1]["status"], "denied");
    EXPECT_EQ(log[0]["status"], "succeeded");
    EXPECT_EQ(log[0]["approvedBy"], "person");
    EXPECT_EQ(log[0]["resultSummary"], "Handed to Clock helper");
}

TEST_F(AgentTasks, TheWebToolsAreAskedSentMaskedAndTheirTextsReachTheNextRounds) {
    // The TLS fake is the search service and the page's host.
    FakeHub& hub = shared_fake_hub();
    // The hub is shared between tests, so its host list and its handler are both set here and not
    // taken as found.
    hub.set_untrusted_hosts({});
    hub.set_handler([](const HubRequest& r) {
        HubReply reply;
        reply.headers = {{"content-type", "text/html"}};
        // The host of the request alone picks the page, so the search and the page fetch are told
        // apart without looking at paths.
        const std::string name = r.host == "html.duckduckgo.com" ? "results-a.html" : "page.html";
        std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/web_search/" + name, std::ios::binary);
        reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return reply;
    });
    // The assistant allows both web tools from the start, so whether they are offered depends on
    // the setting alone.
    const std::string chat = new_chat(save("Reader", {"web_search", "fetch_page", "current_time"}, ""));
    {
        SCOPED_TRACE("web search off: the web tools are not offered");
        then_replies({"Nothing to look up."});
        ended(start_task(chat, "what time is it?"));
        // This task has a single round. Counting it first makes n the number of its request, and
        // the rounds of the next task start at n + 1.
        const auto names = tool_names(engine_request(++n));
        EXPECT_NE(std::ranges::find(names, "current_time"), names.end());
        EXPECT_EQ(std::ranges::find(names, "web_search"), names.end());
        EXPECT_EQ(std::ranges::find(names, "fetch_page"), names.end());
    }
    // Changed between two tasks of the same chat, so the setting has to be read anew for each
    // task.
    ok("settings_set", {{"patch", {{"webSearch", true}}}});
    // Far above the task channels, which count up from 1, so the two cannot collide.
    const std::uint32_t questions = 100;
    // Network questions arrive on a channel of their own, apart from the tool questions on the
    // task's channel. It must be open before the task starts, or the first question would have
    // nowhere to go.
    EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(questions)}}).is_null());
    // Forgets earlier traffic, so that the two requests counted at the end are those of this task.
    hub.clear_requests();
    then_replies({"Plan:\n1. Search\n2. Read the page\n" +
                      call_block("web_search", {{"query", "Call John Smith about tide times"}}),
                  call_block("fetch_page", {{"url", "https://pages.example.com/tides"}}), "High water at 06:10."});
    auto ch = start_task(chat, "when is high water?");
    // Counts the tools already handled and so is the index of the next question on both channels.
    std::size_t answered = 0;
    // Each tool is confirmed twice, in this order: the tool call on the task's channel, then the
    // connection on the channel for network questions. Leaving out either answer would keep the
    // task waiting.
    for (const std::string tool : {"web_search", "fetch_page"}) {
        SCOPED_TRACE(tool);
        auto asked = nth(ch, "toolApproval", answered)["request"];
        EXPECT_EQ(asked["tool"], tool);
        EXPECT_EQ(asked["allowInConversation"], false);
        EXPECT_TRUE(ok("tools_decide", {{"actionId", asked["actionId"]}, {"decision", "allow_once"}}).is_null());
        // More frames than answered means that a new question has come; for the second tool it
        // waits for two frames and reads index 1.
        ASSERT_TRUE(client->wait_for(questions, [&](const auto& f) { return f.size() > answered; }, 30s))
            << app->output();
        const json::Value q = client->frames(questions).at(answered++)["message"];
        EXPECT_TRUE(ok("network_consent_answer", {{"requestId", q["requestId"]}, {"decision", "allow_once"}}).is_null());
    }
    const auto events = ended(ch);
    EXPECT_EQ(agent_words(events), (std::vector<std::string>{"plan 2", "step 1/8", "ask web_search", "tool succeeded",
                                                             "step 2/8", "ask fetch_page", "tool succeeded",
                                                             "ended finished", "done"}))
        << json::dump(json::Value(events));
    // The search left with the name masked, and the ledger holds both requests.
    ASSERT_EQ(hub.requests().size(), 2u);
    // The capitalised words "Call John Smith" are masked together as [name]. In the form body the
    // brackets become %5B and %5D and the spaces become plus signs.
    EXPECT_EQ(hub.requests()[0].body, "q=%5Bname%5D+about+tide+times");
    EXPECT_EQ(hub.requests()[1].host, "pages.example.com");
    // In SQL, joining text with NULL gives NULL, so coalesce keeps a row readable when it has no
    // detail or no confirmed text.
    const std::string ledger = sql("SELECT purpose || ' ' || coalesce(detail, '') || ' ' || coalesce(confirmed_text, '') "
                                   "FROM network_event ORDER BY at_ms");
    EXPECT_NE(ledger.find("web_search"), std::string::npos) << ledger;
    EXPECT_NE(ledger.find("page_fetch"), std::string::npos) << ledger;
    // The masked name must not reach the ledger either, neither in the detail nor in the text the
    // person confirmed.
    EXPECT_EQ(ledger.find("John"), std::string::npos) << ledger;
    // Each next round's request carries the tool's text.
    const std::string second = json::dump(engine_request(n + 2));
    // n is 1 here, so n + 2 is the second round of this task, the first that can know the search
    // results.
    EXPECT_NE(second.find("Tide times for the north coast"), std::string::npos) << second;
    const std::string third = json::dump(engine_request(n + 3));
    // The third round holds the fetched page as text, with the emphasis around the time written as
    // asterisks.
    EXPECT_NE(third.find("High water at **06:10**, low water at 12:25."), std::string::npos) << third;
}

}  // namespace
}  // namespace tolvar::testing
