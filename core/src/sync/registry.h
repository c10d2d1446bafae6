// The registry of synced tables: the one description of what travels between
// the person's devices, read by the triggers, enabling, the store, the change
// reader, the applying of batches and the merge.
//
// One rule: nothing else keeps a list of synced tables or columns. The data
// is code-resident and constant; its order is the order of the hash, of the
// triggers and of the backfill.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tolvar::sync::registry {

enum class KeyKind { Uuid, Natural };
enum class RowFilter { EveryRow, FinishedReplyOnly, FinishedRunOnly, NotPrivate };
enum class DeleteRule { Tombstone, TerminalRow, None };

struct LaneSpec {
    std::string_view name;
    std::vector<std::string_view> columns;
    // A lane added after builds that sync were out: a device names it in its
    // Hello, and it travels only to a device that names it. Builds before
    // it held its columns as set at insert, riding with the row's key.
    std::string_view announced = {};
};

struct TableSpec {
    std::string_view name;
    std::vector<std::string_view> key;
    std::vector<std::string_view> insert_only;
    std::vector<LaneSpec> lanes;
    std::vector<std::string_view> derived;
    RowFilter row_filter = RowFilter::EveryRow;
    DeleteRule deletes = DeleteRule::Tombstone;
    KeyKind key_kind = KeyKind::Uuid;
    // Columns besides the key whose values together name one row of the
    // table (a message's suggestion by its sentence's place): two rows made
    // apart under two keys meet as one, by the rule the applying keeps.
    std::vector<std::string_view> unique = {};
};

struct ColumnClass {
    enum Kind { Key, InsertOnly, Lane, Derived };
    Kind kind;
    std::string_view lane;  // set for Lane only
    friend bool operator==(const ColumnClass&, const ColumnClass&) = default;
};

// The 20 specs in registry order.
const std::vector<TableSpec>& tables();
// Exact, case-sensitive lookup; none for every other text.
const TableSpec* table(std::string_view name);
// Searched key, insert-only, lanes in order, derived; none when no group holds it.
std::optional<ColumnClass> column_class(std::string_view table, std::string_view column);

// Every lane a device names in its Hello, in registry order.
std::vector<std::string_view> announced_lanes();

// The settings that travel: a device sends these keys and takes no other.
bool synced_setting(std::string_view key);

std::string_view key_kind_name(KeyKind kind);
std::string_view row_filter_name(RowFilter filter);
std::string_view delete_rule_name(DeleteRule rule);

}  // namespace tolvar::sync::registry
