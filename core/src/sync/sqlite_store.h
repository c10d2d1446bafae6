// The sync store over the app database: synced rows, their lane stamps,
// tombstones and the change log, all addressed by table name and key text
// and all driven by the registry; the change reader; the applying of a
// received batch.
//
// One rule: only registry names reach SQL text (key, insert-only and lane
// columns of a registry table), never a name a peer sent; values are always
// bound.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "sync/apply.h"

namespace tolvar::sync::sqlite_store {

using apply::Hlc;

class SqliteSyncStore final : public apply::SyncStore {
public:
    explicit SqliteSyncStore(db::Connection& conn) : conn_(conn) {}
    apply::StoreResult<std::optional<apply::Row>> get(std::string_view table, std::string_view pk) override;
    apply::StoreResult<std::optional<apply::Stamp>> lane_stamp(std::string_view table, std::string_view pk,
                                                               std::string_view lane) override;
    apply::StoreResult<std::optional<apply::Stamp>> tombstone(std::string_view table, std::string_view pk) override;
    apply::StoreResult<> write(std::string_view table, std::string_view pk, const apply::Row& row) override;
    apply::StoreResult<> set_lane_stamp(std::string_view table, std::string_view pk, std::string_view lane,
                                        const apply::Stamp& stamp) override;
    apply::StoreResult<> clear_lane_stamps(std::string_view table, std::string_view pk) override;
    apply::StoreResult<> erase(std::string_view table, std::string_view pk) override;
    apply::StoreResult<> set_tombstone(std::string_view table, std::string_view pk, const apply::Stamp& stamp) override;
    apply::StoreResult<> clear_tombstone(std::string_view table, std::string_view pk) override;
    apply::StoreResult<std::vector<HeldTag>> thread_tags(std::string_view thread_id) override;
    apply::StoreResult<std::optional<std::string>> unique_holder(std::string_view table, std::string_view pk,
                                                                 const apply::Row& cols) override;
    apply::StoreResult<std::vector<std::string>> rows_naming(std::string_view table, std::string_view column,
                                                             std::string_view value) override;
    apply::StoreResult<> move_kept_rows(std::string_view table, std::string_view from, std::string_view to) override;
    void note_source_given_way(std::string_view candidate_id) override { given_way_.insert(std::string(candidate_id)); }

    // Whether the thread exists and is not private.
    apply::StoreResult<bool> thread_open(std::string_view thread_id);

    // Threads whose derived columns the batch must refresh.
    const std::set<std::string>& touched() const { return touched_; }
    // Memories whose row or versions the batch wrote.
    const std::set<std::string>& memories() const { return memories_; }
    // Proposals, and documents with their passages or proposals, the batch wrote.
    const std::set<std::string>& candidates() const { return candidates_; }
    const std::set<std::string>& documents() const { return documents_; }
    // Proposals a version's merged link no longer names.
    const std::set<std::string>& given_way() const { return given_way_; }

private:
    db::Connection& conn_;
    std::set<std::string> touched_;
    std::set<std::string> memories_;
    std::set<std::string> candidates_;
    std::set<std::string> documents_;
    std::set<std::string> given_way_;
};

class SqliteSyncLog final : public apply::SyncLog {
public:
    explicit SqliteSyncLog(db::Connection& conn) : conn_(conn) {}
    apply::StoreResult<std::optional<apply::LogEntry>> latest(std::string_view table, std::string_view pk) override;
    apply::StoreResult<> record(const apply::LogEntry& entry) override;

private:
    db::Connection& conn_;
};

struct TombstoneRecord {
    std::string tbl;
    std::string pk;
    apply::Stamp stamp;
};

struct OutgoingItem {
    apply::IncomingRow row;
    std::int64_t seq = 0;
};

struct ChangePage {
    std::vector<OutgoingItem> items;
    std::int64_t last_seq = 0;
    bool more = false;
};

// Packing: ms below 2^47 only.
inline constexpr std::uint64_t ms_limit = std::uint64_t{1} << 47;

// The shortest digits that read back to the same number, written without
// an exponent (1e-07 as 0.0000001): how a REAL travels.
std::string plain_decimal(double d);

Result<Hlc> read_clock(db::Connection& conn);
Result<> write_clock(db::Connection& conn, Hlc clock);
// A clock past what the peer takes (its `peer_now_ms` and the bound) would
// stamp every later change here past it too, each refused for good: it is
// set back to this device's time, yet past every stamp held that the peer
// takes, so a change made here still follows every one it has seen. The
// stamps held past the bound stay as they are. A row dated past what the
// peer takes is written again now, whether or not the clock was ahead.
// Answers whether anything moved.
Result<bool> rewind_clock(db::Connection& conn, std::int64_t peer_now_ms, std::int64_t now_ms);
Result<std::int64_t> max_log_seq(db::Connection& conn);
// The end of the log as written here, not by rows another device sent.
Result<std::int64_t> max_local_log_seq(db::Connection& conn);
Result<std::vector<TombstoneRecord>> read_tombstones(db::Connection& conn);
// limit is clamped to 1..1000. A row that cannot be read ends the page
// before its entry, so the next page asks for it again; when it is the
// page's first entry the call fails instead.
// A version the peer refused (sync_refused) is passed over, as if sent.
Result<ChangePage> read_changes_after(db::Connection& conn, std::int64_t after, std::string_view peer,
                                      std::uint64_t limit);
// The peer refused a row of ours: the version it was sent, the row's log
// position when that is at most `upto` (how far the peer pulled), is kept
// aside for that peer. A row changed since was not the one refused, so
// nothing is kept and its newer version travels.
// `reason` says why; `kept_here` marks a version this device itself kept
// from the peer (its text not UTF-8) rather than one the peer refused.
Result<> keep_refused_by(db::Connection& conn, std::string_view peer, std::string_view tbl, std::string_view pk,
                         std::int64_t upto, std::string_view reason = {}, bool kept_here = false);

struct StandingRefusal {
    apply::Refusal refusal;
    bool kept_here = false;
};
// The versions kept from the peer that still stand: the row has not changed
// since (nor gone), so the peer still lacks it, and the person is told so on
// every session until it is mended or removed. In the order they were kept.
Result<std::vector<StandingRefusal>> standing_refusals(db::Connection& conn, std::string_view peer);
// The peer's rows refused here, kept by name until a later version of each
// is taken (applying a batch clears the rows it wrote), so every session
// still names them to this device's person.
Result<> keep_refused_here(db::Connection& conn, std::string_view peer, const std::vector<apply::Refusal>& refused);
Result<std::vector<apply::Refusal>> refused_here(db::Connection& conn, std::string_view peer);
// A lane of a row of ours left out of what the peer was sent, named as the
// Hello names it, since the peer's build does not speak it: kept until the
// peer names it.
struct WithheldLane {
    std::string tbl;
    std::string pk;
    std::string lane;
};
Result<> keep_withheld(db::Connection& conn, std::string_view peer, const WithheldLane& withheld);
// The rows kept for a lane the peer now names are entered in the log again,
// each as its latest change, with its maker and the device it came from
// as they were, so the peer's next pull takes them whole; answers how many.
Result<std::int64_t> release_withheld(db::Connection& conn, std::string_view peer,
                                      std::span<const std::string> named);
// Whether a lane of `named` is kept for the peer, read without a write.
Result<bool> holds_withheld(db::Connection& conn, std::string_view peer, std::span<const std::string> named);
// Makes a memory's versions one chain again after versions made apart meet:
// when two supersede one version, or one names a version not held, the
// versions after the root are chained in order of effective_from, then id
// byte-wise, so every device holding the same versions holds the same chain.
// The last is current; each earlier one is retired when its successor took
// effect.
Result<> settle_chain(db::Connection& conn, std::string_view memory_id);

// A row that waits for its owner waits at most this long, and at most this
// many, of this many bytes in all, wait at once; past any it is refused with
// its reason. An honest peer sends the owner within the same exchange, a
// page or two later. The bytes: forty of the largest messages, thousands of
// ordinary ones, and never gigabytes of rows nobody can see.
inline constexpr std::int64_t max_held_ms = 7 * apply::day_ms;
inline constexpr std::int64_t max_held_rows = 10'000;
inline constexpr std::int64_t max_held_bytes = 64ll << 20;

// The rows are applied, or held while what they belong to has not arrived
// (applied with it, in the batch that brings it), or refused one by one.
Result<apply::BatchOutcome> apply_incoming_batch(db::Connection& conn, std::string_view peer, std::int64_t now,
                                                 const std::vector<apply::IncomingRow>& rows);

}  // namespace tolvar::sync::sqlite_store
