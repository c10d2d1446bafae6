// Going private: the switch, the replies it withholds with their questions,
// blanked snippets, discarded summaries and the profile, in one write.
#include <gtest/gtest.h>

#include "memory/fixture.h"
#include "memory/use_in_answers.h"

namespace tolvar::testing {
namespace {

using namespace memory;

// One memory that goes private and one that stays as it was, to show that only the first is
// touched. The store is declared first because both ids come from it.
struct Conversation {
    MemoryStore store;
    std::string memory = store.remember("Has a dog called Rex");
    std::string other = store.remember("Lives near the sea");

    // A thread with a summary, a question and a reply citing with refs.
    void turn(const std::string& thread, const std::string& refs, bool with_question = true) {
        // The message ids are built from the thread name, q- for the question and a- for the
        // reply, so a thread takes one turn. The refs are pasted between single quotes and must
        // not contain one; they are not checked as JSON, which lets a test store broken ones.
        store.exec("INSERT OR IGNORE INTO thread (id, title, created_at, updated_at, summary, summary_through_id) "
                   "VALUES ('" + thread + "', 'T', 'x', 'x', 'earlier talk', 'q-" + thread + "');" +
                   (with_question ? "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('q-" + thread +
                                        "', '" + thread + "', 'user', 'question', 'x');"
                                  : "") +
                   "INSERT INTO message (id, thread_id, parent_id, role, content, created_at, memory_refs_json) VALUES "
                   "('a-" + thread + "', '" + thread + "', " + (with_question ? "'q-" + thread + "'" : "NULL") +
                   ", 'assistant', 'answer', 'x', '" + refs + "')");
    }
    Result<UseInAnswersOutcome> set(bool use) {
        return store.call([&](db::Connection& c) { return set_use_in_answers(c, memory, use); });
    }
    std::string row(const std::string& thread) {
        // Packs a turn into one string: the question's flag, the reply's flag, the refs and the
        // summary, as in "11 [...] none". Joining with a NULL gives NULL in SQL, so a discarded
        // summary is turned into none, and a reply without a question cannot be read this way.
        return store.text("SELECT (SELECT withheld_from_context FROM message WHERE id = 'q-" + thread + "') || " +
                          "(SELECT withheld_from_context FROM message WHERE id = 'a-" + thread + "') || ' ' || " +
                          "(SELECT memory_refs_json FROM message WHERE id = 'a-" + thread + "') || ' ' || " +
                          "coalesce((SELECT summary FROM thread WHERE id = '" + thread + "'), 'none')");
    }
};

TEST(MemoryUseInAnswers, GoingPrivateWithholdsMatchedRepliesOnly) {
    Conversation c;
    const std::string m = c.memory, o = c.other;
    c.turn("matched", R"([{"memoryId":")" + m + R"(","snippet":"Rex","profile":true,"matched":true},{"memoryId":")" + o +
                          R"(","snippet":"sea"}])");
    // The memory reached this reply through the profile and was not matched to the question, so
    // the reply is not withheld.
    c.turn("profile", R"([{"snippet":"Rex","memoryId":")" + m + R"(","profile":true,"extra":[1]}])");
    // Neither flag is set here, and that counts as a match. Two refs to the same memory still make
    // one withheld turn.
    c.turn("twice", R"([{"memoryId":")" + m + R"(","snippet":"a"},{"memoryId":")" + m + R"(","snippet":"b"}])");
    c.turn("broken", R"([{"memoryId":")" + m + R"(" )");  // SQLite cannot read it
    c.turn("elsewhere", R"([{"memoryId":")" + o + R"(","snippet":"sea"}])");
    c.turn("orphan", R"([{"memoryId":")" + m + R"("}])", false);
    c.turn("strings", R"(["plain",{"memoryId":")" + m + R"(","matched":true}])");
    const std::string broken_before = c.row("broken");

    auto out = c.set(false);
    ASSERT_TRUE(out) << out.error().message();
    // The four are matched, twice, orphan and strings. The profile reply, the unreadable one and
    // the one citing the other memory are not counted.
    EXPECT_EQ(out->withheld_turns, 4u);
    EXPECT_FALSE(out->detail.use_in_answers);
    auto j = to_json(*out);
    EXPECT_EQ(j["withheldTurns"], 4);
    // The order of the fields is part of the answer: version has to come first.
    EXPECT_EQ(j.begin().key(), "version");

    // The refs are written back with their keys sorted, and the private memory's snippet is
    // blanked while its entry stays. The other memory's snippet is left alone.
    EXPECT_EQ(c.row("matched"), "11 [{\"matched\":true,\"memoryId\":\"" + m + "\",\"profile\":true,\"snippet\":\"\"},"
                                "{\"memoryId\":\"" + o + "\",\"snippet\":\"sea\"}] none");
    // The reply stays in use and the thread keeps its summary, but the snippet is blanked all the
    // same and unknown fields such as extra survive.
    EXPECT_EQ(c.row("profile"), "00 [{\"extra\":[1],\"memoryId\":\"" + m + "\",\"profile\":true,\"snippet\":\"\"}] earlier talk");
    EXPECT_EQ(c.row("twice"), "11 [{\"memoryId\":\"" + m + "\",\"snippet\":\"\"},{\"memoryId\":\"" + m +
                              "\",\"snippet\":\"\"}] none");
    // Refs that cannot be read are left as they were, with the flags and the summary, and they do
    // not make the whole switch fail.
    EXPECT_EQ(c.row("broken"), broken_before);
    // The plain string is passed over, and an entry that had no snippet does not gain an empty
    // one.
    EXPECT_EQ(c.row("strings"), "11 [\"plain\",{\"matched\":true,\"memoryId\":\"" + m + "\"}] none");
    EXPECT_EQ(c.row("elsewhere").substr(0, 2), "00");
    // The flag is read directly because row would give NULL without a question.
    EXPECT_EQ(c.store.text("SELECT withheld_from_context FROM message WHERE id = 'a-orphan'"), "1");
    EXPECT_EQ(c.store.text("SELECT memory_ids_json FROM memory_profile"), "[\"" + o + "\"]");
    // One event covers the switch, however many replies it withheld.
    EXPECT_EQ(c.store.count("SELECT count(*) FROM audit_event WHERE action = 'set_use_in_answers'"), 1);
}

TEST(MemoryUseInAnswers, RepeatsAndRoundTrips) {
    Conversation c;
    c.turn("t", R"([{"memoryId":")" + c.memory + R"(","snippet":"Rex","matched":true}])");
    // Memories start out usable, so setting true first asks for what already holds. It succeeds,
    // withholds nothing and leaves no audit event.
    auto same = c.set(true);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->withheld_turns, 0u);
    EXPECT_EQ(c.store.count("SELECT count(*) FROM audit_event WHERE action = 'set_use_in_answers'"), 0);

    EXPECT_EQ(c.set(false)->withheld_turns, 1u);
    EXPECT_EQ(c.set(false)->withheld_turns, 0u);
    auto back = c.set(true);
    EXPECT_EQ(back->withheld_turns, 0u);
    EXPECT_TRUE(back->detail.use_in_answers);
    EXPECT_EQ(c.row("t").substr(0, 2), "11");  // stays withheld
    // The reply was still withheld from the first time, yet it is counted again: the number is of
    // replies that match, not of flags newly set.
    EXPECT_EQ(c.set(false)->withheld_turns, 1u);
    // Five calls were made, but two asked for the value already set, which leaves three events.
    EXPECT_EQ(c.store.count("SELECT count(*) FROM audit_event WHERE action = 'set_use_in_answers'"), 3);
}

TEST(MemoryUseInAnswers, UnknownAndForgottenMemoriesChangeNothing) {
    Conversation c;
    // The row is still there, but a deleted memory is answered as unknown, with its id in the
    // error, and its switch stays as it was.
    c.store.exec("UPDATE memory SET status = 'deleted' WHERE id = '" + c.memory + "'");
    EXPECT_EQ(c.set(false).error(), CoreError(errors::UnknownMemory{c.memory}));
    EXPECT_EQ(c.store.count("SELECT count(*) FROM memory WHERE use_in_answers = 0"), 0);
    EXPECT_EQ(c.store.count("SELECT count(*) FROM audit_event WHERE action = 'set_use_in_answers'"), 0);
}

}  // namespace
}  // namespace tolvar::testing
