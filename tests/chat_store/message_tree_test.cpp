// The message tree on real store files, plain and encrypted: inserts and
// their checks, paths, versions, switching, regenerate, edit, deleting
// subtrees, and the sync marks.
#include <gtest/gtest.h>

#include "chat/message_store.h"
#include "chat_store/fixture.h"

namespace tolvar::testing {
namespace {

using chat::MessageStore;
using chat::NewMessage;
using chat::Role;

class MessageTree : public ::testing::TestWithParam<bool> {
protected:
    ChatStore s{GetParam()};

    std::vector<std::string> path_ids(const std::string& thread_id) {
        auto path = s.run([&](db::Connection& c) { return MessageStore(c).active_path(thread_id); });
        std::vector<std::string> ids;
        if (path)
            for (const auto& m : *path) ids.push_back(m.id);
        return ids;
    }
    std::optional<std::string> leaf(const std::string& thread_id) { return s.thread_row(thread_id).active_leaf_id; }
};

INSTANTIATE_TEST_SUITE_P(Store, MessageTree, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(MessageTree, AppendsBuildTheActiveBranchAndMoveTheThread) {
    auto t = s.thread();
    auto before = s.thread_row(t);
    EXPECT_TRUE(path_ids(t).empty());
    auto q = s.add(t, Role::user, "question");
    EXPECT_FALSE(q.parent_id);
    EXPECT_EQ(q.id.size(), 36u);
    EXPECT_EQ(q.id[14], '4');
    EXPECT_NE(std::string("89ab").find(q.id[19]), std::string::npos);
    auto r = s.run([&](db::Connection& c) { return MessageStore(c).append_to_active(t, NewMessage::empty()); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parent_id, q.id);
    EXPECT_EQ(r->role, Role::assistant);
    EXPECT_EQ(r->content, "");
    EXPECT_EQ(r->attachments_json, "[]");
    EXPECT_FALSE(r->finish);
    EXPECT_EQ(path_ids(t), (std::vector<std::string>{q.id, r->id}));
    EXPECT_EQ(leaf(t), r->id);
    EXPECT_GE(s.thread_row(t).updated_at, before.updated_at);
}

TEST_P(MessageTree, RefusedInsertsWriteNothing) {
    auto t = s.thread();
    auto other = s.thread("Other");
    auto foreign = s.add(other, Role::user, "elsewhere");
    auto q = s.add(t, Role::user, "question");
    auto count = [&] { return s.sql_text("SELECT count(*) FROM message"); };
    auto was = count();
    auto leaf_was = leaf(t);

    struct Case {
        const char* name;
        std::string thread;
        std::optional<std::string> parent;
        std::string attachments, refs;
        std::string kind;
        std::string detail;
    };
    std::vector<Case> cases = {
        {"attachments object", t, std::nullopt, "{}", "[]", "invalid_chat_operation", "attachments_json must be a JSON array"},
        {"attachments not JSON", t, std::nullopt, "[oops", "[]", "invalid_chat_operation", "attachments_json must be a JSON array"},
        {"refs not an array", t, std::nullopt, "[]", "3", "invalid_chat_operation", "memory_refs_json must be a JSON array"},
        // Each entry is held to the form the write gives it, as from a peer.
        {"an attachment outside its folder", t, std::nullopt,
         R"([{"id":"ab12","kind":"image","name":"p.png","bytes":5,"mime":"image/png","path":"../../etc/passwd"}])", "[]",
         "invalid_chat_operation", "attachments_json: entry 1 its path is not in its own folder"},
        {"an attachment record cut short", t, std::nullopt, R"([{"id":"ab12","path":"ab12/p.png"}])", "[]",
         "invalid_chat_operation", "attachments_json: entry 1 is not a record of its kind"},
        {"a ref to no memory", t, std::nullopt, "[]", R"([{"memoryId":"m1","snippet":"s"}])", "invalid_chat_operation",
         "memory_refs_json: entry 1 names no memory id"},
        {"unknown thread", "no-such-thread", std::nullopt, "[]", "[]", "unknown_thread", "no-such-thread"},
        {"parent of another thread", t, foreign.id, "[]", "[]", "unknown_message", foreign.id},
        {"missing parent", t, "no-such-message", "[]", "[]", "unknown_message", "no-such-message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage m;
        m.content = "x";
        m.attachments_json = c.attachments;
        m.memory_refs_json = c.refs;
        auto r = s.db->with_conn_mut([&](db::Connection& conn) {
            std::optional<std::string_view> parent;
            if (c.parent) parent = *c.parent;
            return MessageStore(conn).append(c.thread, parent, m);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(count(), was);
    EXPECT_EQ(leaf(t), leaf_was);
    EXPECT_EQ(leaf_was, q.id);
}

TEST_P(MessageTree, VersionsSwitchAndLeafUnderFollowTheNewestChild) {
    auto t = s.thread();
    auto q1 = s.add(t, Role::user, "first question");
    auto a1 = s.add(t, Role::assistant, "answer one");
    auto a1b = s.add(t, Role::user, "follow-up", a1.id);
    // A second root: the first question edited.
    auto q2 = s.run([&](db::Connection& c) { return MessageStore(c).edit_as_new_branch(t, q1.id, "second question"); });
    ASSERT_TRUE(q2);
    EXPECT_FALSE(q2->parent_id);
    auto a2 = s.add(t, Role::assistant, "answer two");
    auto r = s.run([&](db::Connection& c) -> Result<std::pair<chat::VersionInfo, chat::VersionInfo>> {
        MessageStore store(c);
        return std::pair{TRY(store.version_info(q1.id)), TRY(store.version_info(q2->id))};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (chat::VersionInfo{1, 2}));
    EXPECT_EQ(r->second, (chat::VersionInfo{2, 2}));
    auto siblings = s.run([&](db::Connection& c) { return MessageStore(c).siblings(q2->id); });
    ASSERT_TRUE(siblings);
    ASSERT_EQ(siblings->size(), 2u);
    EXPECT_EQ((*siblings)[0].id, q1.id);

    // Switching to the older question shows the newest leaf under it.
    auto switched = s.run([&](db::Connection& c) { return MessageStore(c).switch_to_version(t, q1.id); });
    ASSERT_TRUE(switched);
    EXPECT_EQ(*switched, a1b.id);
    EXPECT_EQ(path_ids(t), (std::vector<std::string>{q1.id, a1.id, a1b.id}));

    // leaf_under follows the child made last at each level, not the active branch.
    auto a1c = s.add(t, Role::assistant, "another reply", q1.id);
    auto newest = s.run([&](db::Connection& c) { return MessageStore(c).leaf_under(q1.id); });
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, a1c.id);

    // A message of another thread is unknown here.
    auto other = s.thread("Other");
    auto wrong = s.db->with_conn([&](db::Connection& c) { return MessageStore(c).switch_to_version(other, q1.id); });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), "unknown_message");
    (void)a2;
}

TEST_P(MessageTree, RegenerateAndEditMakeSiblings) {
    auto t = s.thread();
    NewMessage q;
    q.content = "hi";
    q.attachments_json = R"([{"id":"ab12","kind":"image","name":"p.png","bytes":5,"mime":"image/png","path":"ab12/p.png"}])";
    q.memory_refs_json = R"([{"memoryId":"00000000-0000-4000-8000-0000000000a1","snippet":"s"}])";
    auto question = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::nullopt, q); });
    ASSERT_TRUE(question);
    NewMessage reply = NewMessage::empty();
    reply.model_ref = "local/qwen";
    auto answer = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::string_view(question->id), reply); });
    ASSERT_TRUE(answer);

    auto again = s.run([&](db::Connection& c) { return MessageStore(c).regenerate(t, answer->id); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->parent_id, question->id);
    EXPECT_EQ(again->model_ref, "local/qwen");
    EXPECT_EQ(again->content, "");
    EXPECT_EQ(leaf(t), again->id);

    auto refused = s.db->with_conn_mut([&](db::Connection& c) { return MessageStore(c).regenerate(t, question->id); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "that chat change is not possible: only an assistant reply can be regenerated");

    auto blank = s.db->with_conn_mut([&](db::Connection& c) { return MessageStore(c).edit_as_new_branch(t, question->id, " \u3000\n"); });
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), "empty_content");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message"), "3");

    auto edited = s.run([&](db::Connection& c) { return MessageStore(c).edit_as_new_branch(t, question->id, "  hi "); });
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->content, "  hi ");
    EXPECT_EQ(edited->attachments_json, q.attachments_json);
    EXPECT_EQ(edited->memory_refs_json, q.memory_refs_json);
    EXPECT_FALSE(edited->finish);

    auto edited_reply = s.run([&](db::Connection& c) { return MessageStore(c).edit_as_new_branch(t, answer->id, "better"); });
    ASSERT_TRUE(edited_reply);
    EXPECT_EQ(edited_reply->finish, "stop");
    EXPECT_EQ(edited_reply->role, Role::assistant);
}

TEST_P(MessageTree, DeleteSubtreeMovesTheLeafAndDropsACoveredSummary) {
    auto t = s.thread();
    auto q = s.add(t, Role::user, "q");
    auto older = s.add(t, Role::assistant, "older reply");
    auto under_older = s.add(t, Role::user, "follow-up", older.id);
    auto newer = s.add(t, Role::assistant, "newer reply", q.id);
    auto del = [&](const std::string& id) {
        return s.run([&](db::Connection& c) { return MessageStore(c).delete_subtree(t, id); });
    };
    auto summarise = [&](const std::string& through) {
        s.run([&](db::Connection& c) { return chat::ThreadStore(c).set_summary(t, std::pair{std::string("sum"), through}); });
    };

    // The active reply goes: the newest leaf under the remaining sibling.
    summarise(under_older.id);
    ASSERT_TRUE(del(newer.id));
    EXPECT_EQ(leaf(t), under_older.id);
    EXPECT_EQ(s.thread_row(t).summary, "sum");  // the summary's message is elsewhere

    // A branch without the active leaf: the leaf stays.
    auto side = s.add(t, Role::assistant, "side", q.id);
    ASSERT_TRUE(s.run([&](db::Connection& c) { return MessageStore(c).set_active_leaf(t, under_older.id); }));
    ASSERT_TRUE(del(side.id));
    EXPECT_EQ(leaf(t), under_older.id);

    // An ancestor of the summary's message: the summary goes, the leaf moves to the parent.
    ASSERT_TRUE(del(older.id));
    EXPECT_EQ(leaf(t), q.id);
    EXPECT_FALSE(s.thread_row(t).summary);
    EXPECT_FALSE(s.thread_row(t).summary_through_id);
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message"), "1");

    // The only root: no leaf.
    ASSERT_TRUE(del(q.id));
    EXPECT_FALSE(leaf(t));
    EXPECT_TRUE(path_ids(t).empty());
}

TEST_P(MessageTree, ASummaryAboveTheDeletedMessageStays) {
    auto t = s.thread();
    auto q = s.add(t, Role::user, "q");
    auto a = s.add(t, Role::assistant, "a");
    s.run([&](db::Connection& c) { return chat::ThreadStore(c).set_summary(t, std::pair{std::string("sum"), q.id}); });
    ASSERT_TRUE(s.run([&](db::Connection& c) { return MessageStore(c).delete_subtree(t, a.id); }));
    EXPECT_EQ(s.thread_row(t).summary_through_id, q.id);
}

TEST_P(MessageTree, SyncMarksAppearOnlyOnceSyncIsOn) {
    auto t = s.thread();
    auto q = s.add(t, Role::user, "q");
    auto a = s.add(t, Role::assistant, "a");
    auto regen = s.run([&](db::Connection& c) { return MessageStore(c).regenerate(t, a.id); });
    ASSERT_TRUE(regen);
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message WHERE fork IS NOT NULL OR authored_parent_id IS NOT NULL"), "0");

    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("INSERT INTO sync_self (id, device_id, epoch, created_ms) VALUES (1, 'dev', 1, 0)"));
        return {};
    });
    auto first_child = s.add(t, Role::user, "follow-up", regen->id);
    auto regen2 = s.run([&](db::Connection& c) { return MessageStore(c).regenerate(t, regen->id); });
    auto edit = s.run([&](db::Connection& c) { return MessageStore(c).edit_as_new_branch(t, q.id, "q2"); });
    auto plain_sibling = s.root(t, "another root, typed");
    ASSERT_TRUE(regen2 && edit);
    auto fork = [&](const std::string& id) { return s.sql_text("SELECT fork FROM message WHERE id = '" + id + "'"); };
    EXPECT_EQ(fork(first_child.id), "NULL");
    EXPECT_EQ(fork(regen2->id), "regenerate");
    EXPECT_EQ(fork(edit->id), "edit");
    EXPECT_EQ(fork(plain_sibling.id), "edit");  // a later root is a sibling of the first
    EXPECT_EQ(s.sql_text("SELECT authored_parent_id FROM message WHERE id = '" + regen2->id + "'"), q.id);
}

TEST_P(MessageTree, AClosedStoreRunsNoClosure) {
    auto conn = s.db->release();
    bool ran = false;
    auto r = s.db->with_conn([&](db::Connection&) -> Result<> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "store_unavailable");
    EXPECT_FALSE(ran);
    s.db->replace(std::move(*conn));
}

TEST_P(MessageTree, AWriterInsideAnOpenTransactionIsRefusedAndLeavesItOpen) {
    auto t = s.thread();
    auto r = s.db->with_conn_mut([&](db::Connection& c) -> Result<chat::Message> {
        TRY(c.exec("BEGIN"));
        auto nested = MessageStore(c).append(t, std::nullopt, NewMessage::empty());
        EXPECT_FALSE(c.autocommit());  // the outer transaction is untouched
        TRY(c.exec("ROLLBACK"));
        return nested;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "storage_failure");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message"), "0");
}

}  // namespace
}  // namespace tolvar::testing
