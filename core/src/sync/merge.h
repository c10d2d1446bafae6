// Row merge: how a row from another device meets the row held here, lane by
// lane, with tombstones, terminal states, ranked states and joined notes.
//
// One rule: pure functions over values; nothing here touches a database, so
// every device given the same two rows reaches the same result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/checks.h"
#include "sync/registry.h"

namespace tolvar::sync::merge {

using registry::TableSpec;

struct Stamp {
    std::string dev;
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
    friend std::strong_ordering operator<=>(const Stamp& a, const Stamp& b) {
        if (auto c = a.ms <=> b.ms; c != 0) return c;
        if (auto c = a.counter <=> b.counter; c != 0) return c;
        return a.dev.compare(b.dev) <=> 0;
    }
};

using Entries = std::set<std::string>;

struct Value {
    std::variant<std::monostate, std::int64_t, std::string, Entries> v;
    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::int64_t i) : v(i) {}
    Value(int i) : v(std::int64_t{i}) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(Entries e) : v(std::move(e)) {}
    bool is_null() const { return v.index() == 0; }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v); }
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const Entries* entries() const { return std::get_if<Entries>(&v); }
    friend bool operator==(const Value&, const Value&) = default;
};

struct Row : std::map<std::string, Value, std::less<>> {
    using map::map;
    const Value* get(std::string_view column) const {
        auto it = find(column);
        return it == end() ? nullptr : &it->second;
    }
    Value value(std::string_view column) const {
        auto* v = get(column);
        return v ? *v : Value{};
    }
};

using Stamps = std::map<std::string, Stamp, std::less<>>;

struct StoredRow {
    Row cols;
    Stamps stamps;
    std::optional<Stamp> newest_stamp() const;
    StoredRow& set_lane_stamp(std::string_view lane, Stamp stamp) {
        stamps.insert_or_assign(std::string(lane), std::move(stamp));
        return *this;
    }
};

struct IncomingRow {
    std::string pk;
    const TableSpec* table = nullptr;
    std::variant<StoredRow, Stamp> body;

    // None when the registry holds no synced table of that name.
    static std::optional<IncomingRow> row(std::string_view table, std::string_view pk, StoredRow row);
    static IncomingRow deletion(const TableSpec& table, std::string_view pk, Stamp stamp) {
        return {std::string(pk), &table, std::move(stamp)};
    }
    bool deleted() const { return body.index() == 1; }
    const StoredRow* live() const { return std::get_if<StoredRow>(&body); }
    std::vector<Stamp> stamps() const;
};

enum class LaneWinner { Local, Incoming, Union, Terminal };

struct LaneMerge {
    std::string lane;
    std::optional<Stamp> stamp;
    LaneWinner winner;
};

// An item a bounded list could not keep: both devices keep the same
// earliest items, so each device names what it held and lost.
struct LeftOut {
    std::string column;
    std::string item;         // a note's stamp and its first words
    bool held_here = false;   // this device held it before the merge
    friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

struct MergeOutcome {
    bool deleted = false;
    std::vector<LeftOut> left_out;
    Row cols;
    Stamps stamps;
    std::vector<LaneMerge> lanes;
    std::optional<Stamp> tomb;
    std::optional<std::string> origin;
    bool changed = false;
    bool same_as_incoming = false;
};

struct MergeError {
    enum Kind { NotSynced, BadId, NoColumn, Derived, Immutable, PrivateThread, BuiltinAssistant, NoLane };
    Kind kind;
    std::string table;
    std::string pk;
    std::string column;  // or the lane, for NoLane
    std::string text() const;
};

// Lane rules.
enum class LaneKindTag { Plain, Union, Ranked };
struct LaneKind {
    LaneKindTag tag = LaneKindTag::Plain;
    std::vector<std::vector<std::string_view>> groups;  // Ranked only, earliest first
};
struct MergeLane {
    std::string name;
    std::vector<std::string_view> columns;
    LaneKind kind;
};
struct TerminalRule {
    std::string_view lane;
    std::vector<std::string_view> columns;
    std::optional<std::string_view> value;  // none: Null
    // Other lanes' columns a terminal row no longer holds, cleared on every
    // device that takes it.
    std::vector<std::string_view> cleared = {};
    // Other lanes' columns a terminal row still holds, merged as a live
    // row's are so every device keeps the same.
    std::vector<std::string_view> kept = {};
    // Insert-only columns a terminal row holds emptied (''), and what it
    // keeps of each, by the rule the device that retires a row applies.
    std::vector<std::string_view> emptied = {};
    std::string (*retired)(std::string_view column, std::string_view value) = nullptr;
};

std::vector<MergeLane> merge_lanes(const TableSpec& spec);
LaneKind lane_kind(std::string_view table, std::string_view lane);
std::optional<TerminalRule> terminal_rule(std::string_view table);
bool is_terminal(const TableSpec& spec, const Row& row);
// Whether `row` is terminal and holds `column` as its rule empties it.
bool emptied_by_terminal(const TableSpec& spec, std::string_view column, const Row& row);
Row terminal_form(const TableSpec& spec, const Row& row);
Entries union_entries(const Value* value);
Row parse_union_lanes(const TableSpec& spec, const Row& row);
Row render_union_lanes(const TableSpec& spec, const Row& row);
std::string note_json(const Entries& entries);
// What a note list keeps within its bound, the rule every device applies to
// the same entries: in order of stamp, then author, the earliest entries
// whose JSON fits the list's bound; an entry whose stamp an earlier one
// holds, and every entry after the first that does not fit, is left out
// (into `left_out` when given).
Entries bounded_entries(const Entries& entries, std::vector<std::string>* left_out = nullptr);
// How a left-out entry is named: its stamp and the first words of its text.
std::string entry_name(const std::string& entry);
using records::is_uuid;

std::optional<MergeError> check_shape(const TableSpec& spec, std::string_view key, const Row& columns);
std::optional<MergeError> never_syncs(const TableSpec& spec, std::string_view key, const Row& columns);

// Either the outcome or the refusal.
std::variant<MergeOutcome, MergeError> merge_row(const TableSpec& spec, const std::optional<StoredRow>& stored,
                                                 const std::optional<Stamp>& tomb, const IncomingRow& incoming);

}  // namespace tolvar::sync::merge
