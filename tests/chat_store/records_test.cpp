// The row readers, the transaction guard and the Unicode text helpers the
// chat stores are built on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "chat/records.h"
#include "chat/thread_store.h"
#include "chat_store/fixture.h"
#include "db/tx.h"
#include "schema/open.h"
#include "text.h"

namespace tolvar::testing {
namespace {

using chat::Role;

// Reads the one message of a store after a column has been set to a value.
Result<chat::Message> read_with(ChatStore& s, const std::string& column, const std::string& value_sql) {
    // Neither statement has a WHERE and one row is read, so the store must hold exactly one
    // message.
    return s.db->with_conn_mut([&](db::Connection& c) -> Result<chat::Message> {
        // The value is pasted in as SQL, so the literal picks the storage class: 'fast' with its
        // quotes is text, x'00' a blob, 2.5 a real.
        TRY(c.exec("UPDATE message SET " + column + " = " + value_sql));
        auto stmt = TRY(c.prepare("SELECT " + std::string(chat::message_columns) + " FROM message"));
        TRY(stmt.step());
        // Kept as a Result and not unwrapped with TRY, so that a failed read still reaches the
        // UPDATE that restores the column.
        auto m = chat::message_from_row(stmt);
        // One step leaves the SELECT active; the reset ends it before the same table is written.
        // It must come after the row is read, because SQLite's column values do not outlive it.
        stmt.reset();
        // With the column back at NULL, a value that cannot be read does not spoil the next case,
        // which may be about another column.
        TRY(c.exec("UPDATE message SET " + column + " = NULL"));
        return m;
    });
}

TEST(RowReaders, MessageColumnsOfTheWrongTypeFailAsStorage) {
    ChatStore s;
    auto t = s.thread();
    s.add(t, Role::assistant, "x");
    struct Case {
        // The value is SQL text. The detail is only a part of the error message, and is looked at
        // only when the read should fail.
        std::string column, value;
        bool reads;
        std::string detail;
    };
    // An index in a message is the zero-based place in the SELECT list: tokens_in is 8, tps is 10.
    // For ttft_ms the -1 has the right type and fails on its range, while memories_available
    // accepts -3.
    for (const auto& c : std::vector<Case>{
             {"tps", "3", true, ""},            // an integer reads as a real
             {"tps", "2.5", true, ""},
             {"tps", "'fast'", false, "invalid column type Text at index 10, name tps"},
             {"tokens_in", "1.5", false, "invalid column type Real at index 8, name tokens_in"},
             {"ttft_ms", "-1", false, "out of range"},
             {"load_ms", "7", true, ""},
             {"memories_available", "-3", true, ""},
             {"reasoning", "x'00'", false, "invalid column type Blob"},
         }) {
        SCOPED_TRACE(c.column + " = " + c.value);
        auto m = read_with(s, c.column, c.value);
        if (c.reads) {
            EXPECT_TRUE(m) << m.error().message();
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().kind(), "storage_failure");
            EXPECT_NE(m.error().message().find(c.detail), std::string::npos) << m.error().message();
        }
    }
    // The role's CHECK keeps other texts out of the table, so read a made-up row.
    auto unknown = s.db->with_conn([&](db::Connection& c) -> Result<chat::Message> {
        // The reader goes by position: 'robot' stands at index 3, where the role belongs, though
        // that result column is not named role. The other columns must keep the order the reader
        // expects.
        auto stmt = TRY(c.prepare("SELECT id, thread_id, parent_id, 'robot', content, reasoning, attachments_json, "
                                  "model_ref, tokens_in, tokens_out, tps, finish, created_at, memory_refs_json, "
                                  "model_label, notice_kind, notice_text, ttft_ms, load_ms, document_sources_json, "
                                  "thinking_ms, memories_available FROM message"));
        TRY(stmt.step());
        return chat::message_from_row(stmt);
    });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "storage failure: unknown message role robot in the database");
}

TEST(RowReaders, ThreadTagsSplitAndSortByBytes) {
    ChatStore s;
    auto t = s.db->with_conn([&](db::Connection& c) -> Result<chat::Thread> {
        // A row of constants needs no stored thread. The tags arrive as one text joined by
        // character 31, in the order b, B, a; sorted by bytes they are B (66), a (97), b (98).
        auto stmt = TRY(c.prepare("SELECT 'id', 't', NULL, NULL, 'c', 'u', 1, 0, NULL, NULL, NULL, 2, '{\"top_p\":0.5}', "
                                  "NULL, 'b' || char(31) || 'B' || char(31) || 'a', NULL"));
        TRY(stmt.step());
        return chat::thread_from_row(stmt);
    });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tags, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_TRUE(t->pinned);
    EXPECT_FALSE(t->private_);  // only 1 is true
    ASSERT_TRUE(t->params);
    EXPECT_EQ(t->params->top_p, 0.5f);
}

TEST(Tx, RollsBackUnlessCommittedAndRefusesNesting) {
    ChatStore s;
    auto r = s.db->with_conn_mut([&](db::Connection& c) -> Result<std::string> {
        {
            // The inner block ends this guard without a commit, which must undo the insert of
            // 'gone' and put the connection back in autocommit mode.
            auto tx = TRY(db::Tx::immediate(c));
            TRY(c.exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('gone', '', 'x', 'x')"));
            auto nested = db::Tx::deferred(c);
            EXPECT_FALSE(nested);
            EXPECT_EQ(nested.error().kind(), "storage_failure");
            // The refused second guard must leave the outer transaction open.
            EXPECT_FALSE(c.autocommit());
        }
        EXPECT_TRUE(c.autocommit());
        auto tx = TRY(db::Tx::deferred(c));
        TRY(c.exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('kept', '', 'x', 'x')"));
        TRY(tx.commit());
        // One text shows both outcomes: a surviving first insert would add 'gone' to the list.
        // Over an empty table group_concat gives NULL, hence the fallback below.
        auto ids = TRY(c.query_value<std::string>("SELECT group_concat(id) FROM thread"));
        return ids.value_or("");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "kept");
}

TEST(Tx, WritesFromTwoConnectionsAtOnceWaitTheirTurn) {
    ChatStore s;
    // Each writer appends to its own thread, so the two compete for the database and not for the
    // same leaf.
    const std::string first = s.thread("one");
    const std::string second = s.thread("two");
    auto opened = schema::open_with_key(s.path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    auto other = std::make_shared<db::ChatDb>(std::move(*opened));
    std::atomic<int> failed{0};
    std::string why;
    std::mutex why_mutex;
    // Each write reads the thread's leaf before it inserts, so two writers
    // overlap between read and write many times in a few hundred rounds.
    const auto writer = [&](db::ChatDb& store, const std::string& thread) {
        for (int i = 0; i < 300; ++i) {
            auto r = store.with_conn_mut([&](db::Connection& c) {
                chat::NewMessage m;
                m.content = "m" + std::to_string(i);
                return chat::MessageStore(c).append_to_active(thread, m);
            });
            // The count goes up only on a failure, and the atomic increment returns 0 to just one
            // caller, so the text kept is that of the first failure counted.
            if (!r && failed++ == 0) {
                std::lock_guard lock(why_mutex);
                why = r.error().message();
            }
        }
    };
    // std::thread copies its arguments, so the stores go in by std::ref and must outlive the
    // joins. The thread ids are copied.
    std::thread a(writer, std::ref(*s.db), first);
    std::thread b(writer, std::ref(*other), second);
    a.join();
    b.join();
    // The reason can be read without the mutex here, as both writers have been joined.
    EXPECT_EQ(failed.load(), 0) << why;
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message"), "600");
}

TEST(Text, FullCaseMappingAndProperties) {
    struct Case {
        const char* in;
        const char* lower;
    };
    for (const auto& c : std::vector<Case>{{"Work", "work"},
                                           {"ÀÉÎ", "àéî"},
                                           {"ΟΔΟΣ", "οδος"},          // final sigma
                                           {"İstanbul", "i̇stanbul"},  // one letter becomes two
                                           {"ẞ", "ß"},
                                           {"", ""}}) {
        EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
    }
    EXPECT_EQ(text::upper_char(U'ß'), "SS");
    // The result is text and not one character, because a mapping can grow: this one is an i
    // followed by a combining dot.
    EXPECT_EQ(text::lower_char(U'İ'), "i̇");
    EXPECT_EQ(text::upper_char(U'a'), "A");
    EXPECT_TRUE(text::is_alphabetic(U'ж'));
    EXPECT_FALSE(text::is_alphabetic(U'1'));
    EXPECT_TRUE(text::is_numeric(U'٣'));  // Nd
    EXPECT_TRUE(text::is_numeric(U'Ⅻ'));  // Nl
    EXPECT_TRUE(text::is_numeric(U'½'));  // No
    EXPECT_FALSE(text::is_numeric(U'x'));
    // Besides ASCII blanks, the ideographic space U+3000 and the no-break space U+00A0 separate
    // words, and runs or trailing blanks give no empty words.
    EXPECT_EQ(text::split_white_space("\u3000 one\ttwo\u00a0three  "),
              (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_TRUE(text::split_white_space(" \n ").empty());
    std::string s = "aé€😀";  // 1, 2, 3 and 4 bytes
    // The characters start at bytes 0, 1, 3 and 6, and the text is 10 bytes long. An offset inside
    // a character moves back to its start, so 5 gives 3 and 9 gives 6; one past the end gives the
    // size.
    EXPECT_EQ(text::floor_char_boundary(s, 0), 0u);
    EXPECT_EQ(text::floor_char_boundary(s, 2), 1u);
    EXPECT_EQ(text::floor_char_boundary(s, 3), 3u);
    EXPECT_EQ(text::floor_char_boundary(s, 5), 3u);
    EXPECT_EQ(text::floor_char_boundary(s, 9), 6u);
    EXPECT_EQ(text::floor_char_boundary(s, 99), s.size());
    // Shorter, longer and empty replacements; a match made by a replacement is not replaced again.
    const struct { std::string_view in, from, to, want; } swaps[] = {
        {"don’t won’t", "’", "'", "don't won't"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"", "x", "y", ""},
        {"no match", "zz", "y", "no match"},
        {"same", "", "y", "same"},
    };
    // An empty search text returns the input unchanged. In "aaa" each original letter is replaced
    // once, which gives six letters.
    for (const auto& c : swaps) EXPECT_EQ(text::replace_all(c.in, c.from, c.to), c.want) << c.in;
}

}  // namespace
}  // namespace tolvar::testing
