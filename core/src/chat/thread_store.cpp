#include "chat/thread_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "chat/rows.h"
#include "chat/rules.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "records/checks.h"
#include "memory/proposals.h"
#include "sync/kept_stamps.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat {

const std::string thread_columns =
    "id, title, assistant_id, model_ref, created_at, updated_at, pinned, archived, active_leaf_id, summary, "
    "summary_through_id, private, params_json, folder, "
    "(SELECT group_concat(tag, char(31)) FROM (SELECT tag, tag_key FROM thread_tag tt WHERE tt.thread_id = thread.id "
    "ORDER BY tag_key)), "
    // The preview is the first non-blank question of the shown branch. A chat
    // with one root has it on every branch, so the branch is walked only
    // when the first message was edited or is no question.
    "COALESCE((SELECT substr(r.content, 1, 200) FROM message r WHERE r.thread_id = thread.id AND r.parent_id IS NULL "
    "AND thread.active_leaf_id IS NOT NULL AND r.role = 'user' AND trim(r.content) <> '' AND NOT EXISTS (SELECT 1 "
    "FROM message o WHERE o.thread_id = thread.id AND o.parent_id IS NULL AND o.n <> r.n)), "
    "(SELECT substr(m.content, 1, 200) FROM message m WHERE m.role = 'user' AND trim(m.content) <> '' AND m.id IN "
    "(WITH RECURSIVE up(id) AS ( SELECT id FROM message WHERE id = thread.active_leaf_id UNION SELECT p.parent_id "
    "FROM message p JOIN up ON p.id = up.id WHERE p.parent_id IS NOT NULL ) SELECT id FROM up) ORDER BY m.n LIMIT 1))";

namespace {

std::optional<std::string> tag_key(std::optional<std::string_view> tag) {
    if (!tag) return std::nullopt;
    return text::lower(*tag);
}

// Typographic quotes as the ASCII ones people also type.
std::string fold_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = at;
        char32_t c = utf8::next(text, at);
        switch (c) {
            case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x02BC: case 0x2032: out.push_back('\''); break;
            case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: out.push_back('"'); break;
            default: out.append(text.substr(start, at - start));
        }
    }
    return out;
}

std::string fts_phrase(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool has_arabic(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size()) {
        char32_t c = utf8::next(word, at);
        if (c >= 0x0600 && c <= 0x06FF) return true;
    }
    return false;
}

Result<Thread> read_thread(const db::Statement& row) { return thread_from_row(row); }

}  // namespace

Result<std::string> normalize_folder(std::string_view name) {
    auto trimmed = utf8::trim(name);
    if (trimmed.empty()) return std::unexpected(rows::refused("A folder needs a name."));
    if (utf8::char_count(trimmed) > 64) return std::unexpected(rows::refused("That folder name is too long."));
    if (utf8::has_unshown(trimmed)) return std::unexpected(rows::refused("That folder name cannot be used."));
    return std::string(trimmed);
}

std::string match_expression(std::string_view query) {
    auto folded = text::lower(fold_quotes(query));
    auto words = text::split_white_space(folded);
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back(' ');
        out += fts_phrase(words[i]);
        if (i + 1 == words.size()) out.push_back('*');
    }
    return out;
}

std::vector<std::string> fts_terms(const std::vector<std::string>& query_words,
                                   const std::vector<std::string>& widen_words) {
    std::vector<std::string> terms;
    for (const auto& w : query_words) terms.push_back(fts_phrase(w));
    for (const auto& w : widen_words)
        if (utf8::char_count(w) > 3) terms.push_back(fts_phrase(w) + "*");
    for (const auto& w : widen_words)
        if (has_arabic(w)) {
            terms.push_back(fts_phrase(w));
            terms.push_back(fts_phrase("\u0627\u0644" + w));
        }
    return terms;
}

Result<Thread> ThreadStore::create(const NewThread& request, bool private_thread) {
    TRY(rows::checked(thread_rules, {{"title", request.title}, {"model_ref", records::field(request.model_ref)}}));
    if (request.assistant_id &&
        !TRY(rows::exists(conn_, "SELECT 1 FROM assistant WHERE id = ?1", *request.assistant_id)))
        return std::unexpected(CoreError(errors::UnknownAssistant{*request.assistant_id}));
    static const std::string insert = fmt::format(
        "INSERT INTO thread (id, title, assistant_id, model_ref, private, created_at, updated_at) VALUES ({}, ?1, ?2, "
        "?3, ?4, {}, {}) RETURNING id",
        db::uuid_v4_sql, db::now_sql, db::now_sql);
    auto id = TRY(rows::read_first(conn_, insert, [](const db::Statement& s) -> Result<std::string> { return s.text(0); },
                                   request.title, request.assistant_id, request.model_ref, private_thread));
    if (!id) return std::unexpected(CoreError::storage("the thread insert returned no id"));
    return get(*id);
}

Result<Thread> ThreadStore::get(std::string_view thread_id) {
    static const std::string sql = fmt::format("SELECT {} FROM thread WHERE id = ?1", thread_columns);
    auto thread = TRY(rows::read_first(conn_, sql, read_thread, thread_id));
    if (!thread) return std::unexpected(rows::unknown_thread(thread_id));
    return std::move(*thread);
}

Result<std::vector<Thread>> ThreadStore::list_tagged(bool include_archived, std::optional<std::string_view> tag,
                                                     ListPage page) {
    static const std::string filter =
        "FROM thread WHERE private = 0 AND (?1 = 1 OR archived = 0) AND (?2 IS NULL OR EXISTS (SELECT 1 FROM "
        "thread_tag tt WHERE tt.thread_id = thread.id AND tt.tag_key = ?2)) ORDER BY pinned DESC, max(updated_at, "
        "created_at) DESC, created_at DESC, id";
    static const std::string whole = fmt::format("SELECT {} {}", thread_columns, filter);
    if (!page.limit) return rows::read_all(conn_, whole, read_thread, include_archived, tag_key(tag));
    // The thread_order index gives the order, so a page reads its own rows
    // and no more, and the columns are read for those rows only.
    static const std::string paged = fmt::format(
        "SELECT {} FROM thread JOIN (SELECT id AS page_id, pinned AS o1, max(updated_at, created_at) AS o2, created_at "
        "AS o3 {} LIMIT ?3 OFFSET ?4) ON id = page_id ORDER BY o1 DESC, o2 DESC, o3 DESC, id",
        thread_columns, filter);
    return rows::read_all(conn_, paged, read_thread, include_archived, tag_key(tag),
                          static_cast<std::int64_t>(std::min<std::uint64_t>(*page.limit, INT64_MAX)),
                          static_cast<std::int64_t>(std::min<std::uint64_t>(page.offset, INT64_MAX)));
}

Result<std::vector<ThreadSearchHit>> ThreadStore::search_tagged(std::string_view query,
                                                                std::optional<std::string_view> tag,
                                                                std::uint32_t limit) {
    auto match = match_expression(query);
    if (limit == 0 || match.empty()) return std::vector<ThreadSearchHit>{};
    // Ranked among the newest matches only: scoring every match of a common
    // word costs in proportion to the store. The pool widens while it is full
    // and too few of its rows are shown (private threads, another tag). Only
    // the rows shown are looked up, best first, not every row of the pool.
    struct Ranked {
        std::int64_t n;
        ThreadSearchHit hit;
    };
    std::vector<Ranked> ranked;
    const auto key = tag_key(tag);
    auto shown = TRY(rows::bound(
        conn_,
        "SELECT m.thread_id, t.title, m.id FROM message m JOIN thread t ON t.id = m.thread_id WHERE m.n = ?1 AND "
        "t.private = 0 AND (?2 IS NULL OR EXISTS (SELECT 1 FROM thread_tag tt WHERE tt.thread_id = m.thread_id AND "
        "tt.tag_key = ?2))"));
    for (std::int64_t pool = std::max<std::int64_t>(search_pool, std::int64_t{limit});; pool *= 4) {
        // (rank, n): bm25 first, the older message first among equals. Its
        // weights count every row holding each word, which for a common word
        // costs more than the rest of the search: they are kept, and a write
        // on this connection (a reply streaming in) costs the next search a
        // count of the rows near the one it changed.
        auto order = TRY(rows::read_all(
            conn_,
            "SELECT cached_bm25(thread_fts, 'thread_fts', ?1), rowid FROM thread_fts WHERE thread_fts MATCH ?1 ORDER "
            "BY rowid DESC LIMIT ?2",
            [](const db::Statement& s) -> Result<std::pair<double, std::int64_t>> {
                return std::pair{s.real(0), s.int64(1)};
            },
            match, pool));
        std::ranges::sort(order);
        ranked.clear();
        for (const auto& [rank, n] : order) {
            if (ranked.size() >= limit) break;
            shown.reset();
            TRY(shown.bind_all(n, key));
            if (TRY(rows::step(shown)))
                ranked.push_back({n, ThreadSearchHit{shown.text(0), shown.text(1), shown.text(2), {}}});
        }
        shown.reset();
        if (ranked.size() >= limit || std::int64_t(order.size()) < pool) break;
    }
    if (ranked.empty()) return std::vector<ThreadSearchHit>{};
    // Snippets for the rows shown only, in one pass over their span of the index.
    std::int64_t low = ranked.front().n, high = low;
    std::string ids;
    for (const auto& r : ranked) {
        low = std::min(low, r.n);
        high = std::max(high, r.n);
        if (!ids.empty()) ids += ", ";
        ids += std::to_string(r.n);
    }
    std::map<std::int64_t, std::string> snippets;
    TRY(rows::read_all(
        conn_,
        fmt::format("SELECT rowid, bounded_snippet(thread_fts, 0, '[', ']', '…', 12) FROM thread_fts WHERE thread_fts "
                    "MATCH ?1 AND rowid BETWEEN ?2 AND ?3 AND +rowid IN ({})",
                    ids),
        [&](const db::Statement& s) -> Result<bool> {
            snippets[s.int64(0)] = s.text(1);
            return true;
        },
        match, low, high));
    std::vector<ThreadSearchHit> hits;
    hits.reserve(ranked.size());
    for (auto& r : ranked) {
        r.hit.snippet = std::move(snippets[r.n]);
        hits.push_back(std::move(r.hit));
    }
    return hits;
}

template <class... Args>
Result<> ThreadStore::update_one(std::string_view thread_id, std::string_view sql, const Args&... args) {
    return rows::update_one(conn_, rows::unknown_thread(thread_id), sql, thread_id, args...);
}

Result<> ThreadStore::rename(std::string_view thread_id, std::string_view title) {
    TRY(rows::checked(thread_rules, {{"title", title}}));
    static const std::string sql = fmt::format("UPDATE thread SET title = ?2, updated_at = {} WHERE id = ?1", db::now_sql);
    return update_one(thread_id, sql, title);
}

Result<bool> ThreadStore::title_taken(std::string_view title, std::string_view except_thread_id) {
    // The stored side is folded by SQLite (spaces trimmed, ASCII lowered) so
    // the check stays one statement; a stored title with non-ASCII capitals
    // can then be given once more, which costs no more than a repeated title.
    return rows::exists(conn_, "SELECT 1 FROM thread WHERE id <> ?1 AND lower(trim(title)) = ?2", except_thread_id,
                        text::lower(utf8::trim(title)));
}

Result<> ThreadStore::set_folder(std::string_view thread_id, std::optional<std::string_view> folder) {
    std::optional<std::string> stored;
    if (folder) stored = TRY(normalize_folder(*folder));
    return update_one(thread_id, "UPDATE thread SET folder = ?2 WHERE id = ?1", stored);
}

Result<> ThreadStore::set_params(std::string_view thread_id, const std::optional<assistants::GenerationParams>& params) {
    std::optional<std::string> stored;
    if (params && params->any_set()) stored = json::dump(assistants::to_json(*params));
    return update_one(thread_id, "UPDATE thread SET params_json = ?2 WHERE id = ?1", stored);
}

Result<> ThreadStore::set_summary(std::string_view thread_id, std::optional<std::pair<std::string, std::string>> summary) {
    auto [text, through] = rows::pair_or_nulls(std::move(summary));
    return update_one(thread_id, "UPDATE thread SET summary = ?2, summary_through_id = ?3 WHERE id = ?1", text, through);
}

Result<> ThreadStore::set_pinned(std::string_view thread_id, bool pinned) {
    return update_one(thread_id, "UPDATE thread SET pinned = ?2 WHERE id = ?1", pinned);
}

Result<> ThreadStore::set_archived(std::string_view thread_id, bool archived) {
    return update_one(thread_id, "UPDATE thread SET archived = ?2 WHERE id = ?1", archived);
}

Result<> ThreadStore::set_assistant(std::string_view thread_id, std::optional<std::string_view> assistant_id) {
    auto changed = conn_.execute("UPDATE thread SET assistant_id = ?2 WHERE id = ?1", thread_id, assistant_id);
    if (!changed) {
        if (changed.error().code == SQLITE_CONSTRAINT_FOREIGNKEY)
            return std::unexpected(CoreError(errors::UnknownAssistant{std::string(assistant_id.value_or(""))}));
        return std::unexpected(CoreError::from_sqlite(changed.error()));
    }
    if (*changed == 0) return std::unexpected(rows::unknown_thread(thread_id));
    return {};
}

Result<> ThreadStore::set_model_ref(std::string_view thread_id, std::optional<std::string_view> model_ref) {
    TRY(rows::checked(thread_rules, {{"model_ref", model_ref}}));
    return update_one(thread_id, "UPDATE thread SET model_ref = ?2 WHERE id = ?1", model_ref);
}

Result<bool> ThreadStore::set_model_ref_if_unset(std::string_view thread_id, std::string_view model_ref) {
    TRY(rows::checked(thread_rules, {{"model_ref", model_ref}}));
    return TRY(rows::execute(conn_, "UPDATE thread SET model_ref = ?2 WHERE id = ?1 AND model_ref IS NULL", thread_id,
                             model_ref)) > 0;
}

Result<std::uint64_t> ThreadStore::clear_model_ref_matching(std::string_view model_id) {
    return static_cast<std::uint64_t>(TRY(rows::execute(
        conn_, "UPDATE thread SET model_ref = NULL WHERE model_ref = ?1 OR model_ref = ?2", model_id,
        fmt::format("local/{}", model_id))));
}

Result<std::vector<UntrustedAttachmentPath>> ThreadStore::delete_thread(std::string_view thread_id) {
    TRY(get(thread_id));
    auto tx = TRY(db::Tx::immediate(conn_));
    auto lists = TRY(rows::read_all(conn_, "SELECT attachments_json FROM message WHERE thread_id = ?1 ORDER BY n",
                                    [](const db::Statement& s) -> Result<std::string> { return s.text(0); }, thread_id));
    std::vector<UntrustedAttachmentPath> paths;
    for (const auto& list : lists) {
        auto value = json::parse(list);
        if (!value || !value->is_array()) continue;  // a damaged list counts as empty
        for (const auto& element : *value)
            if (element.is_object())
                if (auto it = element.find("path"); it != element.end() && it->is_string())
                    paths.push_back({it->get<std::string>()});
    }
    const sync::kept_stamps::Touched touched(conn_);
    TRY(memory::reject_thread_candidates_tx(conn_, thread_id));
    TRY(rows::execute(conn_, "DELETE FROM thread WHERE id = ?1", thread_id));
    // A restore made while sync was off kept a digest of each lane it wrote,
    // the deleted messages' words among them.
    TRY(sync::kept_stamps::drop_changed(conn_, touched));
    TRY(tx.commit());
    return paths;
}

Result<std::vector<UntrustedAttachmentPath>> ThreadStore::delete_private() {
    auto ids = TRY(rows::read_all(conn_, "SELECT id FROM thread WHERE private = 1 ORDER BY id",
                                  [](const db::Statement& s) -> Result<std::string> { return s.text(0); }));
    std::vector<UntrustedAttachmentPath> paths;
    for (const auto& id : ids) {
        auto removed = TRY(delete_thread(id));
        paths.insert(paths.end(), removed.begin(), removed.end());
    }
    return paths;
}

}  // namespace tolvar::chat
