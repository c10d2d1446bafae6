// What a large store costs the person, on an encrypted store. The
// conversation list at 1k / 10k / 100k threads: the whole list as it was
// read before (every row, each preview walked up its branch) against the
// whole list now and its first page of 50. One chat of 100 / 1k / 10k /
// 100k messages (every answer with its model) with a summary stored 40
// messages before its end: the context as it was built before (the whole
// branch read) against the build now, and the chat's messages whole
// against their newest page. Before and after alternate in one run; the new
// reads are then timed once more on their own (the old whole reads fill
// the page cache), and the list's first page on a store just opened. Goals
// at 100k: that first page of 50 ≤ 10 ms (p95; no screen asks for the whole
// list), a chat opens in ≤ 50 ms, its context in ≤ 20 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "goal.h"
#include "chat/context.h"
#include "chat/message_store.h"
#include "chat/records.h"
#include "chat/rows.h"
#include "chat/thread_store.h"
#include "chat/view.h"
#include "schema/open.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view key_hex = "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1";

// The list's columns with the preview always walked up the branch.
const std::string walked_columns =
    "id, title, assistant_id, model_ref, created_at, updated_at, pinned, archived, active_leaf_id, summary, "
    "summary_through_id, private, params_json, folder, "
    "(SELECT group_concat(tag, char(31)) FROM (SELECT tag, tag_key FROM thread_tag tt WHERE tt.thread_id = thread.id "
    "ORDER BY tag_key)), "
    "(SELECT substr(m.content, 1, 200) FROM message m WHERE m.role = 'user' AND trim(m.content) <> '' AND m.id IN "
    "(WITH RECURSIVE up(id) AS ( SELECT id FROM message WHERE id = thread.active_leaf_id UNION SELECT p.parent_id "
    "FROM message p JOIN up ON p.id = up.id WHERE p.parent_id IS NOT NULL ) SELECT id FROM up) ORDER BY m.n LIMIT 1)";

void must(bool ok) {
    if (!ok) std::abort();
}

struct Store {
    fs::path dir;
    std::unique_ptr<db::ChatDb> db;
    explicit Store(std::string_view name) {
        dir = fs::temp_directory_path() / fmt::format("tolvar-bench-size-{}-{}", name, ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        reopen();
    }
    // Closes the store and opens it again as the app does at a start, so the
    // next read meets an empty page cache.
    void reopen() {
        db.reset();
        auto conn = schema::open_with_key(dir / "encrypted.sqlite3", key_hex);
        must(bool(conn));
        db = std::make_unique<db::ChatDb>(std::move(*conn));
    }
    ~Store() {
        db.reset();
        fs::remove_all(dir);
    }
    template <class F>
    auto read(F&& body) {
        return db->with_conn([&](db::Connection& c) { return body(c); }).value();
    }
};

std::string uuid(int a, int b) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", a, b); }

// Threads of a question and an answer each, three tags apiece.
void load_threads(db::Connection& conn, int count) {
    must(bool(conn.exec("BEGIN")));
    auto thread = conn.prepare("INSERT INTO thread (id, title, created_at, updated_at, active_leaf_id) VALUES (?1, ?2, ?3, ?3, ?4)");
    auto tag = conn.prepare("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES (?1, ?2, ?3, ?4)");
    auto message = conn.prepare(
        "INSERT INTO message (id, thread_id, parent_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    const char* tags[] = {"Work", "Travel", "Family", "Health", "Money"};
    for (int t = 0; t < count; ++t) {
        const std::string id = uuid(t, t);
        const std::string at = fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + t / 86400 % 28, t / 3600 % 24,
                                           t / 60 % 60, t % 60, t % 1000);
        const std::string question = uuid(t, 1'000'000), answer = uuid(t, 2'000'000);
        thread->reset();
        must(bool(thread->bind_all(id, fmt::format("Conversation {}", t), at, answer)) && bool(thread->step()));
        for (int k = 0; k < 3; ++k) {
            const std::string name = tags[(t + k) % 5];
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            tag->reset();
            must(bool(tag->bind_all(id, name, key, at)) && bool(tag->step()));
        }
        message->reset();
        must(bool(message->bind_all(question, id, std::optional<std::string>{}, "user", "How do I plan the week ahead?", at)));
        must(bool(message->step()));
        message->reset();
        must(bool(message->bind_all(answer, id, question, "assistant", "Start with the fixed appointments.", at)));
        must(bool(message->step()));
    }
    must(bool(conn.exec("COMMIT")));
}

struct Chat {
    std::string thread;
    std::string leaf;
};

// One chain of alternating questions and answers, the summary stored 40
// messages before the end.
Chat load_chat(db::Connection& conn, int number, int count) {
    must(bool(conn.exec("BEGIN")));
    const std::string id = uuid(900'000 + number, 0);
    must(bool(conn.execute("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?1, 'Long', "
                           "'2026-02-01T00:00:00.000Z', '2026-02-01T00:00:00.000Z')",
                           id)));
    auto message = conn.prepare(
        "INSERT INTO message (id, thread_id, parent_id, role, content, created_at, finish, model_ref) VALUES (?1, ?2, "
        "?3, ?4, ?5, '2026-02-01T00:00:00.000Z', ?6, ?7)");
    std::optional<std::string> parent;
    std::string through;
    for (int i = 0; i < count; ++i) {
        const std::string mid = uuid(900'000 + number, i + 1);
        const bool user = i % 2 == 0;
        std::string content = fmt::format("Message {} of the long chat about the garden, the roof and the week ", i);
        content += user ? "ahead?" : "and here is what to do first, then second, then third.";
        message->reset();
        must(bool(message->bind_all(mid, id, parent, user ? "user" : "assistant", content,
                                    user ? std::optional<std::string>{} : std::optional<std::string>{"stop"},
                                    user ? std::optional<std::string>{} : std::optional<std::string>{"local/tiny"})));
        must(bool(message->step()));
        parent = mid;
        if (i == count - 41) through = mid;
    }
    must(bool(conn.execute("UPDATE thread SET active_leaf_id = ?2, summary = 'Earlier: the garden and the roof.', "
                           "summary_through_id = ?3 WHERE id = ?1",
                           id, *parent, through)));
    must(bool(conn.exec("COMMIT")));
    return {id, *parent};
}

double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::size_t(std::ceil(0.95 * double(v.size()))) - 1];
}

template <class F>
double timed(F&& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ThreadList(benchmark::State& state) {
    const int count = int(state.range(0));
    Store store("threads");
    must(bool(store.db->with_conn_mut([&](db::Connection& c) -> Result<bool> {
        load_threads(c, count);
        return true;
    })));
    static const std::string walked = fmt::format(
        "SELECT {} FROM thread WHERE private = 0 AND archived = 0 ORDER BY pinned DESC, max(updated_at, created_at) "
        "DESC, created_at DESC, id",
        walked_columns);
    const int rounds = count >= 100'000 ? 8 : 30;
    for (auto _ : state) {
        std::vector<double> before, whole, page;
        std::size_t listed = 0;
        for (int i = 0; i < rounds + 2; ++i) {
            const double b = timed([&] {
                auto rows = store.read([&](db::Connection& c) {
                    return chat::rows::read_all(c, walked, chat::thread_from_row);
                });
                listed = rows.size();
            });
            const double w = timed([&] {
                auto rows = store.read([](db::Connection& c) { return chat::ThreadStore(c).list_tagged(false, std::nullopt); });
                must(rows.size() == listed);
            });
            const double p = timed([&] {
                auto rows = store.read([](db::Connection& c) {
                    return chat::ThreadStore(c).list_tagged(false, std::nullopt, {50, 0});
                });
                must(rows.size() == 50);
            });
            if (i < 2) continue;  // warm-up
            before.push_back(b);
            whole.push_back(w);
            page.push_back(p);
        }
        state.counters["before_whole_p95_ms"] = p95(before);
        state.counters["now_whole_p95_ms"] = p95(whole);
        state.counters["now_page50_p95_ms"] = p95(page);
        // The page as a person meets it: the first read of a store just
        // opened, with nothing in its cache.
        std::vector<double> opened;
        for (int i = 0; i < rounds + 1; ++i) {
            store.reopen();
            const double p = timed([&] {
                must(store.read([](db::Connection& c) {
                              return chat::ThreadStore(c).list_tagged(false, std::nullopt, {50, 0});
                          }).size() == 50);
            });
            if (i > 0) opened.push_back(p);  // warm-up
        }
        state.counters["opened_page50_p95_ms"] = p95(opened);
        if (count == 100'000)
            tolvar::bench::goal("the list's first page of 50 at 100,000 threads on a store just opened, p95",
                                p95(opened), tolvar::bench::Aim::at_most, 10, "ms");
        std::vector<double> alone;
        for (int i = 0; i < 30; ++i)
            alone.push_back(timed([&] {
                must(store.read([](db::Connection& c) { return chat::ThreadStore(c).list_tagged(false, std::nullopt, {50, 0}); }).size() == 50);
            }));
        state.counters["now_page50_alone_p95_ms"] = p95(alone);
    }
}
BENCHMARK(BM_ThreadList)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The context builder's read before: the thread, the whole branch and the
// thread's withheld marks, then the same build.
Result<chat::BuiltContext> context_before(db::ChatDb& db, const Chat& chat, const chat::ContextBuilder& builder,
                                          chat::Summarizer& summarizer) {
    static const std::string thread_sql = fmt::format("SELECT {} FROM thread WHERE id = ?1", walked_columns);
    struct Read {
        chat::Thread thread;
        std::vector<chat::Message> path;
        std::unordered_set<std::string> withheld;
    };
    auto read = TRY(db.with_conn([&](db::Connection& conn) -> Result<Read> {
        Read r;
        r.thread = std::move(*TRY(chat::rows::read_first(conn, thread_sql, chat::thread_from_row, chat.thread)));
        r.path = TRY(chat::MessageStore(conn).path_to(chat.leaf));
        TRY(conn.for_each("SELECT id FROM message WHERE thread_id = ?1 AND withheld_from_context = 1",
                          [&](db::Statement& s) { r.withheld.insert(s.text(0)); }, chat.thread));
        return r;
    }));
    auto marked = [&](const std::optional<std::string>& id) { return id && read.withheld.contains(*id); };
    auto split = chat::drop_withheld(
        read.path, [&](std::size_t i) { return marked(read.path[i].id); },
        [&](std::size_t i) { return marked(read.path[i].parent_id); });
    std::optional<std::pair<std::string, std::string>> stored;
    if (read.thread.summary && read.thread.summary_through_id)
        stored = std::pair{*read.thread.summary, *read.thread.summary_through_id};
    return builder.build({}, std::move(split.kept), stored, summarizer);
}

void BM_OneChat(benchmark::State& state) {
    const int count = int(state.range(0));
    Store store("chat");
    Chat chat = store.db->with_conn_mut([&](db::Connection& c) -> Result<Chat> { return load_chat(c, 0, count); }).value();
    chat::ByteTokenizer tokens;
    chat::NoCloudSummary no_summary;
    const chat::ContextBuilder builder(tokens, 32768, 1024, 8);
    const int rounds = count >= 100'000 ? 8 : 30;
    for (auto _ : state) {
        std::vector<double> ctx_before, ctx_now, open_whole, open_page;
        for (int i = 0; i < rounds + 2; ++i) {
            std::size_t sent = 0;
            const double b = timed([&] { sent = context_before(*store.db, chat, builder, no_summary).value().messages.size(); });
            const double n = timed([&] {
                must(builder.build_for_thread(*store.db, chat.thread, chat.leaf, {}, no_summary).value().messages.size() == sent);
            });
            const double w = timed([&] {
                auto views = store.read([&](db::Connection& c) { return chat::active_branch_views(c, chat.thread); });
                must(views.size() == std::size_t(count));
            });
            const double p = timed([&] {
                auto views = store.read([&](db::Connection& c) { return chat::branch_page_views(c, chat.thread, 50, std::nullopt); });
                must(views.size() == 50);
            });
            if (i < 2) continue;
            ctx_before.push_back(b);
            ctx_now.push_back(n);
            open_whole.push_back(w);
            open_page.push_back(p);
        }
        state.counters["context_before_p95_ms"] = p95(ctx_before);
        state.counters["context_now_p95_ms"] = p95(ctx_now);
        state.counters["open_whole_p95_ms"] = p95(open_whole);
        state.counters["open_page50_p95_ms"] = p95(open_page);
        if (count == 100'000) {
            using tolvar::bench::Aim;
            tolvar::bench::goal("a chat of 100,000 messages opens (its newest 50), p95", p95(open_page), Aim::at_most, 50,
                                "ms");
            tolvar::bench::goal("the context of a chat of 100,000 messages, p95", p95(ctx_now), Aim::at_most, 20, "ms");
        }
        // The new reads again on their own: beside the whole-branch reads,
        // each call finds the page cache filled with other pages.
        std::vector<double> ctx_alone, page_alone;
        for (int i = 0; i < 30; ++i) {
            ctx_alone.push_back(timed([&] { must(bool(builder.build_for_thread(*store.db, chat.thread, chat.leaf, {}, no_summary))); }));
            page_alone.push_back(timed([&] {
                must(store.read([&](db::Connection& c) { return chat::branch_page_views(c, chat.thread, 50, std::nullopt); }).size() == 50);
            }));
        }
        state.counters["context_now_alone_p95_ms"] = p95(ctx_alone);
        state.counters["open_page50_alone_p95_ms"] = p95(page_alone);
    }
}
BENCHMARK(BM_OneChat)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
