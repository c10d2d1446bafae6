// tolvar-core context from outside: a branched thread with a withheld
// question and two files on an encrypted store gives the exact prompt
// messages, fits and log line.
#include <gtest/gtest.h>

#include <fstream>

#include "chat/prompt.h"
#include "json.h"
#include "support/png_maker.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

// Runs a check and still returns a value. EXPECT is needed here because ASSERT can only be used in
// functions returning void; on failure the empty id lets the test run on and fail later.
std::string id_of(const ToolRun& run) {
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json.is_object() && run.json.contains("id") ? run.json["id"].get<std::string>() : "";
}

TEST(ContextTool, ABranchedThreadWithAWithheldQuestionAndTwoFiles) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    const auto t = id_of(run_tool("chat new " + d + " Trip"));
    auto append = [&](const std::string& role, const std::string& text) {
        return id_of(run_tool("chat append " + d + " " + t + " " + role + " " + shell_quote(text)));
    };
    append("user", "Plan a weekend in Oslo.");
    append("assistant", "Day one: the fjord.");
    const auto q2 = append("user", "Is it cold there?");
    append("assistant", "Yes, bring a coat.");
    const auto q3 = append("user", "Which museum first?");
    // Sets the flag straight in the store. The answer to this question must go with it, which is
    // why two messages are expected as withheld below.
    ASSERT_EQ(run_tool("sql " + d + " " + shell_quote("UPDATE message SET withheld_from_context = 1 WHERE id = '" + q2 + "'")).status, 0);
    // The edit branches the thread at the third question. Only the new wording may reach the
    // prompt, not the old one.
    const auto edited = run_tool("chat edit " + d + " " + t + " " + q3 + " " + shell_quote("Which museum opens first?"));
    ASSERT_EQ(edited.status, 0) << edited.text;
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // tool reads it.
    std::ofstream(dir / "notes.txt") << "Open 10 to 17.\n";
    std::ofstream(dir / "long.md") << std::string(3000, 'm');

    const auto files = " --file " + shell_quote((dir / "notes.txt").string()) + " --file " + shell_quote((dir / "long.md").string());
    const auto run = run_tool("context " + d + " " + t + files);
    ASSERT_EQ(run.status, 0) << run.text;
    // No model is named in this run, and the full style is expected, with all four texts in this
    // order.
    const std::string system = std::string(chat::prompt::BUILTIN_ASSISTANT_PROMPT) + "\n\n" +
                               std::string(chat::prompt::MEMORY_CONDUCT_RULES) + "\n\n" +
                               std::string(chat::prompt::SUPPORT_RULE) + "\n\n" + std::string(chat::prompt::SMALL_TALK_RULE);
    json::Value want = json::Value::array();
    auto message = [&](const char* role, const std::string& content) {
        want.push_back(json::Value{{"role", role}, {"content", content}});
    };
    message("system", system);
    // The file's text ends in a newline and the closing mark still follows directly, with no blank
    // line between. The other file has no final newline, and its mark starts on a new line all the
    // same.
    message("system", "--- Attached file: notes.txt ---\nOpen 10 to 17.\n--- End of notes.txt ---");
    message("system", "--- Attached file: long.md ---\n" + std::string(3000, 'm') + "\n--- End of long.md ---");
    message("user", "Plan a weekend in Oslo.");
    message("assistant", "Day one: the fjord.");
    message("user", "Which museum opens first?");
    EXPECT_EQ(json::dump(run.json["messages"]), json::dump(want));
    EXPECT_EQ(run.json["fits"], json::Value::array());
    // The withheld question and its answer, "Yes, bring a coat."
    EXPECT_EQ(run.json["withheld"].size(), 2u);
    EXPECT_EQ(run.json["log"],
              "memory in the prompt: profile no, matched 0, nothing-stored note no, this-conversation limit no");

    // A smaller window cuts the long file and says how much of it went.
    const auto small = run_tool("context " + d + " " + t + " --window 2048" + files);
    ASSERT_EQ(small.status, 0) << small.text;
    // One entry only: notes.txt still goes in whole, and a file that isn't cut is not listed.
    ASSERT_EQ(small.json["fits"].size(), 1u);
    EXPECT_EQ(small.json["fits"][0]["name"], "long.md");
    EXPECT_EQ(small.json["fits"][0]["kind"], "cut");
    // Only a range is checked, so the exact cut may move with the token estimate as long as some
    // of the file stays and a real part goes.
    const auto percent = small.json["fits"][0]["keptPercent"].get<int>();
    EXPECT_GT(percent, 0);
    EXPECT_LT(percent, 99);
    EXPECT_NE(small.json["messages"][2]["content"].get<std::string>().find("(only the start, the rest did not fit)"),
              std::string::npos);

    // Without an engine nothing is folded: a window too small for the history fails.
    const auto t2 = id_of(run_tool("chat new " + d + " Long"));
    // A single old message of 4,000 letters is too much for the 1,200-token window used below, so
    // the history could only fit if it were folded.
    id_of(run_tool("chat append " + d + " " + t2 + " user " + shell_quote(std::string(4000, 'l'))));
    id_of(run_tool("chat append " + d + " " + t2 + " assistant Noted."));
    id_of(run_tool("chat append " + d + " " + t2 + " user Thanks."));
    const auto tiny = run_tool("context " + d + " " + t2 + " --window 1200");
    // The status keeps the exit code in its second byte, as a POSIX wait status does: exit code 1
    // reads as 256.
    EXPECT_EQ(tiny.status, 1 << 8);
    EXPECT_EQ(tiny.json["kind"], "summary_failed");
    // count(summary) skips nulls, so zero shows that the failed run left no summary behind in
    // either thread.
    EXPECT_EQ(run_tool("sql " + d + " " + shell_quote("SELECT count(summary) FROM thread")).json, json::parse("[[0]]").value());
    // A call without a thread id ends with exit code 2, apart from the 1 of a run that started and
    // failed.
    EXPECT_EQ(run_tool("context " + d).status, 2 << 8);
}

// The tool keeps back what the turn keeps back: the answer and each picture
// the request would carry (this question's, then earlier answered ones', at
// most four), never a refused question's nor one whose file is gone.
TEST(ContextTool, PicturesTakeTheShareOfTheWindowTheTurnReservesForThem) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    const auto t = id_of(run_tool("chat new " + d + " Pictures"));
    // Writes n small PNG files and returns the matching attachment list, quoted for the shell.
    // Each path in the list is relative to the attachments folder, so "a0/p.png" lies at
    // attachments/a0/p.png; the two must agree or the picture counts as gone.
    auto pictures = [&](int n, const std::string& stem) {
        json::Value list = json::Value::array();
        for (int i = 0; i < n; ++i) {
            const auto folder = dir.path() / "attachments" / (stem + std::to_string(i));
            std::filesystem::create_directories(folder);
            std::ofstream(folder / "p.png", std::ios::binary) << square_png(9, true);
            list.push_back(json::Value{{"id", stem + std::to_string(i)}, {"kind", "image"}, {"name", stem + std::to_string(i) + ".png"},
                                       {"bytes", 10}, {"mime", "image/png"}, {"path", stem + std::to_string(i) + "/p.png"}});
        }
        return shell_quote(json::dump(list));
    };
    auto append = [&](const std::string& role, const std::string& text, const std::string& extra = "") {
        return id_of(run_tool("chat append " + d + " " + t + " " + role + " " + shell_quote(text) + extra));
    };
    auto finish = [&](const std::string& id, const std::string& how) {
        // ASSERT leaves only this lambda, not the test, so a failed update is reported and the
        // later counts fail too.
        ASSERT_EQ(run_tool("sql " + d + " " + shell_quote("UPDATE message SET finish = '" + how + "' WHERE id = '" + id + "'")).status, 0);
    };
    append("user", "What is on this shelf?", " --attachments " + pictures(1, "a"));
    finish(append("assistant", "Books."), "stop");
    append("user", "And these two?", " --attachments " + pictures(2, "b"));
    // The answer is empty and stays so. Only its finish value changes later, and that alone
    // decides whether the question's pictures count.
    const auto refused = append("assistant", "");
    finish(refused, "error");
    append("user", "Which is older?", " --attachments " + pictures(1, "c"));

    // Runs the tool at the given window and returns the number of pictures with the tokens held
    // back: 1,024 for the answer plus 1,024 for each picture. Each call reads the store and files
    // afresh, so changes between calls show up.
    const auto reserved = [&](const std::string& window) {
        const auto run = run_tool("context " + d + " " + t + " --window " + window);
        EXPECT_EQ(run.status, 0) << run.text;
        return std::pair{run.json["counts"]["pictures"], run.json["counts"]["reserved"]};
    };
    // The refused question's two pictures are not counted: this one and the shelf's.
    EXPECT_EQ(reserved("8192"), std::pair(json::Value(2), json::Value(1024 + 2 * 1024)));
    // Answered after all, its pictures fill the request's four.
    finish(refused, "stop");
    // One from the shelf, two from the middle question and one from the last make four, so 5,120
    // of the 8,192 tokens are held back.
    EXPECT_EQ(reserved("8192"), std::pair(json::Value(4), json::Value(1024 + 4 * 1024)));
    // Four pictures and the answer leave a 4,096-token window no room.
    const auto cramped = run_tool("context " + d + " " + t + " --window 4096");
    // The same 5,120 tokens are more than the whole window of 4,096, so the run must fail before
    // the length of the history matters.
    EXPECT_EQ(cramped.status, 1 << 8) << cramped.text;
    EXPECT_EQ(cramped.json["kind"], "context_too_small") << cramped.text;
    // A picture whose file is gone goes as a sentence, never as a picture's share.
    std::filesystem::remove_all(dir.path() / "attachments" / "c0");
    // With c0 gone, the shelf's picture and the middle question's two remain: 1,024 + 3 × 1,024 =
    // 4,096.
    EXPECT_EQ(reserved("8192"), std::pair(json::Value(3), json::Value(1024 + 3 * 1024)));
}

TEST(ContextTool, MemoriesReachThePromptWithRefsDigestsAndAuditRows) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    const auto t = id_of(run_tool("chat new " + d + " Pets"));
    ASSERT_EQ(run_tool("memory remember " + d + " " + shell_quote("Your parrot is called Kiwi")).status, 0);
    // Clears the profile so that the memory can reach the prompt only as a match for the question;
    // the log line below then says "profile no, matched 1".
    ASSERT_EQ(run_tool("sql " + d + " " + shell_quote("DELETE FROM memory_profile")).status, 0);
    id_of(run_tool("chat append " + d + " " + t + " user " + shell_quote("What is my parrot called?")));
    // The name gives a 3b model, which is small, so the compact style applies and the facts travel
    // with the question instead of in the system prompt.
    const auto run = run_tool("context " + d + " " + t + " --model llama-3.2-3b");
    ASSERT_EQ(run.status, 0) << run.text;
    ASSERT_EQ(run.json["refs"].size(), 1u);
    EXPECT_EQ(run.json["refs"][0]["snippet"], "Your parrot is called Kiwi");
    ASSERT_EQ(run.json["digests"].size(), 1u);
    // The digest measures the list line as stored, 2 + 26 = 28 bytes, not the longer third-person
    // line that the model sees.
    EXPECT_EQ(run.json["digests"][0]["bytes"], std::string("- Your parrot is called Kiwi").size());
    EXPECT_EQ(run.json["counts"]["matched"], 1);
    const auto last = run.json["messages"].back()["content"].get<std::string>();
    // The facts lead the last user message, and the question follows after a blank line. The
    // reference above keeps the "Your" wording; only the prompt's copy is rewritten.
    EXPECT_EQ(last, std::string(chat::prompt::FACTS_HEADER) + "\n- The user's parrot is called Kiwi\n\nWhat is my parrot called?");
    EXPECT_EQ(run.json["log"],
              "memory in the prompt: profile no, matched 1, nothing-stored note no, this-conversation limit no");
    // One run over one matching memory leaves exactly one retrieve row in the audit trail.
    EXPECT_EQ(run_tool("sql " + d + " " + shell_quote("SELECT count(*) FROM audit_event WHERE action = 'retrieve'")).json,
              json::parse("[[1]]").value());
}

// The memory rules go into the prompt only when the turn would send them:
// an assistant whose memory is off, or the privacy switch off, leaves them
// out, and so does the tool, whose count would otherwise pass the window
// for a chat the app answers.
TEST(ContextTool, TheMemoryRulesFollowTheAssistantsSwitchAndThePrivacySetting) {
    // Both switches must be on for the rules to go in. Turning off either one, with the other left
    // on, is enough to keep them out.
    struct Case {
        const char* what;
        bool assistant_memory;
        bool memory_in_chats;
        bool rules;
    };
    for (const auto& c : {Case{"memory on", true, true, true}, Case{"the assistant's memory off", false, true, false},
                          Case{"memory in chats off", true, false, false}}) {
        // A new store for each case, so that no assistant or setting carries over from the one
        // before.
        TempDir dir;
        const std::string d = shell_quote(dir.path().string());
        const auto t = id_of(run_tool("chat new " + d + " Tides"));
        id_of(run_tool("chat append " + d + " " + t + " user " + shell_quote("When is high water?")));
        const json::Value view = {{"name", "Pilot"}, {"emoji", "x"}, {"systemPrompt", "Answer as a harbour pilot."},
                                  {"memory", c.assistant_memory}, {"params", json::Value::object()}};
        const auto assistant = id_of(run_tool("assistants save " + d + " " + shell_quote(json::dump(view))));
        // The thread was made without an assistant, so it is tied to the saved one here; otherwise
        // the assistant's memory switch would have no effect on this chat.
        ASSERT_EQ(run_tool("sql " + d + " " + shell_quote("UPDATE thread SET assistant_id = '" + assistant + "' WHERE id = '" + t + "'")).status, 0);
        auto privacy = run_tool("settings get " + d + " privacy");
        ASSERT_EQ(privacy.status, 0) << privacy.text;
        // Changes one member of the record just read and writes all of it back. A record with a
        // member missing would count as damaged, which is a different case from a switch turned
        // off.
        privacy.json["memory_in_chats"] = c.memory_in_chats;
        ASSERT_EQ(run_tool("settings set " + d + " privacy " + shell_quote(json::dump(privacy.json))).status, 0) << c.what;
        const auto run = run_tool("context " + d + " " + t);
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.text;
        const auto system = run.json["messages"][0]["content"].get<std::string>();
        // rfind from position 0 can match only at the very start, so this checks that the
        // assistant's own prompt leads the system message.
        EXPECT_EQ(system.rfind("Answer as a harbour pilot.", 0), 0u) << c.what << ": " << system;
        // Checks both directions: the rules must be there when c.rules is true and absent when it
        // is false.
        EXPECT_EQ(system.find(chat::prompt::MEMORY_CONDUCT_RULES) != std::string::npos, c.rules) << c.what << ": " << system;
    }
}

// A privacy record that cannot be read keeps memories out of the turn: each
// damaged member reads as off and the settings page names it, while a member
// that still reads keeps its value.
TEST(ContextTool, ADamagedPrivacyRecordKeepsMemoriesOutOfTheTurn) {
    struct Case {
        const char* stored;
        bool memory;  // whether the memory reaches the prompt
        bool named;   // whether the settings page names the damage
    };
    // Only a real boolean true turns memory on: the text "true", the number 1, null and a missing
    // member all read as off. Damage to auto_titles leaves memory on but is still named. A record
    // that isn't an object, or has text after its end, is lost as a whole, even if it says true
    // inside.
    const Case cases[] = {
        {R"({"memory_in_chats":true,"auto_titles":true})", true, false},
        {R"({"memory_in_chats":"true","auto_titles":true})", false, true},
        {R"({"memory_in_chats":1,"auto_titles":true})", false, true},
        {R"({"auto_titles":true})", false, true},
        {R"({"memory_in_chats":null,"auto_titles":true})", false, true},
        {R"({"memory_in_chats":true,"auto_titles":"yes"})", true, true},
        {R"({"memory_in_chats":true})", true, true},
        {R"("yes")", false, true},
        {R"([true,true])", false, true},
        {"not json", false, true},
        {R"({"memory_in_chats":true,"auto_titles":true} x)", false, true},
    };
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    const auto t = id_of(run_tool("chat new " + d + " Pets"));
    ASSERT_EQ(run_tool("memory remember " + d + " " + shell_quote("Your parrot is called Kiwi")).status, 0);
    id_of(run_tool("chat append " + d + " " + t + " user " + shell_quote("What is my parrot called?")));
    for (const auto& c : cases) {
        // Writes to the table directly, because the record has to be stored exactly as given, even
        // when it isn't JSON. Replacing the row lets all cases share one store and one memory. The
        // stored texts contain no single quote, which this SQL literal depends on.
        const auto put = "INSERT OR REPLACE INTO setting (key, value_json, updated_at) VALUES ('privacy', " +
                         std::string("'") + c.stored + "', 'x')";
        ASSERT_EQ(run_tool("sql " + d + " " + shell_quote(put)).status, 0) << c.stored;
        const auto run = run_tool("context " + d + " " + t + " --model llama-3.2-3b");
        // A damaged record must not stop the turn: the run succeeds and only the memories are
        // missing.
        ASSERT_EQ(run.status, 0) << c.stored << ": " << run.text;
        const auto messages = json::dump(run.json["messages"]);
        // The question doesn't contain "Kiwi", so finding the word means that the memory itself
        // got in.
        EXPECT_EQ(messages.find("Kiwi") != std::string::npos, c.memory) << c.stored << ": " << messages;
        if (!c.memory) { EXPECT_EQ(messages.find(chat::prompt::MEMORY_CONDUCT_RULES), std::string::npos) << c.stored; }
        const auto view = run_tool("settings view " + d);
        ASSERT_EQ(view.status, 0) << view.text;
        // The settings page must show the same state that the turn acted on.
        EXPECT_EQ(view.json["memoryInChats"], c.memory) << c.stored << ": " << view.text;
        // Looks for the name followed directly by a colon and a space. The JSON key has a closing
        // quote before its colon, so the plain value can't match, only the text about the damage.
        EXPECT_EQ(view.text.find("memoryInChats: ") != std::string::npos, c.named) << c.stored << ": " << view.text;
    }
}

}  // namespace
}  // namespace tolvar::testing
