#include "chat/tag_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "chat/rows.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "json.h"
#include "sync/kept_stamps.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat {

Result<std::optional<std::string>> normalize_tag(std::string_view raw) {
    // Checked before trimming: a line break at either end is refused too.
    if (utf8::has_unshown(raw))
        return std::unexpected(rows::refused("A tag cannot contain line breaks or control characters."));
    auto trimmed = utf8::trim(raw);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (utf8::char_count(trimmed) > max_tag_chars) return std::unexpected(rows::refused("A tag can be at most 32 characters."));
    return std::optional<std::string>(std::string(trimmed));
}

Result<std::vector<TagStore::Prepared>> TagStore::prepare(std::string_view thread_id, const std::vector<std::string>& raw) {
    if (!TRY(rows::exists(conn_, "SELECT 1 FROM thread WHERE id = ?1", thread_id)))
        return std::unexpected(CoreError(errors::UnknownThread{std::string(thread_id)}));
    std::vector<Prepared> prepared;
    for (const auto& entry : raw) {
        auto tag = TRY(normalize_tag(entry));
        if (!tag) continue;
        auto key = text::lower(*tag);
        if (std::any_of(prepared.begin(), prepared.end(), [&](const Prepared& p) { return p.key == key; })) continue;
        prepared.push_back({std::move(*tag), std::move(key)});
    }
    if (prepared.size() > max_tags_per_thread)
        return std::unexpected(rows::refused("A conversation can have at most 20 tags."));
    return prepared;
}

Result<> TagStore::validate_tags(std::string_view thread_id, const std::vector<std::string>& raw) {
    TRY(prepare(thread_id, raw));
    return {};
}

Result<std::vector<std::string>> TagStore::set_tags(std::string_view thread_id, const std::vector<std::string>& raw) {
    auto prepared = TRY(prepare(thread_id, raw));
    // The first spelling saved anywhere wins, this thread's own included.
    for (auto& p : prepared) {
        auto in_use = TRY(rows::read_first(
            conn_, "SELECT tag FROM thread_tag WHERE tag_key = ?1 ORDER BY created_at, tag LIMIT 1",
            [](const db::Statement& s) -> Result<std::string> { return s.text(0); }, p.key));
        if (in_use) p.tag = std::move(*in_use);
    }
    // A savepoint, so a caller's own transaction can hold the replacement.
    auto tx = db::Savepoint::begin(conn_, "set_tags");
    if (!tx) return std::unexpected(CoreError::from_sqlite(tx.error()));
    // Only the tags taken off go, and only the new ones are written: a tag
    // kept keeps its row and when it was made, so a save that changes
    // nothing changes nothing on a paired device either (a row deleted and
    // written again would leave its tombstone, which a peer takes as the
    // tag's removal), and the earliest tags stay the earliest.
    json::Value keys = json::Value::array();
    for (const auto& p : prepared) keys.push_back(p.key);
    {
        const sync::kept_stamps::Touched touched(conn_);
        TRY(rows::execute(conn_,
                          "DELETE FROM thread_tag WHERE thread_id = ?1 AND tag_key NOT IN (SELECT value FROM json_each(?2))",
                          thread_id, json::dump(keys)));
        // A tag a restore brought, taken off before sync is on, goes as a
        // removal the restore kept, or the device it came from hands it back.
        TRY(sync::kept_stamps::drop_changed(conn_, touched));
    }
    static const std::string insert = fmt::format(
        "INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES (?1, ?2, ?3, {}) "
        "ON CONFLICT (thread_id, tag_key) DO NOTHING",
        db::now_sql);
    for (const auto& p : prepared) TRY(rows::execute(conn_, insert, thread_id, p.tag, p.key));
    if (auto done = tx->commit(); !done) return std::unexpected(CoreError::from_sqlite(done.error()));
    std::sort(prepared.begin(), prepared.end(),
              [](const Prepared& a, const Prepared& b) { return std::tie(a.key, a.tag) < std::tie(b.key, b.tag); });
    std::vector<std::string> out;
    for (auto& p : prepared) out.push_back(std::move(p.tag));
    return out;
}

}  // namespace tolvar::chat
