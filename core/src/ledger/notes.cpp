#include "ledger/notes.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "barrier.h"
#include "db/tx.h"
#include "failure_injection.h"
#include "ledger/rules.h"
#include "ledger/shared.h"
#include "privacy/tier1.h"
#include "records/checks.h"
#include "sync/peers.h"
#include "utf8.h"

namespace tolvar::ledger {

namespace {

enum class NoteAuthor : std::uint8_t { person, assistant };

Result<> note_target_exists(db::Connection& conn, std::string_view commitment_id) {
    auto status = TRY(status_of(conn, commitment_id));
    if (!status || *status == "deleted")
        return std::unexpected(CoreError(errors::UnknownCommitment{std::string(commitment_id)}));
    return {};
}

// The list a new entry joins. One an older build stored with an entry the
// rule now refuses (or past its bound) keeps every entry that passes, and
// each one left out is named in the commitment's history ("note_dropped",
// its text or, for an entry without one, the entry as written), so a bad
// entry never keeps the person from adding notes for good. A stored value
// that is no list at all is not read as one.
Result<json::Value> list_to_append_to(db::Connection& conn, std::string_view commitment_id, const std::string& time) {
    auto stored = TRY(note_text(conn, commitment_id));
    if (!stored || is_blank(*stored)) return json::Value::array();
    auto parsed = json::parse(*stored);
    if (!parsed || !parsed->is_array()) {
        const std::string why = parsed ? json::invalid_type(*parsed, "a sequence").text() : parsed.error().text();
        return std::unexpected(CoreError::storage("stored note list for commitment " + std::string(commitment_id) +
                                                  " is not valid JSON: " + why));
    }
    auto mended = keep_valid_notes(*parsed, sync::wall_now_ms());
    if (mended.dropped.empty()) return std::move(mended.kept);
    static const std::string history =
        "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) VALUES (" +
        std::string(uuid_sql()) + ", ?1, 'note_dropped', ?2, NULL, 'ledger', ?3)";
    for (const auto& entry : mended.dropped) {
        auto text = entry.is_object() ? entry.find("text") : entry.end();
        std::string named = text != entry.end() && text->is_string() ? text->get<std::string>() : json::dump(entry);
        named = utf8::lossy(named);
        if (named.empty()) named = json::dump(entry);
        TRY(conn.execute(history, commitment_id, std::string(utf8::first_chars(named, records::max_note_chars)), time));
    }
    return std::move(mended.kept);
}

// The stamp of an entry about to be appended: now, or the first moment after
// it that no entry of this list holds, so no two entries of this list share
// one (a marker names its note by stamp and author). Never just after the
// list's latest: two devices holding one list, its latest from a clock
// ahead, would each take that same next stamp for the entries they make
// apart, and one would be left out where the lists meet; their own times
// differ.
std::string next_stamp(const json::Value& list, std::string time) {
    auto at = records::parse_time(time);
    if (!at) return time;
    std::set<std::int64_t> held;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto stamp = entry.find("added_at");
        if (stamp == entry.end() || !stamp->is_string()) continue;
        if (auto ms = records::parse_time(stamp->get_ref<const std::string&>()); ms && *ms >= *at) held.insert(*ms);
    }
    std::int64_t next = *at;
    for (auto ms : held)
        if (ms == next) ++next;
    return next == *at ? time : records::iso_time(next);
}

// The entry joins the list where its stamp puts it, the order in which
// merged lists hold their entries, so a list made here and the same list
// merged elsewhere are one text. Its stamp is after every other but one from
// a clock ahead, which stays after it as it does where the lists meet.
void insert_by_stamp(json::Value& list, json::Value entry) {
    const auto& stamp = entry["added_at"].get_ref<const std::string&>();
    std::size_t at = list.size();
    while (at > 0) {
        const auto& before = list[at - 1];
        auto held = before.is_object() ? before.find("added_at") : before.end();
        if (held == before.end() || !held->is_string() || held->get_ref<const std::string&>() <= stamp) break;
        --at;
    }
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

Result<> write_note_list(db::Connection& conn, std::string_view commitment_id, const json::Value& list) {
    const std::string note = json::dump(json::sorted_members(list));
    TRY(check_columns(commitment_rules, {{"note", note}}));
    TRY(conn.execute("UPDATE commitment SET note = ?1 WHERE id = ?2", note, commitment_id));
    return {};
}

Result<> replayed(const std::optional<PriorOutcome>& prior) {
    if (const auto* kind = std::get_if<SensitiveKind>(&*prior)) return std::unexpected(CoreError(errors::Tier1Rejected{*kind}));
    return {};
}

Result<> append_note(db::Connection& conn, std::string_view commitment_id, std::string text, std::string request_id,
                     NoteAuthor author) {
    if (auto prior = TRY(prior_outcome(conn, "add_note", request_id))) return replayed(prior);
    if (is_blank(text)) return std::unexpected(CoreError(errors::EmptyContent{}));
    if (auto hit = tier1::scan(text)) {
        TRY(record_refusal(conn, *hit, std::make_pair(std::string_view("add_note"), std::string_view(request_id))));
        return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
    }
    // One note's bound, named as the note it is; the list it joins has its own.
    if (!records::within(text, records::max_note_chars))
        return std::unexpected(CoreError(errors::TooLong{records::max_note_chars, utf8::char_count(text), "note"}));
    TRY(check_columns(commitment_history_rules, {{"new_value", text}}));
    TRY(note_target_exists(conn, commitment_id));

    auto tx = TRY(db::Tx::immediate(conn));
    const auto clock = TRY(now(conn));
    auto list = TRY(list_to_append_to(conn, commitment_id, clock));
    const auto time = next_stamp(list, clock);
    json::Value entry = json::Value::object();
    entry["added_at"] = time;
    if (author == NoteAuthor::assistant) entry["by"] = "assistant";
    entry["text"] = text;
    insert_by_stamp(list, std::move(entry));
    TRY(write_note_list(conn, commitment_id, list));
    static const std::string history =
        "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) VALUES (" +
        std::string(uuid_sql()) + ", ?1, 'note', NULL, ?2, ?3, ?4)";
    TRY(conn.execute(history, commitment_id, text, author == NoteAuthor::assistant ? "assistant" : "person", time));
    TRY(write_audit(conn, "add_note", commitment_id, time));
    TRY(save_success(conn, "add_note", request_id, commitment_id, time));
    TRY(tx.commit());
    failure_injection::kill_at("ledger::add_note::after_commit");
    return {};
}

}  // namespace

json::Value to_json(const HistoryEntry& e) {
    json::Value out = json::Value::object();
    out["field"] = e.field;
    out["old_value"] = json::or_null(e.old_value);
    out["new_value"] = json::or_null(e.new_value);
    out["changed_by"] = e.changed_by;
    out["changed_at"] = e.changed_at;
    return out;
}

Result<std::optional<std::string>> note_text(db::Connection& conn, std::string_view commitment_id) {
    auto stored = TRY(conn.query_value<std::optional<std::string>>("SELECT note FROM commitment WHERE id = ?1", commitment_id));
    return stored ? *stored : std::nullopt;
}

namespace {

// The stamp and author a marker names, or those of a note.
std::optional<std::pair<std::string, std::string>> stamp_and_author(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto at = entry.find("added_at");
    auto by = entry.find("by");
    if (at == entry.end() || !(at->is_string() || at->is_number_integer())) return std::nullopt;
    return std::pair{json::dump(*at), by != entry.end() && by->is_string() ? by->get<std::string>() : "person"};
}

}  // namespace

std::optional<std::int64_t> undo_target(const json::Value& list) {
    // A marker names the note it undoes by its stamp and author, which a
    // merge of two devices' lists keeps; an earlier marker named its index,
    // read as it was written.
    std::set<std::int64_t> undone_at;
    std::set<std::pair<std::string, std::string>> undone;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto it = entry.find("undoes");
        if (it == entry.end()) continue;
        if (it->is_number_integer()) {
            if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
            undone_at.insert(it->get<std::int64_t>());
        } else if (auto named = stamp_and_author(*it)) {
            undone.insert(std::move(*named));
        }
    }
    for (std::int64_t i = static_cast<std::int64_t>(list.size()) - 1; i >= 0; --i) {
        const auto& entry = list[static_cast<std::size_t>(i)];
        if (!entry.is_object() || entry.contains("undoes")) continue;
        auto by = entry.find("by");
        if (by == entry.end() || !by->is_string() || by->get_ref<const std::string&>() != "assistant") continue;
        if (undone_at.contains(i)) continue;
        if (auto named = stamp_and_author(entry); named && undone.contains(*named)) continue;
        return i;
    }
    return std::nullopt;
}

Result<> add_note(db::Connection& conn, std::string_view commitment_id, std::string text, std::string request_id) {
    return append_note(conn, commitment_id, std::move(text), std::move(request_id), NoteAuthor::person);
}

Result<> add_assistant_note(db::Connection& conn, std::string_view commitment_id, std::string text,
                            std::string request_id) {
    return append_note(conn, commitment_id, std::move(text), std::move(request_id), NoteAuthor::assistant);
}

Result<> undo_note(db::Connection& conn, std::string_view commitment_id, std::int64_t entry_index,
                   std::string request_id) {
    if (auto prior = TRY(prior_outcome(conn, "undo_note", request_id))) return replayed(prior);
    TRY(note_target_exists(conn, commitment_id));
    auto tx = TRY(db::Tx::immediate(conn));
    const auto clock = TRY(now(conn));
    auto list = TRY(list_to_append_to(conn, commitment_id, clock));
    const auto time = next_stamp(list, clock);
    auto target = undo_target(list);
    if (!target || *target != entry_index)
        return std::unexpected(CoreError(errors::InvalidCommitmentField{
            "entry_index", target ? fmt::format("only the assistant's latest note still in force can be undone, the "
                                                "one at index {}",
                                                *target)
                                  : std::string("no note of the assistant's is left to undo")}));
    const auto& undone = list[static_cast<std::size_t>(*target)];
    json::Value marker = json::Value::object();
    marker["added_at"] = time;
    marker["undoes"] = json::Value{{"added_at", undone["added_at"]}, {"by", undone["by"]}};
    insert_by_stamp(list, std::move(marker));
    TRY(write_note_list(conn, commitment_id, list));
    static const std::string history =
        "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) VALUES (" +
        std::string(uuid_sql()) + ", ?1, 'note_undone', NULL, ?2, 'person', ?3)";
    TRY(conn.execute(history, commitment_id, std::to_string(entry_index), time));
    TRY(write_audit(conn, "undo_note", commitment_id, time));
    TRY(save_success(conn, "undo_note", request_id, commitment_id, time));
    TRY(tx.commit());
    return {};
}

Result<std::vector<HistoryEntry>> commitment_history(db::Connection& conn, std::string_view commitment_id) {
    std::vector<HistoryEntry> out;
    if (!TRY(status_of(conn, commitment_id))) return out;
    auto guard = barrier::enter_available({std::string(commitment_id)});
    if (!guard.holds(commitment_id)) return out;
    TRY(conn.for_each(
        "SELECT field, old_value, new_value, changed_by, changed_at FROM commitment_history WHERE commitment_id = ?1 "
        "ORDER BY changed_at, id",
        [&](db::Statement& s) {
            out.push_back(HistoryEntry{s.text(0), s.optional_text(1), s.optional_text(2), s.text(3), s.text(4)});
        },
        commitment_id));
    return out;
}

}  // namespace tolvar::ledger
