// Threads: creation, reads with tags and preview, the list order, setters,
// folder names, parameters, title checks and deletion.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "chat_store/fixture.h"
#include "support/migrated_store.h"
#include "support/small_disk.h"

namespace tolvar::testing {
namespace {

using chat::NewThread;
using chat::Role;
using chat::ThreadStore;

struct Threads : ::testing::Test {
    ChatStore s;
    template <class F>
    auto threads(F&& f) {
        return s.db->with_conn_mut([&](db::Connection& c) { return f(ThreadStore(c)); });
    }
    void set_times(const std::string& id, const std::string& created, const std::string& updated) {
        s.run([&](db::Connection& c) -> Result<> {
            TRY(c.execute("UPDATE thread SET created_at = ?2, updated_at = ?3 WHERE id = ?1", id, created, updated));
            return {};
        });
    }
    std::vector<std::string> listed(bool archived = false, std::optional<std::string_view> tag = std::nullopt) {
        auto list = threads([&](ThreadStore t) { return t.list_tagged(archived, tag); });
        std::vector<std::string> titles;
        if (list)
            for (const auto& t : *list) titles.push_back(t.title);
        return titles;
    }
};

TEST_F(Threads, CreateStartsEmptyAndChecksTheAssistant) {
    auto t = threads([](ThreadStore ts) { return ts.create({"Hello", std::nullopt, "local/qwen"}, true); });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->created_at, t->updated_at);
    EXPECT_FALSE(t->pinned || t->archived);
    EXPECT_TRUE(t->private_);
    EXPECT_TRUE(t->tags.empty());
    EXPECT_FALSE(t->preview || t->active_leaf_id || t->params || t->folder);
    EXPECT_EQ(t->model_ref, "local/qwen");

    auto with_builtin = threads([](ThreadStore ts) { return ts.create({"", "tolvar", std::nullopt}, false); });
    ASSERT_TRUE(with_builtin);
    EXPECT_EQ(with_builtin->assistant_id, "tolvar");

    auto count = s.sql_text("SELECT count(*) FROM thread");
    auto bad = threads([](ThreadStore ts) { return ts.create({"x", "nobody", std::nullopt}, false); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no assistant with id nobody");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM thread"), count);

    auto fk = threads([&](ThreadStore ts) { return ts.set_assistant(with_builtin->id, std::string_view("nobody")); });
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error().kind(), "unknown_assistant");
    EXPECT_EQ(s.thread_row(with_builtin->id).assistant_id, "tolvar");
}

TEST_F(Threads, ListOrderFiltersAndPrivacy) {
    auto a = s.thread("a"), b = s.thread("b"), c = s.thread("c"), d = s.thread("d"), e = s.thread("e");
    auto secret = threads([](ThreadStore ts) { return ts.create({"secret", std::nullopt, std::nullopt}, true); });
    ASSERT_TRUE(secret);
    set_times(a, "2025-01-01T00:00:00.000Z", "2025-01-05T00:00:00.000Z");
    set_times(b, "2025-01-02T00:00:00.000Z", "2025-01-02T00:00:00.000Z");
    set_times(c, "2025-01-03T00:00:00.000Z", "2025-01-05T00:00:00.000Z");  // same activity as a, made later
    set_times(d, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z");
    set_times(e, "2025-01-04T00:00:00.000Z", "2025-01-04T00:00:00.000Z");
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_pinned(d, true); }));
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_archived(e, true); }));
    EXPECT_EQ(listed(), (std::vector<std::string>{"d", "c", "a", "b"}));
    EXPECT_EQ(listed(true), (std::vector<std::string>{"d", "c", "a", "e", "b"}));
    // Pinning and archiving leave updated_at alone.
    EXPECT_EQ(s.thread_row(d).updated_at, "2025-01-01T00:00:00.000Z");

    ASSERT_TRUE(s.run([&](db::Connection& conn) { return chat::TagStore(conn).set_tags(b, {"work"}); }));
    ASSERT_TRUE(s.run([&](db::Connection& conn) { return chat::TagStore(conn).set_tags(secret->id, {"Work"}); }));
    EXPECT_EQ(listed(false, "Work"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(listed(false, "WORK"), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(listed(false, "nothing").empty());
    EXPECT_EQ(s.thread_row(secret->id).title, "secret");  // found by id
}

TEST_F(Threads, PreviewIsTheFirstNonBlankQuestionOnTheActiveBranch) {
    auto t = s.thread();
    EXPECT_FALSE(s.thread_row(t).preview);
    chat::NewMessage sys;
    sys.role = Role::system;
    sys.content = "system text";
    s.run([&](db::Connection& c) { return chat::MessageStore(c).append_to_active(t, sys); });
    s.add(t, Role::user, "   ");
    auto reply = s.add(t, Role::assistant, "reply text");
    EXPECT_FALSE(s.thread_row(t).preview);
    auto q = s.add(t, Role::user, std::string(250, 'x') + "é", reply.id);
    EXPECT_EQ(s.thread_row(t).preview, std::string(200, 'x'));
    // On another branch the question is not shown.
    s.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(t, reply.id); });
    EXPECT_FALSE(s.thread_row(t).preview);
    (void)q;
}

TEST_F(Threads, AnEditedFirstQuestionKeepsThePreviewOnTheShownBranch) {
    auto t = s.thread();
    auto first = s.add(t, Role::user, "first question");
    auto reply = s.add(t, Role::assistant, "reply");
    EXPECT_EQ(s.thread_row(t).preview, "first question");
    auto edited = s.root(t, "edited question");
    EXPECT_EQ(s.thread_row(t).preview, "edited question");
    s.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(t, reply.id); });
    EXPECT_EQ(s.thread_row(t).preview, "first question");
    s.run([&](db::Connection& c) { return chat::MessageStore(c).delete_subtree(t, edited.id); });
    EXPECT_EQ(s.thread_row(t).preview, "first question");
    s.run([&](db::Connection& c) { return chat::MessageStore(c).delete_subtree(t, first.id); });
    EXPECT_FALSE(s.thread_row(t).preview);
}

TEST_F(Threads, ListPagesJoinToTheWholeList) {
    // Equal times, pins, archived and tagged rows, so ties and filters cross page edges.
    for (int i = 0; i < 13; ++i) {
        auto t = s.thread("t" + std::to_string(i));
        s.add(t, Role::user, "question " + std::to_string(i));
        set_times(t, "2026-01-0" + std::to_string(1 + i % 3) + "T00:00:00.000Z", i % 4 ? "2026-01-01T00:00:00.000Z" : "2026-02-01T00:00:00.000Z");
        if (i % 5 == 0) {
            ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_pinned(t, true); }));
        }
        if (i % 6 == 1) {
            ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_archived(t, true); }));
        }
        if (i % 2) s.run([&](db::Connection& c) { return chat::TagStore(c).set_tags(t, {"Work"}); });
    }
    for (bool archived : {false, true})
        for (auto tag : {std::optional<std::string_view>{}, std::optional<std::string_view>{"work"}}) {
            auto rows = [](const std::vector<chat::Thread>& list) {
                std::vector<std::string> out;
                for (const auto& t : list)
                    out.push_back(t.id + "|" + t.preview.value_or("-") + "|" + std::to_string(t.tags.size()) + "|" +
                                  std::to_string(t.pinned) + std::to_string(t.archived));
                return out;
            };
            auto whole = threads([&](ThreadStore ts) { return ts.list_tagged(archived, tag); });
            ASSERT_TRUE(whole);
            ASSERT_FALSE(whole->empty());
            for (std::uint64_t size : {1u, 2u, 5u, 100u}) {
                std::vector<std::string> joined;
                for (std::uint64_t offset = 0;; offset += size) {
                    auto page = threads([&](ThreadStore ts) { return ts.list_tagged(archived, tag, {size, offset}); });
                    ASSERT_TRUE(page);
                    auto shown = rows(*page);
                    joined.insert(joined.end(), shown.begin(), shown.end());
                    if (page->size() < size) break;
                }
                EXPECT_EQ(joined, rows(*whole)) << "archived " << archived << " tag " << tag.has_value() << " page " << size;
            }
        }
}

TEST_F(Threads, FolderNamesFollowTheirRulesInOrder) {
    auto t = s.thread();
    struct Case {
        std::string name;
        std::optional<std::string> stored;  // none: refused with reason
        std::string reason;
    };
    std::string two_byte_64, two_byte_65;
    for (int i = 0; i < 64; ++i) two_byte_64 += "é";
    two_byte_65 = two_byte_64 + "é";
    std::vector<Case> cases = {
        {"  Work  ", "Work", ""},
        {"   ", std::nullopt, "A folder needs a name."},
        {std::string(65, 'a'), std::nullopt, "That folder name is too long."},
        {std::string(64, 'a'), std::string(64, 'a'), ""},
        {two_byte_64, two_byte_64, ""},
        {two_byte_65, std::nullopt, "That folder name is too long."},
        {"two\nwords", std::nullopt, "That folder name cannot be used."},
        {"two\u0085words", std::nullopt, "That folder name cannot be used."},
        {"evil\u202Eftp.exe", std::nullopt, "That folder name cannot be used."},
        {"line\u2028separator", std::nullopt, "That folder name cannot be used."},
        {"\nedges\u0085", "edges", ""},
        {"tab\there", std::nullopt, "That folder name cannot be used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_folder(t, std::string_view("before")); }));
        auto r = threads([&](ThreadStore ts) { return ts.set_folder(t, std::string_view(c.name)); });
        if (c.stored) {
            ASSERT_TRUE(r);
            EXPECT_EQ(s.thread_row(t).folder, c.stored);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "that chat change is not possible: " + c.reason);
            EXPECT_EQ(s.thread_row(t).folder, "before");
        }
    }
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_folder(t, std::nullopt); }));
    EXPECT_FALSE(s.thread_row(t).folder);
}

TEST_F(Threads, SettersAndParameters) {
    auto t = s.thread("Old");
    auto before = s.thread_row(t).updated_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.rename(t, "  New "); }));
    EXPECT_EQ(s.thread_row(t).title, "  New ");
    EXPECT_GT(s.thread_row(t).updated_at, before);

    assistants::GenerationParams p;
    p.temperature = 0.7f;
    p.top_k = 40;
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_params(t, p); }));
    EXPECT_EQ(s.sql_text("SELECT params_json FROM thread WHERE id = '" + t + "'"), R"({"temperature":0.7,"top_k":40})");
    EXPECT_EQ(s.thread_row(t).params, p);
    // The widened form older builds wrote reads as the same values.
    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE thread SET params_json = '{\"temperature\":0.699999988079071,\"top_k\":40}' WHERE id = ?1", t));
        return {};
    });
    EXPECT_EQ(s.thread_row(t).params, p);
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_params(t, assistants::GenerationParams{}); }));
    EXPECT_EQ(s.sql_text("SELECT params_json FROM thread WHERE id = '" + t + "'"), "NULL");
    // A stored value that does not parse reads as no parameters.
    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE thread SET params_json = '{\"top_k\": -1}' WHERE id = ?1", t));
        return {};
    });
    EXPECT_FALSE(s.thread_row(t).params);

    for (auto r : {threads([](ThreadStore ts) { return ts.set_pinned("nope", true); }),
                   threads([](ThreadStore ts) { return ts.rename("nope", "x"); }),
                   threads([](ThreadStore ts) { return ts.set_model_ref("nope", std::nullopt); }),
                   threads([](ThreadStore ts) { return ts.set_summary("nope", std::nullopt); })}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "no chat thread with id nope");
    }
    EXPECT_EQ(threads([](ThreadStore ts) { return ts.set_model_ref_if_unset("nope", "local/x"); }), false);
    EXPECT_EQ(threads([&](ThreadStore ts) { return ts.set_model_ref_if_unset(t, "local/x"); }), true);
    EXPECT_EQ(threads([&](ThreadStore ts) { return ts.set_model_ref_if_unset(t, "local/y"); }), false);

    auto cloud = s.thread("cloud");
    auto bare = s.thread("bare");
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_model_ref(cloud, std::string_view("cloud:s1/x")); }));
    ASSERT_TRUE(threads([&](ThreadStore ts) { return ts.set_model_ref(bare, std::string_view("x")); }));
    EXPECT_EQ(threads([](ThreadStore ts) { return ts.clear_model_ref_matching("x"); }), 2u);
    EXPECT_FALSE(s.thread_row(t).model_ref);
    EXPECT_FALSE(s.thread_row(bare).model_ref);
    EXPECT_EQ(s.thread_row(cloud).model_ref, "cloud:s1/x");
}

TEST_F(Threads, TitleTakenFoldsTheGivenTitleFullyAndTheStoredOneAsSqliteDoes) {
    auto mine = s.thread("trip plans");
    auto other = s.thread("Ünïcode TITLE");
    auto accented = s.thread(" été à paris ");
    struct Case {
        std::string title;
        std::string except;
        bool taken;
    };
    for (const auto& c : std::vector<Case>{
             {"  Trip PLANS\u3000", other, true},
             {"trip plans", mine, false},            // only the left-out thread has it
             {"ÉTÉ À PARIS", mine, true},           // the given title folds fully
             {"été à paris", accented, false},
             {"ünïcode title", mine, false},         // non-ASCII capitals of a stored title do not fold
             {"Ünïcode TITLE", other, false},
         }) {
        EXPECT_EQ(threads([&](ThreadStore ts) { return ts.title_taken(c.title, c.except); }), c.taken) << c.title;
    }
}

TEST_F(Threads, DeleteReturnsStoredPathsAndTakesEverythingWithIt) {
    auto t = s.thread();
    auto keep = s.thread("keep");
    chat::NewMessage m;
    m.content = "files";
    s.run([&](db::Connection& c) { return chat::MessageStore(c).append_to_active(t, m); });
    s.add(t, Role::assistant, "reply");
    m.content = "more files";
    s.run([&](db::Connection& c) { return chat::MessageStore(c).append_to_active(t, m); });
    // Lists no write here makes (a store an older version wrote): the delete
    // still gathers every path they hold, and a damaged list counts as empty.
    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE message SET attachments_json = ?2 WHERE content = ?1", "files",
                      R"([{"id":"a1","path":"/data/attachments/a1"},{"id":"a2"},"junk",{"path":3},{"path":"/data/attachments/a2"}])"));
        TRY(c.execute("UPDATE message SET attachments_json = '[{\"path\":' WHERE content = 'reply'"));
        TRY(c.execute("UPDATE message SET attachments_json = ?2 WHERE content = ?1", "more files",
                      R"([{"path":"/data/attachments/b"}])"));
        return {};
    });
    s.add(keep, Role::user, "stays");
    ASSERT_TRUE(s.run([&](db::Connection& c) { return chat::TagStore(c).set_tags(t, {"x"}); }));

    auto paths = threads([&](ThreadStore ts) { return ts.delete_thread(t); });
    ASSERT_TRUE(paths);
    std::vector<std::string> got;
    for (const auto& p : *paths) got.push_back(p.path);
    EXPECT_EQ(got, (std::vector<std::string>{"/data/attachments/a1", "/data/attachments/a2", "/data/attachments/b"}));
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message WHERE thread_id = '" + t + "'"), "0");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM thread_tag"), "0");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message"), "1");
    auto again = threads([&](ThreadStore ts) { return ts.delete_thread(t); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), "unknown_thread");
}

TEST_F(Threads, DeletePrivateRemovesOnlyPrivateThreads) {
    auto open = s.thread("open");
    std::vector<std::string> secret;
    for (int i = 0; i < 3; ++i) {
        auto t = threads([](ThreadStore ts) { return ts.create({"p", std::nullopt, std::nullopt}, true); });
        ASSERT_TRUE(t);
        chat::NewMessage m;
        m.content = "x";
        m.attachments_json = fmt::format(
            R"([{{"id":"0a1{0}","kind":"document","name":"t.txt","bytes":1,"mime":"text/plain","path":"0a1{0}/t.txt"}}])", i);
        s.run([&](db::Connection& c) { return chat::MessageStore(c).append_to_active(t->id, m); });
    }
    auto paths = threads([](ThreadStore ts) { return ts.delete_private(); });
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->size(), 3u);
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM thread"), "1");
    EXPECT_EQ(s.thread_row(open).title, "open");
}

TEST_F(Threads, OverlongTextsAreRefusedWholeAndNothingIsKept) {
    using chat::MessageStore;
    using chat::NewMessage;
    const std::string id = s.thread("Kept");
    const auto before = s.sql_text("SELECT count(*) FROM message") + "/" + s.sql_text("SELECT count(*) FROM thread");
    // "é" is two bytes: the limits count characters.
    auto chars = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += "\xC3\xA9";
        return t;
    };
    auto message = [&](std::string text) {
        return s.db->with_conn_mut([&](db::Connection& c) -> Result<std::size_t> {
            NewMessage m;
            m.content = std::move(text);
            TRY(MessageStore(c).append_to_active(id, m));
            return 0;
        });
    };
    struct Case {
        std::string what;
        std::function<Result<std::size_t>(std::string)> store;
        std::size_t limit;
    };
    const std::vector<Case> cases{
        {"message", message, chat::max_message_chars},
        {"title of a new chat", [&](std::string t) {
             return threads([&](ThreadStore ts) -> Result<std::size_t> { TRY(ts.create({t, std::nullopt, std::nullopt}, false)); return 0; });
         }, chat::max_title_chars},
        {"renamed title", [&](std::string t) {
             return threads([&](ThreadStore ts) -> Result<std::size_t> { TRY(ts.rename(id, t)); return 0; });
         }, chat::max_title_chars},
        {"model of a new chat", [&](std::string t) {
             return threads([&](ThreadStore ts) -> Result<std::size_t> { TRY(ts.create({"m", std::nullopt, "local/" + t}, false)); return 0; });
         }, chat::max_model_ref_chars},
        {"model set on a chat", [&](std::string t) {
             return threads([&](ThreadStore ts) -> Result<std::size_t> { TRY(ts.set_model_ref(id, std::string_view(t))); return 0; });
         }, chat::max_model_ref_chars},
    };
    for (const auto& c : cases) {
        auto refused = c.store(chars(c.limit + 1 - (c.what.starts_with("model of") ? 6 : 0)));
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind(), "too_long") << c.what;
        EXPECT_EQ(refused.error().to_json()["max_chars"], c.limit) << c.what;
        EXPECT_EQ(s.sql_text("SELECT count(*) FROM message") + "/" + s.sql_text("SELECT count(*) FROM thread"), before)
            << c.what;
    }
    EXPECT_EQ(s.thread_row(id).title, "Kept");
    EXPECT_FALSE(s.thread_row(id).model_ref);
    // A huge one is refused as quickly, not stored and not cut.
    auto huge = message(std::string(60u << 20, 'x'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), "too_long");
    // At the limit each is kept whole.
    for (const auto& c : cases) EXPECT_TRUE(c.store(chars(c.limit - (c.what.starts_with("model of") ? 6 : 0)))) << c.what;
    EXPECT_EQ(s.thread_row(id).title, chars(chat::max_title_chars));
}

TEST(ThreadsOnAFullDisk, ANewChatOrMessageSaysTheDiskIsFull) {
    SmallDisk disk;
    ASSERT_TRUE(disk.mounted()) << disk.error();
    auto conn = open_migrated_store(disk / "tolvar.sqlite3");
    auto thread = ThreadStore(conn).create({"Before", std::nullopt, std::nullopt}, false);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    disk.fill();
    auto created = ThreadStore(conn).create({"Trip", std::nullopt, std::nullopt}, false);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), "storage_failure");
    EXPECT_NE(created.error().message().find("the disk is full"), std::string::npos) << created.error().message();
    chat::NewMessage m;
    m.content = std::string(64 << 10, 'q');
    auto added = chat::MessageStore(conn).append_to_active(thread->id, m);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find("the disk is full"), std::string::npos) << added.error().message();
    disk.free();
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM thread")->value_or(-1), 1);
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM message")->value_or(-1), 0);
}

}  // namespace
}  // namespace tolvar::testing
