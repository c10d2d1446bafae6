#include "sync/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "json.h"
#include "memory/rules.h"
#include "utf8.h"

namespace tolvar::sync::merge {

namespace {

constexpr char entry_separator = '\x01';

std::optional<Stamp> newer_of(const std::optional<Stamp>& local, const std::optional<Stamp>& incoming) {
    if (!local) return incoming;
    if (!incoming) return local;
    return *incoming > *local ? incoming : local;
}

std::optional<Stamp> stamp_of(const Stamps& stamps, std::string_view lane) {
    auto it = stamps.find(lane);
    if (it == stamps.end()) return std::nullopt;
    return it->second;
}

// Two values compare equal when absent counts as Null.
bool same(const Row& a, const Row& b, std::string_view column) { return a.value(column) == b.value(column); }

// Whether the incoming side of a plain lane wins: the later stamp. Two
// devices may hold one stamp over different values (a lane split from the
// insert-only columns keeps the stamp its row already had); the greater
// values then win, column by column with a value above none, on both alike.
bool incoming_later(const std::optional<Stamp>& local, const std::optional<Stamp>& incoming, const Row& local_cols,
                    const Row& in_cols, const std::vector<std::string_view>& columns) {
    if (!local) return true;
    if (!incoming) return false;
    if (*local != *incoming) return *local < *incoming;
    for (auto c : columns) {
        const auto a = local_cols.value(c), b = in_cols.value(c);
        if (!(a == b)) return a.v < b.v;
    }
    return false;
}

// One stamp over different values: the side that lost holds the other, so
// the row goes back to it.
bool tie_apart(const std::optional<Stamp>& local, const std::optional<Stamp>& incoming, const Row& local_cols,
               const Row& in_cols, const std::vector<std::string_view>& columns) {
    return local && incoming && *local == *incoming &&
           std::any_of(columns.begin(), columns.end(), [&](std::string_view c) { return !same(local_cols, in_cols, c); });
}

// An entry is its order key, the separator, then the entry's own JSON. The
// ledger stamps entries with time text and marks the assistant's notes and
// its undo markers, so the key takes a time text as it stands (ISO times sort
// as text) and the JSON keeps those keys: a merge must not drop a note or
// turn the assistant's note into the person's.
std::string entry_text(const json::Value& added_at, json::Value entry) {
    std::string key = added_at.is_string() ? added_at.get<std::string>() : fmt::format("{:015d}", added_at.get<std::int64_t>());
    entry["added_at"] = added_at;
    return key + entry_separator + json::dump(json::sorted_members(entry));
}

// The entry an element of a stored note list stands for, or none for an
// element of any other shape.
std::optional<std::string> note_entry(const json::Value& element) {
    if (!element.is_object()) return std::nullopt;
    auto at = element.find("added_at");
    if (at == element.end()) return std::nullopt;
    if (at->is_string()) {
        if (at->get_ref<const std::string&>().find(entry_separator) != std::string::npos) return std::nullopt;
    } else if (!at->is_number_integer() || (at->is_number_unsigned() && at->get<std::uint64_t>() >
                                                                            std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        return std::nullopt;
    }
    json::Value entry = json::Value::object();
    auto note = element.find("text");
    auto undoes = element.find("undoes");
    if (note != element.end() && note->is_string()) {
        entry["text"] = *note;
        if (auto by = element.find("by"); by != element.end() && by->is_string()) entry["by"] = *by;
    } else if (undoes != element.end() && undoes->is_number_integer() && note == element.end()) {
        entry["undoes"] = *undoes;
    } else if (undoes != element.end() && undoes->is_object() && note == element.end()) {
        // A marker names its note by stamp and author, and keeps only those.
        auto at_ = undoes->find("added_at");
        auto by = undoes->find("by");
        if (at_ == undoes->end() || !(at_->is_string() || at_->is_number_integer()) || by == undoes->end() ||
            !by->is_string())
            return std::nullopt;
        entry["undoes"] = json::Value{{"added_at", *at_}, {"by", *by}};
    } else {
        return std::nullopt;
    }
    return entry_text(*at, std::move(entry));
}

std::optional<std::size_t> rank(const LaneKind& kind, const Value& value) {
    const auto* text = value.text();
    if (!text) return std::nullopt;
    for (std::size_t g = 0; g < kind.groups.size(); ++g)
        for (auto state : kind.groups[g])
            if (state == *text) return g;
    return std::nullopt;
}

// Insert-only columns each device keeps in step itself, so two devices may
// hold different values: the link of a version to the one it supersedes,
// which the settling of corrections made apart relinks, and a memory's
// source, which follows its current version. The value held here stays.
bool settled_here(std::string_view table, std::string_view column) {
    return (table == "memory_version" && column == "supersedes_version_id") || (table == "memory" && column == "source");
}

// A natural key names one record on every device, so two devices may each
// make it apart (a tag put on one chat on both, an alias recorded twice, a
// tag taken off and put back), each with insert-only values of its own. The
// record keeps one set of them by a rule every device applies alike: the
// side made earliest, then the lesser values, so a later merge never moves
// them again.
std::vector<decltype(Value::v)> made_order(const TableSpec& spec, const Row& cols) {
    std::vector<decltype(Value::v)> out{cols.value("created_at").v};
    for (auto c : spec.insert_only)
        if (c != "created_at") out.push_back(cols.value(c).v);
    return out;
}

void keep_earliest_made(const TableSpec& spec, const Row& local, const Row& incoming, Row& out) {
    const bool incoming_first = made_order(spec, incoming) < made_order(spec, local);
    const Row& first = incoming_first ? incoming : local;
    const Row& other = incoming_first ? local : incoming;
    for (auto c : spec.insert_only) {
        if (const auto* v = first.get(c)) out.insert_or_assign(std::string(c), *v);
        else if (const auto* w = other.get(c)) out.insert_or_assign(std::string(c), *w);
    }
}

MergeOutcome tombstone_stands(const Stamp& tomb) {
    MergeOutcome out;
    out.deleted = true;
    out.tomb = tomb;
    out.origin = tomb.dev;
    return out;
}

// An entry the merge left out was held here as it stands, or as a note
// held here before the merge moved it to a stamp of its own.
bool held_here(const Entries& held, const std::string& entry) {
    if (held.contains(entry)) return true;
    const auto unstamped = [](const std::string& e) -> std::optional<json::Value> {
        const auto cut = e.find(entry_separator);
        if (cut == std::string::npos) return std::nullopt;
        auto note = json::parse(std::string_view(e).substr(cut + 1));
        if (!note || !note->is_object() || note->contains("undoes")) return std::nullopt;
        note->erase("added_at");
        return std::move(*note);
    };
    const auto note = unstamped(entry);
    return note && std::any_of(held.begin(), held.end(), [&](const std::string& e) { return unstamped(e) == note; });
}

MergeOutcome lane_merge(const TableSpec& spec, const StoredRow* stored, const StoredRow& incoming) {
    const Row in_cols = parse_union_lanes(spec, incoming.cols);
    const Row local_cols = stored ? parse_union_lanes(spec, stored->cols) : Row{};
    const Stamps local_stamps = stored ? stored->stamps : Stamps{};
    const Stamps& in_stamps = incoming.stamps;

    MergeOutcome out;
    auto copy_fixed = [&](const std::vector<std::string_view>& columns) {
        for (auto c : columns) {
            if (auto* v = local_cols.get(c)) out.cols.insert_or_assign(std::string(c), *v);
            else if (auto* w = in_cols.get(c)) out.cols.insert_or_assign(std::string(c), *w);
        }
    };
    copy_fixed(spec.key);
    copy_fixed(spec.insert_only);

    const auto lanes = merge_lanes(spec);
    const auto rule = terminal_rule(spec.name);
    const bool terminal = rule && (is_terminal(spec, local_cols) || is_terminal(spec, in_cols));
    bool tied_apart = false;
    if (terminal) {
        out.cols = terminal_form(spec, out.cols);
        for (auto c : rule->emptied)
            if (emptied_by_terminal(spec, c, local_cols) || emptied_by_terminal(spec, c, in_cols))
                out.cols.insert_or_assign(std::string(c), Value(std::string()));
        for (const auto& lane : lanes) {
            std::optional<Stamp> stamp;
            const bool kept = std::all_of(lane.columns.begin(), lane.columns.end(), [&](std::string_view c) {
                return std::find(rule->kept.begin(), rule->kept.end(), c) != rule->kept.end();
            });
            if (kept && lane.name != rule->lane) {
                const auto L = stamp_of(local_stamps, lane.name);
                const auto I = stamp_of(in_stamps, lane.name);
                const bool incoming_wins = incoming_later(L, I, local_cols, in_cols, lane.columns);
                tied_apart = tied_apart || tie_apart(L, I, local_cols, in_cols, lane.columns);
                const Row& from = incoming_wins ? in_cols : local_cols;
                for (auto c : lane.columns)
                    if (auto* v = from.get(c)) out.cols.insert_or_assign(std::string(c), *v);
                stamp = incoming_wins ? I : L;
                if (stamp) out.stamps.insert_or_assign(lane.name, *stamp);
                out.lanes.push_back({lane.name, stamp, incoming_wins ? LaneWinner::Incoming : LaneWinner::Local});
                continue;
            }
            if (lane.name == rule->lane) {
                const auto L = stamp_of(local_stamps, lane.name);
                const auto I = stamp_of(in_stamps, lane.name);
                stamp = newer_of(L, I);
                if (stamp) out.stamps.insert_or_assign(lane.name, *stamp);
                // The rule lane's other columns follow its newer stamp, so both
                // devices hold the same terminal row rather than each its own.
                const Row& from = (!L || (I && *L < *I)) ? in_cols : local_cols;
                for (auto c : lane.columns) {
                    if (std::find(rule->columns.begin(), rule->columns.end(), c) != rule->columns.end()) continue;
                    if (auto* v = from.get(c)) out.cols.insert_or_assign(std::string(c), *v);
                }
            }
            out.lanes.push_back({lane.name, stamp, LaneWinner::Terminal});
        }
    } else {
        for (const auto& lane : lanes) {
            const auto L = stamp_of(local_stamps, lane.name);
            const auto I = stamp_of(in_stamps, lane.name);
            if (lane.kind.tag == LaneKindTag::Union) {
                Entries set;
                if (L) set.merge(union_entries(local_cols.get(lane.columns[0])));
                if (I) set.merge(union_entries(in_cols.get(lane.columns[0])));
                std::vector<std::string> dropped;
                set = bounded_entries(set, &dropped);
                const auto held = L ? union_entries(local_cols.get(lane.columns[0])) : Entries{};
                for (const auto& entry : dropped)
                    out.left_out.push_back({std::string(lane.columns[0]), entry_name(entry), held_here(held, entry)});
                if (L || I) out.cols.insert_or_assign(std::string(lane.columns[0]), Value(std::move(set)));
                auto stamp = newer_of(L, I);
                if (stamp) out.stamps.insert_or_assign(lane.name, *stamp);
                out.lanes.push_back({lane.name, stamp, LaneWinner::Union});
                continue;
            }
            // Unstamped on both sides (values an earlier build sends with the
            // key, as set at insert), the row held here keeps its own.
            bool incoming_wins = (L || I || !stored) && incoming_later(L, I, local_cols, in_cols, lane.columns);
            tied_apart = tied_apart || tie_apart(L, I, local_cols, in_cols, lane.columns);
            if (lane.kind.tag == LaneKindTag::Ranked) {
                if (!L) incoming_wins = true;
                else if (!I) incoming_wins = false;
                else {
                    auto rl = rank(lane.kind, local_cols.value(lane.columns[0]));
                    auto ri = rank(lane.kind, in_cols.value(lane.columns[0]));
                    if (rl && ri && *rl != *ri) incoming_wins = *ri > *rl;
                    else incoming_wins = *L < *I;
                }
            }
            const Row& from = incoming_wins ? in_cols : local_cols;
            for (auto c : lane.columns)
                if (auto* v = from.get(c)) out.cols.insert_or_assign(std::string(c), *v);
            auto stamp = incoming_wins ? I : L;
            if (stamp) out.stamps.insert_or_assign(lane.name, *stamp);
            out.lanes.push_back({lane.name, stamp, incoming_wins ? LaneWinner::Incoming : LaneWinner::Local});
        }
    }

    const bool natural = spec.key_kind == registry::KeyKind::Natural;
    if (natural && stored) keep_earliest_made(spec, local_cols, in_cols, out.cols);

    // Union columns compare as sets: both sides hold their parsed form here.
    out.changed = stored ? !(out.cols == local_cols && out.stamps == local_stamps)
                         : !out.cols.empty() || !out.stamps.empty();

    bool same_in = true;
    for (const auto& lane : lanes) {
        const bool by_columns =
            (terminal && lane.name == rule->lane) || lane.kind.tag != LaneKindTag::Plain;
        if (by_columns) {
            for (auto c : lane.columns) same_in = same_in && same(out.cols, in_cols, c);
        } else {
            same_in = same_in && stamp_of(out.stamps, lane.name) == stamp_of(in_stamps, lane.name);
        }
    }
    // A record kept with the other side's insert-only values goes back to
    // the device that sent its own, so both end holding the same row.
    if (natural)
        for (auto c : spec.insert_only) same_in = same_in && same(out.cols, in_cols, c);
    if (terminal)
        for (auto c : rule->emptied) same_in = same_in && same(out.cols, in_cols, c);
    out.same_as_incoming = same_in && !tied_apart;
    std::optional<Stamp> newest;
    for (const auto& [lane, stamp] : out.stamps) newest = newer_of(newest, stamp);
    if (newest) out.origin = newest->dev;
    return out;
}

}  // namespace

std::optional<Stamp> StoredRow::newest_stamp() const {
    std::optional<Stamp> newest;
    for (const auto& [lane, stamp] : stamps) newest = newer_of(newest, stamp);
    return newest;
}

std::optional<IncomingRow> IncomingRow::row(std::string_view table, std::string_view pk, StoredRow row) {
    const auto* spec = registry::table(table);
    if (!spec) return std::nullopt;
    // Filled in place: a temporary's destructor here, inlined at -O2, is one
    // GCC 12 warns of as reading an unset string.
    std::optional<IncomingRow> made(std::in_place);
    made->pk = std::string(pk);
    made->table = spec;
    made->body = std::move(row);
    return made;
}

std::vector<Stamp> IncomingRow::stamps() const {
    if (const auto* stamp = std::get_if<Stamp>(&body)) return {*stamp};
    std::vector<Stamp> out;
    for (const auto& [lane, stamp] : std::get<StoredRow>(body).stamps) out.push_back(stamp);
    return out;
}

std::string MergeError::text() const {
    switch (kind) {
        case NotSynced: return fmt::format("{} is not a synced table", table);
        case BadId: return fmt::format("{} is not a valid {} id", pk, table);
        case NoColumn: return fmt::format("{} has no synced column {}", table, column);
        case Derived: return fmt::format("{}.{} is derived here and never travels", table, column);
        case Immutable: return fmt::format("{}.{} is immutable and arrived with a different value", table, column);
        case PrivateThread: return fmt::format("thread {} is private, and a private thread never syncs", pk);
        case BuiltinAssistant: return "the builtin assistant ships with the app and never syncs";
        case NoLane: return fmt::format("{} has no synced lane {}", table, column);
    }
    return {};
}

LaneKind lane_kind(std::string_view table, std::string_view lane) {
    if (table == "commitment" && lane == "note") return {LaneKindTag::Union, {}};
    if (table == "candidate" && lane == "state")
        return {LaneKindTag::Ranked, {{"pending"}, {"accepted", "rejected", "quarantined"}}};
    // An approval made a commitment, which a dismissal elsewhere does not
    // take back: the suggestion keeps naming it.
    if (table == "commitment_suggestion" && lane == "state")
        return {LaneKindTag::Ranked, {{"pending"}, {"dismissed"}, {"approved"}}};
    if (table == "relies_on" && lane == "status")
        return {LaneKindTag::Ranked,
                {{"active"}, {"manual"}, {"superseded-by"}, {"target-deleted"}, {"removed-by-person"},
                 {"rejected-suggestion"}}};
    return {};
}

std::vector<MergeLane> merge_lanes(const TableSpec& spec) {
    std::vector<MergeLane> out;
    for (const auto& lane : spec.lanes)
        out.push_back({std::string(lane.name), lane.columns, lane_kind(spec.name, lane.name)});
    if (spec.lanes.empty()) {
        MergeLane row{"row", spec.key, {}};
        row.columns.insert(row.columns.end(), spec.insert_only.begin(), spec.insert_only.end());
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<TerminalRule> terminal_rule(std::string_view table) {
    // A forgotten memory still names its current version, merged as a live
    // row's is, so both devices name the same one.
    if (table == "memory") return TerminalRule{"state", {"status"}, "deleted", {}, {"current_version_id"}};
    // A removed commitment keeps its row with its texts cleared, as the
    // device that removed it left it.
    if (table == "commitment")
        return TerminalRule{"status", {"status"}, "deleted", {"what", "to_whom", "due_date", "repeat", "note"}, {"direction"}};
    // A forgotten file also loses its name and hash, insert-only as they are.
    if (table == "source_document")
        return TerminalRule{"state", {"state"}, "deleted", {}, {}, {"content_hash", "origin"}, memory::retired_document_value};
    // A forgotten version keeps where it came from, as forgetting its source
    // finds it by that.
    if (table == "memory_version")
        return TerminalRule{"content", {"content"}, std::nullopt, {}, {"origin_ref", "origin_kind"}};
    if (table == "correction_event") return TerminalRule{"reason", {"reason"}, std::nullopt};
    if (table == "commitment_history") return TerminalRule{"val", {"old_value", "new_value"}, std::nullopt};
    return std::nullopt;
}

bool emptied_by_terminal(const TableSpec& spec, std::string_view column, const Row& row) {
    auto rule = terminal_rule(spec.name);
    if (!rule || std::find(rule->emptied.begin(), rule->emptied.end(), column) == rule->emptied.end()) return false;
    const auto* v = row.get(column);
    return v && v->text() && v->text()->empty() && is_terminal(spec, row);
}

bool is_terminal(const TableSpec& spec, const Row& row) {
    auto rule = terminal_rule(spec.name);
    if (!rule) return false;
    for (auto c : rule->columns) {
        const auto* v = row.get(c);
        if (!v) return false;
        if (rule->value ? !(v->text() && *v->text() == *rule->value) : !v->is_null()) return false;
    }
    return true;
}

Row terminal_form(const TableSpec& spec, const Row& row) {
    Row out;
    for (const auto* list : {&spec.key, &spec.insert_only})
        for (auto c : *list)
            if (auto* v = row.get(c)) out.insert_or_assign(std::string(c), *v);
    if (auto rule = terminal_rule(spec.name)) {
        for (auto c : rule->columns)
            out.insert_or_assign(std::string(c), rule->value ? Value(std::string(*rule->value)) : Value{});
        for (auto c : rule->cleared) out.insert_or_assign(std::string(c), Value{});
        for (auto c : rule->kept)
            if (auto* v = row.get(c)) out.insert_or_assign(std::string(c), *v);
        // A retired row holds no more than retiring it here would leave,
        // whatever the device that sent it kept.
        if (rule->retired)
            for (auto c : rule->emptied)
                if (auto* v = out.get(c); v && v->text())
                    out.insert_or_assign(std::string(c), Value(rule->retired(c, *v->text())));
    }
    return out;
}

Entries union_entries(const Value* value) {
    if (!value) return {};
    if (const auto* e = value->entries()) return *e;
    const auto* text = value->text();
    if (!text || text->empty()) return {};
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array()) {
        json::Value entry = json::Value::object();
        entry["text"] = *text;
        return {entry_text(json::Value(0), std::move(entry))};
    }
    Entries out;
    for (const auto& element : *parsed)
        if (auto entry = note_entry(element)) out.insert(std::move(*entry));
    return out;
}

Row parse_union_lanes(const TableSpec& spec, const Row& row) {
    Row out = row;
    for (const auto& lane : merge_lanes(spec)) {
        if (lane.kind.tag != LaneKindTag::Union) continue;
        auto it = out.find(lane.columns[0]);
        if (it != out.end() && !it->second.is_null()) it->second = Value(union_entries(&it->second));
    }
    return out;
}

Row render_union_lanes(const TableSpec& spec, const Row& row) {
    Row out = row;
    for (const auto& lane : merge_lanes(spec)) {
        if (lane.kind.tag != LaneKindTag::Union) continue;
        auto it = out.find(lane.columns[0]);
        if (it != out.end())
            if (const auto* e = it->second.entries()) it->second = Value(note_json(*e));
    }
    return out;
}

std::string note_json(const Entries& entries) {
    json::Value array = json::Value::array();
    for (const auto& entry : entries) {
        auto cut = entry.find(entry_separator);
        if (cut == std::string::npos) continue;
        auto note = json::parse(std::string_view(entry).substr(cut + 1));
        if (!note || !note->is_object()) continue;
        array.push_back(std::move(*note));
    }
    return json::dump(array);
}

// Whether an entry is an undo marker, which no marker names, so it may
// share a note's stamp.
bool is_marker(const std::string& entry) {
    const auto cut = entry.find(entry_separator);
    if (cut == std::string::npos) return false;
    auto parsed = json::parse(std::string_view(entry).substr(cut + 1));
    return parsed && parsed->is_object() && parsed->contains("undoes");
}

namespace {

// Two notes sharing a stamp, made apart on two devices: the first in order
// keeps it and the next takes the first moment after it that no note of the
// list holds, as the ledger stamps a note made where one holds its time, so
// a marker names each alone. Every device merging the two lists takes the
// same moment, and one still holding the note at its first stamp meets it
// there again and moves it to the same one.
Entries distinct_stamps(const Entries& entries) {
    std::set<std::string, std::less<>> held;
    for (const auto& entry : entries)
        if (const auto cut = entry.find(entry_separator); cut != std::string::npos && !is_marker(entry))
            held.insert(entry.substr(0, cut));
    Entries out;
    std::set<std::string, std::less<>> kept;
    for (const auto& entry : entries) {
        if (out.contains(entry)) continue;  // a note moved already, met where it was moved to
        const auto cut = entry.find(entry_separator);
        if (cut == std::string::npos || is_marker(entry) || kept.insert(entry.substr(0, cut)).second) {
            out.insert(entry);
            continue;
        }
        const auto ms = records::parse_time(std::string_view(entry).substr(0, cut));
        auto note = json::parse(std::string_view(entry).substr(cut + 1));
        // A stamp of another form stays, for the bound below to leave out.
        if (!ms || !note || !note->is_object()) {
            out.insert(entry);
            continue;
        }
        // The first moment no other note holds: one holding this note, moved
        // there by a merge before, is where it goes.
        for (auto next = *ms + 1;; ++next) {
            const auto stamp = records::iso_time(next);
            auto moved = entry_text(json::Value(stamp), *note);
            if (!entries.contains(moved) && held.contains(stamp)) continue;
            held.insert(stamp);
            kept.insert(stamp);
            out.insert(std::move(moved));
            break;
        }
    }
    return out;
}

}  // namespace

Entries bounded_entries(const Entries& given, std::vector<std::string>* left_out) {
    const Entries entries = distinct_stamps(given);
    Entries kept;
    std::size_t bytes = 2;  // the brackets
    // The stamp of the latest note kept: of two notes still sharing one (a
    // stamp of another form than a time), the first in order stays.
    std::optional<std::string_view> note_stamp;
    bool full = false;
    for (const auto& entry : entries) {
        const auto cut = entry.find(entry_separator);
        const std::string_view stamp = std::string_view(entry).substr(0, cut);
        const std::size_t size = cut == std::string::npos ? 0 : entry.size() - cut - 1;
        const bool marker = is_marker(entry);
        const bool taken = !marker && note_stamp == stamp;
        if (!full && !taken && bytes + size + (kept.empty() ? 0 : 1) > records::max_note_list_bytes) full = true;
        if (full || taken || cut == std::string::npos) {
            if (left_out) left_out->push_back(entry);
            continue;
        }
        bytes += size + (kept.empty() ? 0 : 1);
        if (!marker) note_stamp = stamp;
        kept.insert(kept.end(), entry);
    }
    // The sum counts each entry's JSON as note_json writes it again; should
    // the two ever differ, the latest entries give way until it fits.
    while (!kept.empty() && note_json(kept).size() > records::max_note_list_bytes) {
        auto last = std::prev(kept.end());
        if (left_out) left_out->push_back(*last);
        kept.erase(last);
    }
    return kept;
}

std::string entry_name(const std::string& entry) {
    const auto cut = entry.find(entry_separator);
    auto note = cut == std::string::npos ? std::nullopt : std::optional(json::parse(std::string_view(entry).substr(cut + 1)));
    std::string stamp = entry.substr(0, cut);
    if (!note || !*note || !(*note)->is_object()) return stamp;
    const auto& n = **note;
    if (auto text = n.find("text"); text != n.end() && text->is_string()) {
        const auto& t = text->get_ref<const std::string&>();
        auto first = utf8::first_chars(t, 40);
        return fmt::format("{} \"{}{}\"", stamp, first, first.size() < t.size() ? "…" : "");
    }
    return fmt::format("{} (an undo)", stamp);
}

std::optional<MergeError> check_shape(const TableSpec& spec, std::string_view key, const Row& columns) {
    const std::string table(spec.name);
    if (key.empty() || key.size() > 120 || (spec.key_kind == registry::KeyKind::Uuid && !is_uuid(key)))
        return MergeError{MergeError::BadId, table, std::string(key), {}};
    for (const auto& [column, value] : columns) {
        auto cls = registry::column_class(spec.name, column);
        if (!cls) return MergeError{MergeError::NoColumn, table, std::string(key), column};
        if (cls->kind == registry::ColumnClass::Derived)
            return MergeError{MergeError::Derived, table, std::string(key), column};
    }
    return std::nullopt;
}

std::optional<MergeError> never_syncs(const TableSpec& spec, std::string_view key, const Row& columns) {
    auto nonzero = [&](std::string_view c) {
        const auto* v = columns.get(c);
        return v && v->integer() && *v->integer() != 0;
    };
    if (spec.name == "thread" && nonzero("private"))
        return MergeError{MergeError::PrivateThread, std::string(spec.name), std::string(key), {}};
    if (spec.name == "assistant" && (key == "tolvar" || nonzero("builtin")))
        return MergeError{MergeError::BuiltinAssistant, std::string(spec.name), std::string(key), {}};
    return std::nullopt;
}

std::variant<MergeOutcome, MergeError> merge_row(const TableSpec& spec, const std::optional<StoredRow>& stored,
                                                 const std::optional<Stamp>& tomb, const IncomingRow& incoming) {
    if (const auto* deletion = std::get_if<Stamp>(&incoming.body)) {
        if (stored && spec.key_kind == registry::KeyKind::Natural) {
            auto newest = stored->newest_stamp();
            if (newest && *newest > *deletion) {
                MergeOutcome out;
                out.cols = stored->cols;
                out.stamps = stored->stamps;
                out.origin = newest->dev;
                out.changed = tomb.has_value();
                return out;
            }
        }
        MergeOutcome out;
        out.deleted = true;
        out.tomb = newer_of(tomb, *deletion);
        out.origin = out.tomb->dev;
        out.changed = stored.has_value() || !(tomb && *tomb == *out.tomb);
        out.same_as_incoming = *out.tomb == *deletion;
        return out;
    }

    const auto& live = std::get<StoredRow>(incoming.body);
    // The built-in assistant's id is no UUID: asked first, the shape check
    // would call it a bad id instead of saying that it never syncs.
    if (auto e = never_syncs(spec, incoming.pk, live.cols)) return *e;
    if (auto e = check_shape(spec, incoming.pk, live.cols)) return *e;
    // A stamp for a lane the table does not have would be kept and sent on
    // by no one; refuse it like an unknown column.
    const auto lanes = merge_lanes(spec);
    for (const auto& [lane, stamp] : live.stamps)
        if (std::none_of(lanes.begin(), lanes.end(), [&lane = lane](const MergeLane& l) { return l.name == lane; }))
            return MergeError{MergeError::NoLane, std::string(spec.name), incoming.pk, lane};
    if (stored && spec.key_kind == registry::KeyKind::Uuid)
        for (auto c : spec.insert_only) {
            if (settled_here(spec.name, c)) continue;
            const auto* a = stored->cols.get(c);
            const auto* b = live.cols.get(c);
            // Only a terminal row empties one, and the merge keeps it emptied.
            if (a && b && !(*a == *b) && !emptied_by_terminal(spec, c, stored->cols) &&
                !emptied_by_terminal(spec, c, live.cols))
                return MergeError{MergeError::Immutable, std::string(spec.name), incoming.pk, std::string(c)};
        }
    const StoredRow* local = stored ? &*stored : nullptr;
    if (tomb) {
        if (spec.key_kind == registry::KeyKind::Uuid) return tombstone_stands(*tomb);
        auto newest = live.newest_stamp();
        if (!newest || !(*newest > *tomb)) return tombstone_stands(*tomb);
        local = nullptr;
    }
    return lane_merge(spec, local, live);
}

}  // namespace tolvar::sync::merge
