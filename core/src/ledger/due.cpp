/*
 * Lists open commitments with warnings about the memory versions they rely on, and picks out those
 * falling due on one day that have not been announced. due_list collects flags by commitment,
 * reads the open commitments, takes the barrier for their ids, then reads the statuses again and
 * keeps the entries that are both held and still open. due_notices filters that list by day and
 * compares it with the keys saved in settings, which it then replaces. The JSON functions give one
 * shape, as a tree or as text.
 */
#include "ledger/due.h"

#include <algorithm>
#include <unordered_map>

#include "barrier.h"
#include "failure_injection.h"
#include "settings/store.h"

namespace tolvar::ledger {

// Any value other than target_deleted comes out as "superseded_by", so a new flag needs its own
// case here.
std::string_view name(RelianceFlag flag) {
    return flag == RelianceFlag::target_deleted ? "target_deleted" : "superseded_by";
}

json::Value to_json(DueListEntry entry) {
    json::Value flags = json::Value::array();
    for (auto f : entry.flags) flags.push_back(name(f));
    json::Value out = json::Value::object();
    // Appending straight to the member list bypasses the lookup by key, so each key must be added
    // just once.
    auto& members = out.get_ref<json::Value::object_t&>();
    members.reserve(2);
    members.emplace_back("commitment", to_json(std::move(entry.commitment)));
    members.emplace_back("flags", std::move(flags));
    return out;
}

json::Value to_json(std::vector<DueListEntry> entries) {
    json::Value out = json::Value::array();
    auto& items = out.get_ref<json::Value::array_t&>();
    items.reserve(entries.size());
    for (auto& e : entries) items.push_back(to_json(std::move(e)));
    return out;
}

// Keys and their order must stay the same as in to_json(DueListEntry); a field added to one has to
// be added to the other.
json::Text to_json_text(const std::vector<DueListEntry>& entries) {
    json::TextWriter out;
    // Most entries print in under 256 bytes; one reservation saves the
    // regrowth copies of a megabyte.
    out.reserve(entries.size() * 256 + 2);
    out.begin_array();
    for (const auto& e : entries) {
        out.begin_object().key("commitment");
        write_json(out, e.commitment);
        out.key("flags").begin_array();
        for (auto f : e.flags) out.string(name(f));
        out.end_array().end_object();
    }
    out.end_array();
    return std::move(out).finish();
}

// The date is validated but does not narrow the list: open commitments due before, on and after it
// are returned, and due_notices does its own day matching.
Result<std::vector<DueListEntry>> due_list(db::Connection& conn, std::string_view as_of_date) {
    TRY(check_due_date(as_of_date));
    std::unordered_map<std::string, std::vector<RelianceFlag>> flags;
    // A live link also counts when its version is no longer the current one, such as an 'active'
    // link to v1 of a memory now at v2. If current_version_id is NULL the comparison is not true,
    // so such a link adds no flag.
    TRY(conn.for_each(
        "SELECT ro.commitment_id, ro.status FROM relies_on ro JOIN commitment c ON c.id = ro.commitment_id JOIN "
        "memory_version mv ON mv.id = ro.memory_version_id JOIN memory m ON m.id = mv.memory_id WHERE c.status = "
        "'open' AND (ro.status IN ('superseded-by', 'target-deleted') OR (ro.status IN ('active', 'manual') AND mv.id "
        "!= m.current_version_id))",
        [&](db::Statement& s) {
            const auto flag = s.text(1) == "target-deleted" ? RelianceFlag::target_deleted : RelianceFlag::superseded_by;
            auto& list = flags[s.text(0)];
            // Three superseded links on one commitment give a single flag; the list never grows
            // past two.
            if (std::find(list.begin(), list.end(), flag) == list.end()) list.push_back(flag);
        }));
    std::vector<DueListEntry> entries;
    // NOT INDEXED: the status index leads with the id, so walking it filters
    // nothing and costs a table lookup per row; the table is read straight.
    TRY(conn.for_each(
        "SELECT id, what, to_whom, due_date, status, note, repeat, direction FROM commitment NOT INDEXED WHERE "
        "status = 'open' ORDER BY due_date ASC, id ASC",
        [&](db::Statement& s) {
            DueListEntry e;
            // Commitment takes direction (column 7) before repeat (column 6), so the indexes do
            // not run in sequence.
            e.commitment = Commitment{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4),
                                      s.optional_text(5), direction_from(s.text(7)), s.optional_text(6)};
            if (auto it = flags.find(e.commitment.commitment_id); it != flags.end()) e.flags = std::move(it->second);
            entries.push_back(std::move(e));
        }));
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& e : entries) ids.push_back(e.commitment.commitment_id);
    // Taken before the statuses are read again and kept until return. Checking first would leave a
    // gap in which a commitment could change between the check and the hold.
    auto guard = barrier::enter_available(ids);
    // Each entry's place by id: what the guard holds and what is still open
    // are marked against it without copying an id.
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(entries.size());
    // The keys are views into the ids inside entries, so entries must not be moved or resized
    // until the last lookup in place is done.
    for (std::size_t i = 0; i < entries.size(); ++i) place.emplace(entries[i].commitment.commitment_id, i);
    std::vector<char> held(entries.size(), guard.ids().size() == entries.size() ? 1 : 0);
    if (guard.ids().size() != entries.size())
        for (const auto& id : guard.ids())
            if (auto it = place.find(id); it != place.end()) held[it->second] = 1;
    // The statuses read again, all in one statement: a statement per entry
    // costs the store's read locks once per commitment.
    std::vector<char> still_open(entries.size(), 0);
    // Commitments opened since the first read have no place and are ignored; those closed since
    // then stay unmarked and drop out.
    TRY(conn.for_each("SELECT id FROM commitment WHERE status = 'open'", [&](db::Statement& s) {
        if (auto it = place.find(s.text_view(0)); it != place.end()) still_open[it->second] = 1;
    }));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (held[i] && still_open[i]) {
            // Closes gaps while keeping due-date order: with B dropped from A, B, C, C moves to
            // slot 1 and the erase starts at 2. The test avoids moving an entry onto itself.
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    failure_injection::pause_at("ledger::due_list::before_return");
    return entries;
}

namespace due_notices {

json::Value to_json(const DueNotice& n) {
    json::Value out = json::Value::object();
    out["commitmentId"] = n.commitment_id;
    out["what"] = n.what;
    out["toWhom"] = n.to_whom;
    out["dueDate"] = n.due_date;
    return out;
}

Result<std::vector<DueNotice>> due_notices(db::Connection& conn, std::string_view as_of_date) {
    settings::SettingsStore settings(conn);
    std::vector<DueNotice> notices;
    // Returns before the saved keys are touched, so switching notifications off does not mark
    // anything as announced.
    if (!TRY(settings.due_notifications())) return notices;
    auto stored = TRY(settings.due_notified());
    auto entries = TRY(due_list(conn, as_of_date));
    std::vector<std::string> keys;
    for (const auto& e : entries) {
        const auto& c = e.commitment;
        if (c.due_date != as_of_date) continue;
        std::string key = c.commitment_id + "|" + std::string(as_of_date);
        const bool told = std::find(stored.begin(), stored.end(), key) != stored.end();
        // Keys already announced are kept as well, because this list replaces the stored one. With
        // a stored and both a and b due, a and b are saved and only b is returned.
        keys.push_back(std::move(key));
        if (!told) notices.push_back(DueNotice{c.commitment_id, c.what, c.to_whom, c.due_date});
    }
    std::sort(stored.begin(), stored.end());
    std::sort(keys.begin(), keys.end());
    // Sorting both lists makes the comparison ignore order and saves a write when nothing changed.
    // A failed save returns the error instead of the notices, so none goes out unrecorded.
    if (stored != keys) TRY(settings.put_json("due_notified", json::string_list_json(keys)));
    return notices;
}

}  // namespace due_notices

}  // namespace tolvar::ledger
