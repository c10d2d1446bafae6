/*
 * Records which memories an answer used and reports, for one memory, how many uses are stored and
 * the latest of them. Each use keeps a shortened question, not the full text.
 */
#include "memory/usage.h"

#include <chrono>
#include <limits>

#include "chat/rows.h"
#include "db/tx.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory::usage {

namespace rows = chat::rows;

json::Value to_json(const MemoryUsage& u) {
    json::Value out{{"answers", u.answers}, {"last", nullptr}};
    if (u.last) out["last"] = json::Value{{"question", u.last->question}, {"at", u.last->at}};
    return out;
}

// Runs of white space become one space before the length is measured. A longer text is cut to
// snippet_chars - 1 characters, so the ellipsis brings it to exactly snippet_chars.
std::string question_snippet(std::string_view question) {
    std::string joined;
    for (auto word : text::split_white_space(question)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    if (utf8::char_count(joined) <= snippet_chars) return joined;
    std::string cut(utf8::first_chars(joined, snippet_chars - 1));
    return cut + "\u2026";
}

Result<> record_usage(db::Connection& conn, std::string_view message_id, std::string_view question,
                      const std::vector<std::string>& memory_ids, std::int64_t at_ms) {
    // Returns before a transaction is opened, so an answer that used no memory takes no write
    // lock.
    if (memory_ids.empty()) return {};
    const std::string snippet = question_snippet(question);
    auto tx = TRY(db::Tx::immediate(conn));
    // The condition sits inside the INSERT so that a deleted memory gains no new usage row. All
    // ids share one transaction, and an error returns before the commit.
    for (const auto& id : memory_ids)
        TRY(rows::execute(conn,
                          "INSERT OR REPLACE INTO memory_usage (memory_id, message_id, question_snippet, used_at_ms) "
                          "SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM memory WHERE id = ?1 AND status = "
                          "'deleted')",
                          id, message_id, snippet, at_ms));
    TRY(tx.commit());
    return {};
}

Result<MemoryUsage> usage(db::Connection& conn, std::string_view memory_id) {
    auto read_count = [](const db::Statement& s) -> Result<std::int64_t> { return s.int64(0); };
    auto n = TRY(rows::read_first(conn, "SELECT count(*) FROM memory_usage WHERE memory_id = ?1", read_count,
                                  memory_id))
                 .value_or(0);
    MemoryUsage out{static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0)), std::nullopt};
    if (n == 0) return out;
    // Uses with the same millisecond are settled by the higher rowid.
    out.last = TRY(rows::read_first(
        conn,
        "SELECT question_snippet, used_at_ms FROM memory_usage WHERE memory_id = ?1 ORDER BY used_at_ms DESC, rowid "
        "DESC LIMIT 1",
        [](const db::Statement& s) -> Result<LastUse> { return LastUse{s.text(0), s.int64(1)}; }, memory_id));
    return out;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, so callers never receive a negative time.
    if (since.count() < 0) return 0;
    const auto ms = duration_cast<milliseconds>(since).count();
    return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

}  // namespace tolvar::memory::usage
