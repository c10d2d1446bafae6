// Inputs that cannot fit the model's window, of every kind a person sends
// (pasted text in several scripts, attached text files, the same input again
// and again, several inputs that fit alone and not together), through the
// real app on the engine program with the tiny model in a 4,096-token window
// (its own tokenizer and refusal, the replies written in a script). Each is
// refused in words; the chat then answers its next questions, no later
// request carries the refused input, the meter does not count it, and a
// summary of the chat either is made or says in words what to do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>

#include "fixture.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `unit` repeated after `mark` until the text holds `chars` code points' worth of units.
std::string repeated(std::string_view mark, std::string_view unit, std::size_t units) {
    std::string out(mark);
    out += ' ';
    for (std::size_t i = 0; i < units; ++i) out += unit;
    return out;
}

class RefusedInputs : public RunningApp {
protected:
    void SetUp() override {
        RunningApp::SetUp();
        std::ofstream(script()).flush();
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
               {"TOLVAR_ENGINE_SCRIPT", script().string()}});
        model = use_tiny_model();
        ASSERT_FALSE(model.empty());
        auto settings = ok("models_settings_get", {{"id", model}});
        settings["ctxSize"] = 4096;
        settings["threads"] = 1;
        ok("models_settings_set", {{"id", model}, {"settings", settings}});
        // Replies that read as an answer and as a summary alike, more than any row asks.
        then_replies(std::vector<std::string>(600, R"({"summary": "Short answer."})"));
        ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());
    }

    std::string attach(const std::string& thread, const std::string& name, const std::string& bytes) {
        write_file(work.path() / name, bytes);
        auto stored = ok("chat_attach", {{"threadId", thread}, {"path", (work.path() / name).string()}});
        return stored.value("id", std::string());
    }

    struct Turn {
        json::Value ids;
        json::Value last;
    };

    Turn send(const std::string& thread, const std::string& text, const std::vector<std::string>& files = {}) {
        const std::uint32_t ch = next_channel++;
        json::Value attached = json::Value::array();
        for (const auto& f : files) attached.push_back(f);
        auto ids = ok("chat_send", {{"threadId", thread},
                                    {"text", text},
                                    {"attachmentIds", attached},
                                    {"params", {{"maxTokens", 40}}},
                                    {"onEvent", channel(ch)}});
        return {ids, wait_last(ch)};
    }

    json::Value wait_last(std::uint32_t ch) {
        EXPECT_TRUE(client->wait_for_end(ch, 120s)) << app->output();
        const auto& frames = client->frames(ch);
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->contains("message")) return (*it)["message"];
        return {};
    }

    // The script replaced so the next reply writes `before` and then holds
    // until `gate` exists, short answers after it; the requests so far.
    int hold_next_reply(std::string_view before, const fs::path& gate) {
        const int earlier = kept_requests();
        std::ofstream(script(), std::ios::trunc).flush();
        std::vector<std::string> replies(earlier, "unused");
        replies.push_back(fmt::format("{}---hold {}---\nlate words", before, gate.string()));
        for (int i = 0; i < 40; ++i) replies.push_back(R"({"summary": "Short answer."})");
        then_replies(replies);
        return earlier;
    }

    // Until the engine has kept `n` requests, for up to 30 s.
    void wait_for_requests(int n) const {
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             kept_requests() < n && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
    }

    json::Value usage(const std::string& thread, const std::string& draft = "",
                      const std::vector<std::string>& files = {}) {
        json::Value attached = json::Value::array();
        for (const auto& f : files) attached.push_back(f);
        return ok("chat_context_usage", {{"threadId", thread}, {"draft", draft}, {"attachmentIds", attached}});
    }

    std::string model;
    std::uint32_t next_channel = 1;
};

// A sentence for a person: no engine text, no JSON, no "not ready".
void expect_worded(const json::Value& event, const std::string& what) {
    const std::string text = event.dump();
    for (const char* raw : {"HTTP 4", "HTTP 5", "exceed_context", "{\\\"error", "not ready", "prompt tokens"})
        EXPECT_EQ(text.find(raw), std::string::npos) << what << ": " << raw << " in " << text;
}

struct Row {
    const char* what;
    std::string mark;
    std::string pasted;             // the question's text
    std::vector<std::string> files; // attached text files, one each
    int times;                      // how often the same question is sent
    bool refused = true;            // false: a file past the window is cut to fit, and answered
};

TEST_F(RefusedInputs, EveryKindOfInputPastTheWindowIsRefusedInWordsAndNeverCountedOrSentAgain) {
    const std::string arabic = "\xd8\xa7\xd9\x84\xd9\x85\xd8\xaf ";     // "المد " : 5 chars, 9 bytes
    const std::string emoji = "\xf0\x9f\x8c\x8a";                       // one wave, 4 bytes
    const std::string hebrew = "\xd7\x92\xd7\x90\xd7\x95\xd7\x94 ";     // "גאוה "
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // man ZWJ woman ZWJ girl
    const std::string combining = "e\xcc\x81o\xcc\x88\xcc\x81 ";  // e + acute, o + diaeresis + acute
    const std::string thai = "\xe0\xb8\x99\xe0\xb9\x89\xe0\xb8\xb3\xe0\xb8\x82\xe0\xb8\xb6\xe0\xb9\x89\xe0\xb8\x99 ";  // "น้ำขึ้น "
    const std::string chinese = "\xe6\xbd\xae\xe6\xb1\x90\xe8\xa1\xa8 ";  // "潮汐表 "
    const std::vector<Row> rows = {
        {"pasted text once", "MARK-PASTE-1", repeated("MARK-PASTE-1", " tide rows east of the quay,", 220), {}, 1},
        {"pasted text twice", "MARK-PASTE-2", repeated("MARK-PASTE-2", " tide rows east of the quay,", 220), {}, 2},
        {"pasted text four times", "MARK-PASTE-4", repeated("MARK-PASTE-4", " tide rows east of the quay,", 220), {}, 4},
        {"pasted text nine times", "MARK-PASTE-9", repeated("MARK-PASTE-9", " tide rows east of the quay,", 220), {}, 9},
        // Fewer characters than the window's tokens, more bytes.
        {"Arabic under the window in characters", "MARK-ARABIC", repeated("MARK-ARABIC", arabic, 560), {}, 1},
        {"Hebrew under the window in characters", "MARK-HEBREW", repeated("MARK-HEBREW", hebrew, 560), {}, 1},
        {"emoji under the window in characters", "MARK-EMOJI", repeated("MARK-EMOJI", emoji, 1400), {}, 1},
        // One letter a person sees, several code points and many bytes each.
        {"joined family emoji under the window in letters", "MARK-FAMILY", repeated("MARK-FAMILY", family, 300), {}, 1},
        {"accents that combine under the window in letters", "MARK-COMBINING",
         repeated("MARK-COMBINING", combining, 700), {}, 1},
        {"Thai with its marks under the window in characters", "MARK-THAI", repeated("MARK-THAI", thai, 400), {}, 1},
        {"Chinese under the window in characters", "MARK-CHINESE", repeated("MARK-CHINESE", chinese, 900), {}, 1},
        {"a Chinese paste and an Arabic file that fit alone, not together", "MARK-MIXED",
         repeated("MARK-MIXED", chinese, 350), {repeated("MARK-MIXED", arabic, 250)}, 1},
        {"an attached text file", "MARK-FILE-1", "Read the file.",
         {repeated("MARK-FILE-1", " tide rows east of the quay,", 220)}, 1, false},
        {"an attached text file twice", "MARK-FILE-2", "Read the file.",
         {repeated("MARK-FILE-2", " tide rows east of the quay,", 220)}, 2, false},
        {"the same small file four times in one question", "MARK-FILE-SAME",
         "Read these.",
         std::vector<std::string>(4, repeated("MARK-FILE-SAME", " tide rows east of the quay,", 45)), 1, false},
        {"a paste and a file that fit alone, not together", "MARK-BOTH",
         repeated("MARK-BOTH", " tide rows east of the quay,", 120),
         {repeated("MARK-BOTH", " tide rows east of the quay,", 120)}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string thread = ok("chat_thread_create")["id"];
        const int before = kept_requests();
        for (int t = 0; t < row.times; ++t) {
            std::vector<std::string> files;
            for (std::size_t f = 0; f < row.files.size(); ++f)
                files.push_back(attach(thread, fmt::format("{}-{}-{}.txt", row.mark, t, f), row.files[f]));
            const auto turn = send(thread, row.pasted, files);
            if (row.refused) {
                EXPECT_EQ(turn.last.value("type", ""), "error") << turn.last;
                EXPECT_EQ(turn.last.value("kind", ""), "message_too_long") << turn.last;
                // The message's own tokens, then the fewer the rest of the window leaves it.
                unsigned message = 0, room = 0;
                EXPECT_EQ(std::sscanf(turn.last.value("message", "").c_str(), "%u:%u", &message, &room), 2) << turn.last;
                EXPECT_GT(message, room) << turn.last;
                EXPECT_LT(room, 4096U) << turn.last;
            } else {
                EXPECT_EQ(turn.last.value("type", ""), "done") << turn.last;
                EXPECT_LT(turn.last["message"]["tokensIn"].get<std::int64_t>(), 4096) << turn.last;
            }
            expect_worded(turn.last, row.what);
        }
        const auto meter = usage(thread);
        EXPECT_LT(meter["used"].get<std::int64_t>(), 1000) << "the meter counts no refused question: " << meter;
        const int refused_end = kept_requests();
        for (const std::string question : {"hello", "What time is high water?"}) {
            const auto turn = send(thread, question);
            EXPECT_EQ(turn.last.value("type", ""), "done") << question << " → " << turn.last;
        }
        const auto made = call("chat_compact_continue", {{"threadId", thread}, {"openingNote", ""}});
        if (!made.ok) expect_worded(made.value, std::string(row.what) + " (summary)");
        const int after = kept_requests();
        EXPECT_GT(after, refused_end) << "the next questions reached the engine";
        for (int n = refused_end + 1; n <= after; ++n) {
            const auto body = engine_request(n).dump();
            EXPECT_EQ(body.find(row.mark), std::string::npos) << "request " << n << " carries the refused input";
        }
        // The developer tool's view of the next turn leaves it out too.
        const auto tool_context = fmt::format("context {} {}", shell_quote(data().string()), thread);
        auto viewed = run_tool_past_lock(tool_context);
        EXPECT_EQ(viewed.status, 0) << viewed.text.substr(0, 300);
        EXPECT_EQ(viewed.text.find(row.mark), std::string::npos) << "tolvar-core context shows the refused input";
        std::cerr << row.what << ": requests " << before << ".." << refused_end << ".." << after << " meter "
                  << meter << " summary " << made.ok << " " << made.value.dump().substr(0, 200) << "\n";
        EXPECT_LE(usage(thread)["used"].get<std::int64_t>(), usage(thread)["limit"].get<std::int64_t>());
    }
}

TEST_F(RefusedInputs, TheMeterOfADraftPastTheWindowStopsAtItsLimit) {
    const std::string thread = ok("chat_thread_create")["id"];
    const std::string big = repeated("MARK-DRAFT", " tide rows east of the quay,", 400);
    const std::string file = attach(thread, "big.txt", big);
    for (const auto& [draft, files] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {big, {}}, {"", {file}}, {big, {file}}}) {
        const auto meter = usage(thread, draft, files);
        EXPECT_LE(meter["used"].get<std::int64_t>(), meter["limit"].get<std::int64_t>()) << meter;
    }
}

TEST_F(RefusedInputs, ARefusedQuestionEditedToFitIsAnsweredAndItsLongVersionIsNotSent) {
    const std::string thread = ok("chat_thread_create")["id"];
    const std::string mark = "MARK-EDITED";
    const auto refused_turn = send(thread, repeated(mark, " tide rows east of the quay,", 220));
    ASSERT_EQ(refused_turn.last.value("kind", ""), "message_too_long") << refused_turn.last;
    const int refused_end = kept_requests();

    const std::uint32_t ch = next_channel++;
    auto edited = ok("chat_edit", {{"messageId", refused_turn.ids["userMessageId"]}, {"text", "Short now."},
                                   {"onEvent", channel(ch)}});
    ASSERT_TRUE(edited.is_object()) << edited;
    EXPECT_EQ(wait_last(ch).value("type", ""), "done");
    // Regenerating the edited answer, then a new question.
    const std::uint32_t ch2 = next_channel++;
    auto again = ok("chat_regenerate", {{"messageId", edited["messageId"]}, {"onDevice", false}, {"thinking", nullptr},
                                        {"onEvent", channel(ch2)}});
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(wait_last(ch2).value("type", ""), "done");
    EXPECT_EQ(send(thread, "And then?").last.value("type", ""), "done");
    for (int n = refused_end + 1; n <= kept_requests(); ++n)
        EXPECT_EQ(engine_request(n).dump().find(mark), std::string::npos) << "request " << n;
    EXPECT_LT(usage(thread)["used"].get<std::int64_t>(), 1000);
}

// An assistant's instructions past the window: each question, short or
// long, is refused with its own kind and counts, which blame the
// instructions and not the question; no summary is offered (there is nothing
// to summarise) and once the chat's assistant is changed the chat answers
// again. Instructions that fit with a long question that does not still
// blame the question.
TEST_F(RefusedInputs, AnAssistantsInstructionsPastTheWindowAreRefusedInWordsAndTheChatAnswersAfterAChange) {
    struct Case {
        const char* what;
        std::size_t instruction_units;
        std::string question;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"instructions past the window, hello", 220, "hello", "instructions_too_long"},
        {"instructions past the window, a longer question", 220,
         repeated("Q", " when is high water?", 20), "instructions_too_long"},
        {"instructions that fit, a question past the rest", 110,
         repeated("Q", " tide rows east of the quay,", 90), "message_too_long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mark = fmt::format("MARK-ASSISTANT-{}", c.instruction_units);
        auto saved = ok("assistants_save", {{"assistant", {{"name", "Wordy"}, {"emoji", "x"},
                                                           {"systemPrompt", repeated(mark, " tide rows east of the quay,", c.instruction_units)},
                                                           {"memory", false}, {"params", json::Value::object()}}}});
        ASSERT_TRUE(saved.is_object()) << saved;
        const std::string thread = ok("chat_thread_create", {{"assistantId", saved["id"]}})["id"].get<std::string>();
        for (int i = 0; i < 2; ++i) {
            const auto turn = send(thread, c.question);
            EXPECT_EQ(turn.last.value("type", ""), "error") << turn.last;
            EXPECT_EQ(turn.last.value("kind", ""), c.kind) << turn.last;
            expect_worded(turn.last, c.what);
            if (std::string_view(c.kind) == "instructions_too_long") {
                EXPECT_NE(turn.last.dump().find("the assistant's instructions need"), std::string::npos) << turn.last;
            }
        }
        const auto meter = usage(thread);
        EXPECT_LE(meter["used"].get<std::int64_t>(), meter["limit"].get<std::int64_t>()) << meter;
        // Only refused questions: nothing to summarise, so nothing is offered.
        EXPECT_EQ(meter["summarisable"], json::Value(false)) << meter;
        const auto made = call("chat_compact_continue", {{"threadId", thread}, {"openingNote", ""}});
        if (!made.ok) expect_worded(made.value, std::string(c.what) + " (summary)");
        ok("chat_thread_update", {{"id", thread}, {"assistantId", "tolvar"}});
        const int changed = kept_requests();
        EXPECT_EQ(send(thread, "And now?").last.value("type", ""), "done");
        EXPECT_GT(kept_requests(), changed) << "the answer reached the engine";
        for (int n = changed + 1; n <= kept_requests(); ++n)
            EXPECT_EQ(engine_request(n).dump().find(mark), std::string::npos) << "request " << n;
        // An answered question is something a summary can shorten.
        EXPECT_EQ(usage(thread)["summarisable"], json::Value(true)) << usage(thread);
    }
}

// "Summarise and continue" on chats whose single answers pass the window or
// whose letters are fewer than their tokens: the summary is made, each of its
// requests fits (the engine refuses none), and the new chat answers.
TEST_F(RefusedInputs, SummariesOfChatsWithAnswersPastTheWindowOrManyBytesALetterAreMade) {
    const std::string arabic = "\xd8\xa7\xd9\x84\xd9\x85\xd8\xaf ";
    const std::string emoji = "\xf0\x9f\x8c\x8a ";
    struct Seeded {
        const char* what;
        int messages;
        std::string answer;
    };
    const std::vector<Seeded> seeds = {
        {"one answer three windows long", 2, repeated("Answer says", " tide rows east of the quay,", 700)},
        {"twenty Arabic answers", 20, repeated("Answer says", arabic, 220)},
        {"forty emoji answers", 40, repeated("Answer says", emoji, 300)},
        {"ninety short answers", 90, repeated("Answer says", " tide rows east of the quay,", 12)},
    };
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.what);
        std::string answers;
        for (int i = 0; i < seed.messages / 2; ++i) answers += seed.answer + "\n---answer---\n";
        const fs::path file = work.path() / "answers.txt";
        write_file(file, answers);
        const auto command = fmt::format("chat seed {} {} 'Harbour log' --model local/{} --answer-file {}",
                                         shell_quote(data().string()), seed.messages, model, shell_quote(file.string()));
        auto seeded = run_tool_past_lock(command);
        ASSERT_EQ(seeded.status, 0) << seeded.text;
        const std::string old = seeded.json["id"];
        const auto meter = usage(old);
        EXPECT_LE(meter["used"].get<std::int64_t>(), meter["limit"].get<std::int64_t>()) << meter;
        const int before = kept_requests();
        const auto made = call("chat_compact_continue", {{"threadId", old}, {"openingNote", ""}});
        const int after = kept_requests();
        std::cerr << seed.what << ": meter " << meter << " requests " << after - before << " → " << made.ok << " "
                  << made.value.dump().substr(0, 300) << "\n";
        EXPECT_TRUE(made.ok) << made.value;
        EXPECT_LE(after - before, 9) << "eight parts at most and their summary";
        if (!made.ok) {
            expect_worded(made.value, seed.what);
            continue;
        }
        EXPECT_EQ(send(made.value["id"].get<std::string>(), "hello").last.value("type", ""), "done");
    }
}

TEST_F(RefusedInputs, AQuestionStoppedBeforeItsFirstWordIsNotSentAgain) {
    // Replace the script: the first reply holds before its first word.
    const fs::path gate = work.path() / "gate";
    const int earlier = hold_next_reply("", gate);
    const std::string thread = ok("chat_thread_create")["id"];
    const std::string mark = "MARK-STOPPED-QUESTION";
    const std::uint32_t ch = next_channel++;
    auto ids = ok("chat_send", {{"threadId", thread}, {"text", mark + " what is the tide?"},
                                {"attachmentIds", json::Value::array()}, {"params", {{"maxTokens", 40}}},
                                {"onEvent", channel(ch)}});
    ASSERT_TRUE(ids.is_object()) << ids;
    wait_for_requests(earlier + 1);
    ASSERT_EQ(kept_requests(), earlier + 1);
    EXPECT_TRUE(ok("chat_stop", {{"messageId", ids["messageId"]}}).is_null());
    const auto stopped = wait_last(ch);
    std::ofstream(gate).flush();
    const int stopped_end = kept_requests();
    EXPECT_EQ(send(thread, "hello").last.value("type", ""), "done");
    const auto meter = usage(thread);
    std::cerr << "stopped: " << stopped << " meter " << meter << "\n";
    for (int n = stopped_end + 1; n <= kept_requests(); ++n) {
        const auto body = engine_request(n);
        std::cerr << "request " << n << ": " << body["messages"].dump().substr(0, 400) << "\n";
        EXPECT_EQ(body.dump().find(mark), std::string::npos) << "request " << n << " carries the stopped question";
    }
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A question that only just fits the window is answered; the next short
// questions must then be answered too, the earlier one summarised or left out
// in requests that fit.
TEST_F(RefusedInputs, AQuestionThatJustFitsIsFollowedByShortQuestionsThatAreAnswered) {
    for (const std::size_t units : {120u, 123u, 125u, 126u, 127u, 140u}) {
        SCOPED_TRACE(units);
        const std::string thread = ok("chat_thread_create")["id"];
        const auto first = send(thread, repeated("MARK-EDGE", " tide rows east of the quay,", units));
        std::cerr << units << " units: " << first.last.value("type", "") << " " << first.last.value("kind", "") << " "
                  << first.last.value("message", json::Value()).dump().substr(0, 200) << "\n";
        expect_worded(first.last, "edge");
        for (const std::string question : {"hello", "And tomorrow?", "Thanks."}) {
            const auto turn = send(thread, question);
            EXPECT_EQ(turn.last.value("type", ""), "done") << question << " → " << turn.last;
            expect_worded(turn.last, question);
        }
        const auto meter = usage(thread);
        EXPECT_LE(meter["used"].get<std::int64_t>(), meter["limit"].get<std::int64_t>()) << meter;
    }
}

// A question stopped after part of its answer, then a short question.
TEST_F(RefusedInputs, AQuestionStoppedHalfwayLeavesTheNextQuestionAnswered) {
    const fs::path gate = work.path() / "gate-half";
    const int earlier = hold_next_reply("First half of the answer\n", gate);
    const std::string thread = ok("chat_thread_create")["id"];
    const std::uint32_t ch = next_channel++;
    auto ids = ok("chat_send", {{"threadId", thread}, {"text", "MARK-HALF what is the tide?"},
                                {"attachmentIds", json::Value::array()}, {"params", {{"maxTokens", 40}}},
                                {"onEvent", channel(ch)}});
    ASSERT_TRUE(ids.is_object()) << ids;
    wait_for_requests(earlier + 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ok("chat_stop", {{"messageId", ids["messageId"]}}).is_null());
    const auto stopped = wait_last(ch);
    std::ofstream(gate).flush();
    std::cerr << "stopped halfway: " << stopped.value("message", json::Value()).value("content", "") << "\n";
    const int stopped_end = kept_requests();
    const auto turn = send(thread, "hello");
    EXPECT_EQ(turn.last.value("type", ""), "done") << turn.last;
    EXPECT_EQ(stopped.value("finish", ""), "cancelled") << stopped;
    EXPECT_GT(kept_requests(), stopped_end);
    for (int n = stopped_end + 1; n <= kept_requests(); ++n)
        EXPECT_EQ(engine_request(n).dump().find("MARK-HALF"), std::string::npos) << "request " << n;
    EXPECT_LT(usage(thread)["used"].get<std::int64_t>(), 1000);
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// Long memories that match the question reach the prompt; a refused
// question regenerated is refused again in words, and the chat answers on.
TEST_F(RefusedInputs, LongMatchingMemoriesAndARegeneratedRefusalLeaveTheChatAnswering) {
    for (int i = 0; i < 12; ++i) {
        const auto made = call("memory_remember", {{"content", repeated(fmt::format("My tide notes {}:", i), " tide rows east of the quay,", 16)},
                                                   {"kind", "assertion"}, {"requestId", fmt::format("seed-{}", i)}});
        EXPECT_TRUE(made.ok) << made.value;
    }
    const std::string thread = ok("chat_thread_create")["id"];
    for (const std::string question : {"What are my tide notes?", "tide rows east of the quay", "hello"}) {
        const auto turn = send(thread, question);
        std::cerr << question << " → " << turn.last.value("type", "") << " " << turn.last.value("kind", "")
                  << " tokensIn " << turn.last.value("message", json::Value()).value("tokensIn", json::Value()) << "\n";
        EXPECT_EQ(turn.last.value("type", ""), "done") << question << " → " << turn.last;
    }
    const auto refused_turn = send(thread, repeated("MARK-REGEN", " tide rows east of the quay,", 220));
    ASSERT_EQ(refused_turn.last.value("kind", ""), "message_too_long") << refused_turn.last;
    const std::uint32_t ch = next_channel++;
    const auto again = call("chat_regenerate", {{"messageId", refused_turn.ids["messageId"]}, {"onDevice", false},
                                                {"thinking", nullptr}, {"onEvent", channel(ch)}});
    if (again.ok) {
        const auto last = wait_last(ch);
        std::cerr << "regenerated refusal: " << last.dump().substr(0, 300) << "\n";
        expect_worded(last, "regenerated refusal");
    } else {
        std::cerr << "regenerate refused: " << again.value << "\n";
        expect_worded(again.value, "regenerate refused");
    }
    EXPECT_EQ(send(thread, "And now?").last.value("type", ""), "done");
    EXPECT_LE(usage(thread)["used"].get<std::int64_t>(), usage(thread)["limit"].get<std::int64_t>());
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

class RefusedElsewhere : public RefusedInputs {
protected:
    // The number of the first request after `after` that carries `mark`, or 0.
    int carrier(int after, std::string_view mark) {
        for (int n = after + 1; n <= kept_requests(); ++n)
            if (engine_request(n).dump().find(mark) != std::string::npos) return n;
        return 0;
    }

    void expect_answered(const std::string& thread, const std::string& question, const std::string& what) {
        const auto turn = send(thread, question);
        EXPECT_EQ(turn.last.value("type", ""), "done") << what << ": " << question << " → " << turn.last;
    }

    // The meter, the follow-up chips and the developer tool's view of the next
    // turn leave `mark` out.
    void expect_left_out(const std::string& thread, std::string_view mark, const std::string& what) {
        const auto meter = usage(thread);
        EXPECT_LT(meter["used"].get<std::int64_t>(), 1000) << what << ": the meter counts it: " << meter;
        const int before = kept_requests();
        const auto chips = call("chat_follow_ups", {{"threadId", thread}});
        if (chips.ok) { EXPECT_EQ(chips.value.dump().find(mark), std::string::npos) << what << ": " << chips.value; }
        EXPECT_EQ(carrier(before, mark), 0) << what << ": the follow-up request carries it";
        for (const char* window : {"", " --window 1024", " --window 65536"}) {
            auto viewed = run_tool_past_lock(fmt::format("context {} {}{}", shell_quote(data().string()), thread, window));
            EXPECT_EQ(viewed.status, 0) << window << ": " << viewed.text.substr(0, 300);
            EXPECT_EQ(viewed.text.find(mark), std::string::npos) << what << ": tolvar-core context" << window << " shows it";
        }
    }

    // Sends `text` with `files`, stops it once the engine holds it (before its
    // first word, or after `before` is written), and answers the stopped event.
    json::Value send_and_stop(const std::string& thread, const std::string& text, const std::vector<std::string>& files,
                              std::string_view before, const fs::path& gate) {
        const int earlier = hold_next_reply(before, gate);
        json::Value attached = json::Value::array();
        for (const auto& f : files) attached.push_back(f);
        const std::uint32_t ch = next_channel++;
        auto ids = ok("chat_send", {{"threadId", thread}, {"text", text}, {"attachmentIds", attached},
                                    {"params", {{"maxTokens", 40}}}, {"onEvent", channel(ch)}});
        EXPECT_TRUE(ids.is_object()) << ids;
        wait_for_requests(earlier + 1);
        EXPECT_EQ(kept_requests(), earlier + 1);
        if (!before.empty()) std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(ok("chat_stop", {{"messageId", ids["messageId"]}}).is_null());
        const auto stopped = wait_last(ch);
        std::ofstream(gate).flush();
        return stopped;
    }
};

// A refused question that is an edit of an answered one sits in a branch of
// its own: from either branch the next questions are answered and none of
// them, nor the chips, the meter or the tool's view, carries it.
TEST_F(RefusedElsewhere, ARefusedQuestionInABranchIsLeftOutOfEitherBranch) {
    const std::string thread = ok("chat_thread_create")["id"];
    const auto first = send(thread, "hello");
    ASSERT_EQ(first.last.value("type", ""), "done") << first.last;
    const std::string mark = "MARK-BRANCH";
    const std::uint32_t ch = next_channel++;
    auto edited = ok("chat_edit", {{"messageId", first.ids["userMessageId"]},
                                   {"text", repeated(mark, " tide rows east of the quay,", 220)},
                                   {"onEvent", channel(ch)}});
    ASSERT_TRUE(edited.is_object()) << edited;
    const auto refusal = wait_last(ch);
    EXPECT_EQ(refusal.value("kind", ""), "message_too_long") << refusal;
    expect_worded(refusal, "refused edit");
    const int refused_end = kept_requests();
    expect_answered(thread, "And in this branch?", "the refused branch");
    expect_left_out(thread, mark, "the refused branch");
    auto back = call("chat_switch_branch", {{"messageId", edited["userMessageId"]}, {"direction", -1}});
    EXPECT_TRUE(back.ok) << back.value;
    expect_answered(thread, "And in the first branch?", "the first branch");
    expect_left_out(thread, mark, "the first branch");
    const auto made = call("chat_compact_continue", {{"threadId", thread}, {"openingNote", ""}});
    EXPECT_TRUE(made.ok) << made.value;
    if (made.ok) expect_answered(made.value["id"].get<std::string>(), "And after the summary?", "the summary's chat");
    EXPECT_EQ(carrier(refused_end, mark), 0) << "a later request carries the refused branch's question";
}

// Instructions past the window refuse a question with a file; once the
// chat's assistant is changed, the chat answers and neither the refused
// question's file nor the instructions reach the engine, its summary or the
// tool's view.
TEST_F(RefusedElsewhere, AFileRefusedWithInstructionsPastTheWindowIsNotSentAfterTheAssistantChanges) {
    const std::string instructions = "MARK-WORDY";
    auto saved = ok("assistants_save", {{"assistant", {{"name", "Wordy"}, {"emoji", "x"},
                                                       {"systemPrompt", repeated(instructions, " tide rows east of the quay,", 220)},
                                                       {"memory", false}, {"params", json::Value::object()}}}});
    ASSERT_TRUE(saved.is_object()) << saved;
    const std::string thread = ok("chat_thread_create", {{"assistantId", saved["id"]}})["id"].get<std::string>();
    const std::string mark = "MARK-WORDYFILE";
    const std::string file = attach(thread, "notes.txt", repeated(mark, " tide rows east of the quay,", 20));
    const auto turn = send(thread, "Read the file.", {file});
    EXPECT_EQ(turn.last.value("kind", ""), "instructions_too_long") << turn.last;
    expect_worded(turn.last, "instructions past the window with a file");
    const int refused_end = kept_requests();
    ok("chat_thread_update", {{"id", thread}, {"assistantId", "tolvar"}});
    expect_answered(thread, "And now?", "after the change");
    expect_answered(thread, "hello", "after the change");
    expect_left_out(thread, mark, "the refused question's file");
    const auto made = call("chat_compact_continue", {{"threadId", thread}, {"openingNote", ""}});
    EXPECT_TRUE(made.ok) << made.value;
    if (made.ok) expect_answered(made.value["id"].get<std::string>(), "And after the summary?", "the summary's chat");
    EXPECT_EQ(carrier(refused_end, mark), 0) << "a later request carries the refused question's file";
    EXPECT_EQ(carrier(refused_end, instructions), 0) << "a later request carries the old instructions";
}

// A question with an attached file that is stopped before its first word or
// halfway is never sent again with its file: the file's words reach no later
// request, chip, meter or view.
TEST_F(RefusedElsewhere, AStoppedQuestionsFileIsNotSentAgain) {
    for (const std::string before : {"", "First half of the answer\n"}) {
        SCOPED_TRACE(before.empty() ? "before its first word" : "halfway");
        const std::string thread = ok("chat_thread_create")["id"];
        const std::string mark = before.empty() ? "MARK-STOPFILE-0" : "MARK-STOPFILE-H";
        const std::string file = attach(thread, mark + ".txt", repeated(mark, " tide rows east of the quay,", 20));
        const fs::path gate = work.path() / (mark + "-gate");
        const auto stopped = send_and_stop(thread, "Read the file.", {file}, before, gate);
        std::cerr << "stopped with a file: " << stopped.dump().substr(0, 300) << "\n";
        const int stopped_end = kept_requests();
        expect_answered(thread, "hello", "after the stop");
        expect_answered(thread, "And then?", "after the stop");
        EXPECT_EQ(carrier(stopped_end, mark), 0) << "a later request carries the stopped question's file";
        expect_left_out(thread, mark, "stopped with a file");
    }
}

// A refused question with a file, regenerated or edited to a short text: the
// regenerate is refused again without reaching the engine with the file, and
// the edit is answered.
TEST_F(RefusedElsewhere, ARefusedQuestionWithAFileRegeneratedOrEdited) {
    const std::string thread = ok("chat_thread_create")["id"];
    const std::string mark = "MARK-REFUSEDFILE";
    const std::string file = attach(thread, "both.txt", repeated(mark, " tide rows east of the quay,", 120));
    const auto turn = send(thread, repeated("MARK-REFUSEDPASTE", " tide rows east of the quay,", 120), {file});
    ASSERT_EQ(turn.last.value("kind", ""), "message_too_long") << turn.last;
    const int refused_end = kept_requests();
    const std::uint32_t ch = next_channel++;
    const auto again = call("chat_regenerate", {{"messageId", turn.ids["messageId"]}, {"onDevice", false},
                                                {"thinking", nullptr}, {"onEvent", channel(ch)}});
    if (again.ok) {
        const auto last = wait_last(ch);
        std::cerr << "regenerated refusal with a file: " << last.dump().substr(0, 300) << "\n";
        expect_worded(last, "regenerated refusal");
    } else {
        expect_worded(again.value, "regenerate refused");
    }
    EXPECT_EQ(carrier(refused_end, mark), 0) << "the regenerate sent the refused question's file";
    EXPECT_EQ(carrier(refused_end, "MARK-REFUSEDPASTE"), 0) << "the regenerate sent the refused paste";
    expect_answered(thread, "hello", "after the regenerate");
    expect_left_out(thread, "MARK-REFUSEDPASTE", "refused paste with a file");
    expect_left_out(thread, mark, "refused paste with a file");
    const int before_edit = kept_requests();
    const std::uint32_t ch2 = next_channel++;
    auto edited = call("chat_edit", {{"messageId", turn.ids["userMessageId"]}, {"text", "Short now."},
                                     {"onEvent", channel(ch2)}});
    ASSERT_TRUE(edited.ok) << edited.value;
    const auto last = wait_last(ch2);
    std::cerr << "edited refusal with a file: " << last.dump().substr(0, 300) << " requests "
              << kept_requests() - before_edit << " file sent " << carrier(before_edit, mark) << "\n";
    EXPECT_EQ(last.value("type", ""), "done") << last;
    EXPECT_EQ(carrier(before_edit, "MARK-REFUSEDPASTE"), 0) << "the edit sent the refused paste";
    expect_answered(thread, "And then?", "after the edit");
}

}  // namespace
}  // namespace tolvar::testing
