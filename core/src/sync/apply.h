// Applying rows from another device: merge each row with what is held here
// and carry the decision out through two small interfaces, one over synced
// rows with their stamps and tombstones, one over the change log.
//
// One rule: a row counts as applied only when every write it needs went
// through; a failed read or write fails the row (and with it the batch), so
// no stamp or log entry ever claims a row that is not stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/merge.h"

namespace tolvar::sync::apply {

using merge::IncomingRow;
using merge::Row;
using merge::Stamp;
using merge::StoredRow;
using merge::Value;

// The failure text of one store or log statement.
template <class T = void>
using StoreResult = std::expected<T, std::string>;

struct LogEntry {
    std::string tbl;
    std::string pk;
    std::string origin;
    std::string from_peer;  // empty: a local change, or one that goes to every peer
};

class SyncStore {
public:
    virtual ~SyncStore() = default;
    virtual StoreResult<std::optional<Row>> get(std::string_view table, std::string_view pk) = 0;
    virtual StoreResult<std::optional<Stamp>> lane_stamp(std::string_view table, std::string_view pk,
                                                         std::string_view lane) = 0;
    virtual StoreResult<std::optional<Stamp>> tombstone(std::string_view table, std::string_view pk) = 0;
    virtual StoreResult<> write(std::string_view table, std::string_view pk, const Row& row) = 0;
    virtual StoreResult<> set_lane_stamp(std::string_view table, std::string_view pk, std::string_view lane,
                                         const Stamp& stamp) = 0;
    virtual StoreResult<> clear_lane_stamps(std::string_view table, std::string_view pk) = 0;
    virtual StoreResult<> erase(std::string_view table, std::string_view pk) = 0;
    virtual StoreResult<> set_tombstone(std::string_view table, std::string_view pk, const Stamp& stamp) = 0;
    virtual StoreResult<> clear_tombstone(std::string_view table, std::string_view pk) = 0;
    // The tags the thread holds here, each with its key text, its tag, and
    // when it was made and its key, the order in which a chat keeps them.
    struct HeldTag {
        std::string pk;
        std::string tag;
        std::pair<std::string, std::string> order;
    };
    virtual StoreResult<std::vector<HeldTag>> thread_tags(std::string_view thread_id) = 0;
    // The key of another row here holding the table's unique values as
    // `cols` gives them, if one does.
    virtual StoreResult<std::optional<std::string>> unique_holder(std::string_view table, std::string_view pk,
                                                                  const Row& cols) = 0;
    // The keys of the rows of `table` whose `column` (a registry column)
    // holds `value`, in key order.
    virtual StoreResult<std::vector<std::string>> rows_naming(std::string_view table, std::string_view column,
                                                              std::string_view value) = 0;
    // The rows this device keeps of its own (never synced) that name row
    // `from` of `table` name `to`, the row it gave way to.
    virtual StoreResult<> move_kept_rows(std::string_view table, std::string_view from, std::string_view to) = 0;
    // A source one copy of a version named that the merged version no longer
    // names: the link made apart on another device stands in its place.
    virtual void note_source_given_way(std::string_view candidate_id) { (void)candidate_id; }
};

class SyncLog {
public:
    virtual ~SyncLog() = default;
    virtual StoreResult<std::optional<LogEntry>> latest(std::string_view table, std::string_view pk) = 0;
    virtual StoreResult<> record(const LogEntry& entry) = 0;
};

struct Hlc {
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    friend bool operator==(const Hlc&, const Hlc&) = default;
};

// Held: the row belongs to a row not here yet (a message to its thread,
// which an honest peer may send on a later page); nothing of it is written.
enum class RowOutcome { Applied, Unchanged, Refused, Held };

// The row a held row waits for.
struct Owner {
    std::string table;
    std::string pk;
};

// A row this device would not write had it been made here; the rest of its
// batch is applied all the same.
struct Refusal {
    std::string table;
    std::string pk;
    std::string reason;
    std::string text() const;
};

// An item of a bounded list that the rule both devices apply left out: of
// a row's note list, or a tag of a chat that holds its most.
struct LeftOutItem {
    std::string table;
    std::string pk;
    std::string column;
    std::string item;
    bool held_here = false;  // this device held it, so its person is told
};

struct HeldRow {
    std::size_t index = 0;  // in the batch
    Owner owner;
};

struct BatchOutcome {
    std::uint64_t applied = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t refused = 0;
    std::vector<Refusal> refusals;
    std::vector<HeldRow> held;
    // Rows from any batch that still wait for their owner after this one.
    std::uint64_t held_now = 0;
    std::vector<LeftOutItem> left_out;
    // Every row written, as table and key.
    std::vector<std::pair<std::string, std::string>> written;
};

struct SyncError {
    enum Kind { NotSynced, NoRow, TombstoneWins, NoLaneStamp, OwnedRows, Merge, Store, Log, TerminalWins };
    Kind kind;
    std::string table;
    std::string pk;
    std::string detail;  // Store and Log
    std::optional<merge::MergeError> merge;
    std::string text() const;
};

inline constexpr std::int64_t day_ms = 86'400'000;

// The reason a row stamped past the bound is refused with, saying by about
// how many whole days (at least one) the sender's clock ran ahead of `now`;
// and those days read back from a reason, kept or sent, that says them.
std::string ahead_reason(std::uint64_t stamp_ms, std::int64_t now);
std::optional<std::int64_t> ahead_days(std::string_view reason);

std::expected<std::optional<StoredRow>, SyncError> held(SyncStore& store, const registry::TableSpec& spec,
                                                         std::string_view pk);
// Why a local write would refuse the row, or nothing when it would take it.
std::optional<std::string> local_write_refusal(const IncomingRow& row, std::int64_t now);
// `why`, when given, receives the reason of a Refused row; `waits_for` the
// owner of a Held one.
std::expected<RowOutcome, SyncError> apply_row(SyncStore& store, SyncLog& log, Hlc& clock, std::int64_t now,
                                               std::string_view peer, const IncomingRow& row,
                                               std::string* why = nullptr, Owner* waits_for = nullptr,
                                               std::vector<LeftOutItem>* left_out = nullptr);
// A tag that came from the peer and then gave way to one made before it,
// in the same batch or session (`written`), was never this device's own: the
// device that made it names it, and this one does not.
void not_held_here(std::vector<LeftOutItem>& items, std::span<const std::pair<std::string, std::string>> written);
std::expected<BatchOutcome, SyncError> apply_batch(SyncStore& store, SyncLog& log, Hlc& clock, std::int64_t now,
                                                   std::string_view peer, const std::vector<IncomingRow>& rows);

}  // namespace tolvar::sync::apply
