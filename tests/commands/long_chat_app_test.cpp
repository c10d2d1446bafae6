// A chat past the model's window through the real app, on the engine program
// with the tiny model in a 4,096-token window (the engine's own tokenizer and
// its own refusal of a request past the window, the replies written in a
// script): a question that cannot fit is refused in words and leaves the
// chat answering, and "Summarise and continue" on a chat past its window
// writes its summary in requests that each fit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Words the tiny model's byte-level tokenizer spends about a token a letter on.
std::string pasted(std::size_t chars, std::string_view mark) {
    std::string out(mark);
    for (int i = 0; out.size() < chars; ++i) out += fmt::format(" tide{} rows east of the quay,", i % 97);
    return out;
}

class LongChat : public RunningApp {
protected:
    void start_scripted() {
        std::ofstream(script()).flush();
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
               {"TOLVAR_ENGINE_SCRIPT", script().string()}});
        model = use_tiny_model();
        ASSERT_FALSE(model.empty());
        auto settings = ok("models_settings_get", {{"id", model}});
        ASSERT_TRUE(settings.is_object()) << settings;
        settings["ctxSize"] = 4096;
        settings["threads"] = 1;
        ok("models_settings_set", {{"id", model}, {"settings", settings}});
    }

    // The reply's events, in order, once its channel ends.
    std::vector<json::Value> send(const std::string& thread, const std::string& text,
                                  const json::Value& params = {{"maxTokens", 40}}) {
        const std::uint32_t channel = next_channel++;
        auto ids = ok("chat_send", {{"threadId", thread},
                                    {"text", text},
                                    {"attachmentIds", json::Value::array()},
                                    {"params", params},
                                    {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
        EXPECT_TRUE(ids.is_object()) << ids;
        EXPECT_TRUE(client->wait_for_end(channel, 120s)) << app->output();
        std::vector<json::Value> events;
        for (const auto& frame : client->frames(channel))
            if (!frame.contains("end")) events.push_back(frame["message"]);
        return events;
    }

    // Every chat request the engine was given so far.
    std::vector<json::Value> engine_requests() {
        std::vector<json::Value> out;
        for (int n = 1, kept = kept_requests(); n <= kept; ++n) out.push_back(engine_request(n));
        return out;
    }

    json::Value usage(const std::string& thread) {
        return ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", json::Value::array()}});
    }

    std::string model;
    std::uint32_t next_channel = 1;
};

TEST_F(LongChat, AQuestionPastTheWindowIsRefusedInWordsAndTheNextQuestionsAreAnswered) {
    start_scripted();
    // More replies than the turns and their helpers can ask for.
    std::vector<std::string> replies;
    for (int i = 1; i <= 12; ++i) replies.push_back(fmt::format("Short answer {}.", i));
    then_replies(replies);
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());
    const std::string thread = ok("chat_thread_create")["id"];

    const std::string mark = "PASTED-LOG-7731";
    auto refused_turn = send(thread, pasted(6000, mark));
    ASSERT_FALSE(refused_turn.empty());
    EXPECT_EQ(refused_turn.back()["type"], "error") << refused_turn.back();
    EXPECT_EQ(refused_turn.back()["kind"], "message_too_long") << refused_turn.back();
    const auto after_refusal = usage(thread);
    EXPECT_LT(after_refusal["used"].get<std::int64_t>(), 1000)
        << "the meter counts no refused question: " << after_refusal;

    for (const std::string question : {"hello", "What time is high water?", "And tomorrow?"}) {
        auto turn = send(thread, question);
        ASSERT_FALSE(turn.empty()) << question;
        EXPECT_EQ(turn.back()["type"], "done") << question << " → " << turn.back() << "\n" << app->output();
    }
    // The refused question went to no request: not as a question, not to a summary.
    const auto requests = engine_requests();
    EXPECT_GE(requests.size(), 3u);
    for (const auto& body : requests) EXPECT_EQ(body.dump().find(mark), std::string::npos) << body.dump().substr(0, 300);
    EXPECT_LT(usage(thread)["used"].get<std::int64_t>(), usage(thread)["limit"].get<std::int64_t>());
}

// A question past the window is refused with its tokens: counted by the
// engine while it counts, and past the text the engine will count (its
// window times its longest token's 13 bytes) as more than the least it can
// hold, never below the window. Either way never fewer as it grows.
TEST_F(LongChat, ARefusedQuestionsCountIsNeverBelowTheWindowNorFallsAsItGrows) {
    start_scripted();
    std::vector<std::string> replies;
    for (int i = 1; i <= 12; ++i) replies.push_back(fmt::format("Short answer {}.", i));
    then_replies(replies);
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());
    constexpr std::size_t engine_counts = 4096 * 13;
    struct Row {
        std::size_t chars;
        bool counted;
    };
    unsigned before = 0;
    for (const Row row : {Row{4500, true}, Row{engine_counts + 8000, false}, Row{2 * engine_counts, false}}) {
        SCOPED_TRACE(row.chars);
        ASSERT_EQ(row.chars <= engine_counts, row.counted);
        const std::string thread = ok("chat_thread_create")["id"];
        const auto turn = send(thread, pasted(row.chars, "PASTED-GROWING"));
        ASSERT_FALSE(turn.empty());
        ASSERT_EQ(turn.back()["kind"], "message_too_long") << turn.back();
        const std::string said = turn.back().value("message", "");
        unsigned message = 0, room = 0;
        if (row.counted) {
            ASSERT_EQ(std::sscanf(said.c_str(), "%u:%u", &message, &room), 2) << said;
        } else {
            ASSERT_EQ(std::sscanf(said.c_str(), ">%u:%u", &message, &room), 2) << said;
        }
        // Counted, the engine's own count; past its counting, never below the window.
        EXPECT_GT(message, row.counted ? room : 4096U) << said;
        EXPECT_GE(message, before) << said;
        EXPECT_LT(room, 4096U) << said;
        before = message;
    }
}

// An answer length set at the window or past it, in the chat's settings or
// for one send, leaves every question its room: the answer keeps half the
// window, the meter and the engine's request say so, and "hello" is answered.
TEST_F(LongChat, AnAnswerLengthAtOrPastTheWindowStillLeavesTheQuestionItsRoom) {
    start_scripted();
    std::vector<std::string> replies;
    for (int i = 1; i <= 12; ++i) replies.push_back(fmt::format("Hello {}.", i));
    then_replies(replies);
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());
    for (const int asked : {2049, 4096, 8192}) {
        SCOPED_TRACE(asked);
        const std::string thread = ok("chat_thread_create")["id"];
        ok("chat_thread_update", {{"id", thread}, {"params", {{"maxTokens", asked}}}});
        EXPECT_EQ(usage(thread)["budget"], 4096 - 2048) << usage(thread);
        for (const auto& params : {json::Value::object(), json::Value{{"maxTokens", asked}}}) {
            const int before = kept_requests();
            auto turn = send(thread, "hello", params);
            ASSERT_FALSE(turn.empty());
            EXPECT_EQ(turn.back()["type"], "done") << turn.back() << "\n" << app->output();
            // The turn's own request, not a title's or a follow-up's.
            std::optional<json::Value> asked_engine;
            for (int n = before + 1; n <= kept_requests(); ++n)
                if (auto body = engine_request(n); body["messages"].back()["content"] == "hello") asked_engine = body;
            ASSERT_TRUE(asked_engine);
            EXPECT_EQ((*asked_engine)["max_tokens"], 2048) << asked_engine->dump().substr(0, 200);
        }
    }
    // At half the window the length is the chat's own.
    const std::string half = ok("chat_thread_create")["id"];
    ok("chat_thread_update", {{"id", half}, {"params", {{"maxTokens", 2048}}}});
    EXPECT_EQ(usage(half)["budget"], 4096 - 2048);
    const std::string short_one = ok("chat_thread_create")["id"];
    ok("chat_thread_update", {{"id", short_one}, {"params", {{"maxTokens", 1500}}}});
    EXPECT_EQ(usage(short_one)["budget"], 4096 - 1500);
}

TEST_F(LongChat, SummariseAndContinueOnATenQuestionChatPastItsWindowMakesASummary) {
    start_scripted();
    // Ten questions whose answers together pass the window.
    TempDir picks;
    std::string answers;
    for (int i = 1; i <= 10; ++i) answers += pasted(700, fmt::format("Answer {} says", i)) + "\n---answer---\n";
    write_file(picks.path() / "answers.txt", answers);
    const auto seed = fmt::format("chat seed {} 20 'Harbour log' --model local/{} --answer-file {}", shell_quote(data().string()),
                                  model, shell_quote((picks.path() / "answers.txt").string()));
    auto seeded = run_tool_past_lock(seed);
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    const std::string old = seeded.json["id"];
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());

    // The offer is shown for this chat: the meter reads past four fifths.
    const auto full = usage(old);
    ASSERT_GE(full["used"].get<double>(), 0.8 * full["budget"].get<double>()) << full;
    ASSERT_EQ(full["limit"], 4096) << full;
    ASSERT_EQ(full["budget"], 4096 - 1024) << full << ": the window less the answer's room";

    std::vector<std::string> parts;
    for (int i = 1; i <= 8; ++i) parts.push_back(fmt::format(R"({{"summary": "Summary number {}."}})", i));
    then_replies(parts);
    auto made = ok("chat_compact_continue", {{"threadId", old}, {"openingNote", ""}});
    ASSERT_TRUE(made.is_object()) << made << "\n" << app->output();
    const auto requests = engine_requests();
    ASSERT_GE(requests.size(), 2u) << "a chat past the window is summarised in parts";
    ASSERT_LE(requests.size(), 8u);
    const auto first = ok("chat_messages", {{"threadId", made["id"]}});
    ASSERT_EQ(first.size(), 1u) << first;
    EXPECT_EQ(first[0]["content"], fmt::format("Summary number {}.", requests.size()));
    // Each part after the first reads the summary of those before it, and
    // the last part ends with the newest answer.
    for (std::size_t n = 1; n < requests.size(); ++n) {
        const std::string user = requests[n]["messages"].back()["content"];
        EXPECT_TRUE(user.starts_with(fmt::format("Summary so far:\nSummary number {}.\n\n", n))) << user.substr(0, 80);
    }
    const std::string last = requests.back()["messages"].back()["content"];
    EXPECT_NE(last.find("Answer 10 says"), std::string::npos);
    EXPECT_NE(requests.front()["messages"].back()["content"].get<std::string>().find("Person: "), std::string::npos);
}

// A model that writes past the summary's limit, as the tiny one does: the
// engine ends its answer at the limit with the object still open, and the
// new chat starts from the summary as far as it was written.
TEST_F(LongChat, ASummaryCutAtItsLimitIsKeptAsFarAsItWasWritten) {
    start_scripted();
    TempDir picks;
    std::string answers;
    for (int i = 1; i <= 3; ++i) answers += fmt::format("Answer {} says the tide turns at noon.", i) + "\n---answer---\n";
    write_file(picks.path() / "answers.txt", answers);
    const auto seed = fmt::format("chat seed {} 6 'Harbour log' --model local/{} --answer-file {}", shell_quote(data().string()),
                                  model, shell_quote((picks.path() / "answers.txt").string()));
    auto seeded = run_tool_past_lock(seed);
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    const std::string old = seeded.json["id"];
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());

    // Three characters a piece and a piece a token: 2,400 characters pass the 400 tokens.
    std::string rambling = R"({"summary": "The person asked about the harbour.)";
    for (int i = 0; rambling.size() < 2400; ++i) rambling += fmt::format(" Then tide {} was read aloud.", i);
    then_replies({rambling + R"("})"});
    auto made = ok("chat_compact_continue", {{"threadId", old}, {"openingNote", ""}});
    ASSERT_TRUE(made.is_object()) << made << "\n" << app->output();
    const auto requests = engine_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["max_tokens"], 400);
    const auto first = ok("chat_messages", {{"threadId", made["id"]}});
    ASSERT_EQ(first.size(), 1u) << first;
    const std::string kept = first[0]["content"];
    EXPECT_TRUE(kept.starts_with("The person asked about the harbour. Then tide 0 was read aloud.")) << kept;
    EXPECT_TRUE(kept.ends_with("\u2026")) << kept;
    EXPECT_LT(kept.size(), 1200u + 3) << "no more than the 400 pieces the limit let through";
    EXPECT_EQ(kept.find("\""), std::string::npos) << kept;
}

// The tiny model's own sampled summary, which it writes past the limit
// inside its object: the new chat is made from it all the same.
TEST_F(LongChat, TheTinyModelsOwnSummaryMakesTheNewChat) {
    start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}});
    model = use_tiny_model();
    ASSERT_FALSE(model.empty());
    const auto seed = fmt::format("chat seed {} 10 'Harbour log' --model local/{}", shell_quote(data().string()), model);
    auto seeded = run_tool_past_lock(seed);
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());
    auto made = ok("chat_compact_continue", {{"threadId", seeded.json["id"]}, {"openingNote", ""}});
    ASSERT_TRUE(made.is_object()) << made << "\n" << app->output();
    const auto first = ok("chat_messages", {{"threadId", made["id"]}});
    ASSERT_EQ(first.size(), 1u) << first;
    EXPECT_FALSE(first[0]["content"].get<std::string>().empty());
}

}  // namespace
}  // namespace tolvar::testing
