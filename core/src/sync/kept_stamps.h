// The lane stamps a backup carries beside its records, so a row a restore
// writes keeps the stamps the exporting device held: a change made there
// after its last sync stays the later change wherever the restored row meets
// a copy from before it, and a change a paired device made after the backup
// stays later still. A store whose sync is off keeps them (in
// sync_restored_stamp) until switching it on enters its rows into the log.
//
// One rule: a stamp is kept only for the values it stamped. Each lane's
// stamp travels with a digest of the lane's values as the store held them;
// a restored lane whose values differ (a value the restore mended, an edit
// made while the export read) takes the stamp a restored row without one
// takes, its own time under this device's id; one changed after the restore
// is a change made here, later than the stamp it had.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "sync/merge.h"

namespace tolvar::sync::kept_stamps {

struct LaneStamp {
    merge::Stamp stamp;
    std::string digest;
    friend bool operator==(const LaneStamp&, const LaneStamp&) = default;
};
// By table, then key, then lane.
using Lanes = std::map<std::string, LaneStamp, std::less<>>;
template <class T>
using ByKey = std::map<std::string, std::map<std::string, T, std::less<>>, std::less<>>;
struct Stamps {
    ByKey<Lanes> rows;
    // The removals the store still held (a chat deleted, a tag taken off),
    // by table and key, so a copy from before one is not brought back.
    ByKey<merge::Stamp> removed;
    // The rows a forget or a removal ended (a memory forgotten, a commitment
    // removed), each as the store holds it in its ended form: an archive's
    // own records leave them out, yet a computer restoring it must hold them
    // ended, or a paired device that still holds one whole hands it back.
    ByKey<merge::Row> ended;
    // What from_json left out and the restore names: stamps past how far
    // ahead a paired device may stamp, and a file not of this build's shape.
    std::uint64_t ahead = 0;
    bool misshapen = false;
    bool empty() const { return rows.empty() && removed.empty() && ended.empty(); }
};

// The digest of one lane's values as the sync store reads the row.
std::string lane_digest(const registry::TableSpec& spec, std::string_view lane, const merge::Row& cols);

// The stamps of every row of `tables` the store holds, but for the rows of
// the threads `left_out` names (the chats an export leaves out), and the
// removals of their rows. While sync is off, those a restore kept for
// switching it on (below) whose lanes still hold the values they stamped.
Result<Stamps> read(db::Connection& conn, std::span<const std::string_view> tables,
                    const std::set<std::string, std::less<>>& left_out);

// {"devices": ["<dev>", …], "rows": {"<table>": {"<key>": {"<lane>": [hlc,
// device's place, "<digest>"]}}}, "removed": {"<table>": {"<key>": [hlc,
// device's place]}}, "ended": {"<table>": {"<key>": {"<column>": value}}}}.
json::Value to_json(const Stamps& stamps);
// An entry that is none of these (a table not synced, a lane it lacks, a
// stamp that does not read) is left out, so its row is stamped as an
// archive without stamps has its rows stamped; so is a stamp further ahead
// of `now_ms` than a session takes, which would move the clock past every
// later change, and a member of another shape (both counted to be named).
Stamps from_json(const json::Value& value, std::int64_t now_ms);

// Inside the caller's transaction (a restore's): each ended row whose key
// holds no row here is written as it was held (one naming a row the store
// lacks is left out), then each lane of `kept` whose
// row here holds the values it stamped, and each removal, is kept for the
// backfill that enters the row into the log (the restore's own with sync on,
// the one switching sync on otherwise), in place of a stamp an earlier
// restore kept for it. With sync on only for rows no log entry names yet,
// those the restore wrote with the triggers held off: a row already logged
// keeps its own stamps.
Result<> keep(db::Connection& conn, const Stamps& kept);

// Inside the backfill's transaction, once every row is in the log: each lane
// kept above still holding the values it stamped takes that stamp, and the
// clock moves past every stamp taken, as past one a paired device sends; a
// lane changed since (an edit made before sync was switched on) is a change
// made here later than the stamp, and takes the clock's next one. A removal
// whose key holds no row here is kept as this device's and logged, so it
// reaches the paired devices, unless a later one is held. What was kept is
// then dropped.
Result<> take(db::Connection& conn);

// The rows of synced tables one write changes (a forget, a chat deleted),
// as the store's connection reports each while this is held, so clearing
// what a restore kept reads those rows alone. One held inside another hands
// on what it hears.
class Touched {
public:
    explicit Touched(db::Connection& conn);
    ~Touched();
    Touched(const Touched&) = delete;
    Touched& operator=(const Touched&) = delete;
    struct Rows {
        std::set<std::int64_t> written;  // by rowid
        bool removed = false;
    };
    const std::map<std::string, Rows, std::less<>>& rows() const { return rows_; }

private:
    static void heard(void* self, int op, const char* database, const char* table, long long rowid);
    db::Connection& conn_;
    Touched* outer_ = nullptr;
    std::map<std::string, Rows, std::less<>> rows_;
};

// Inside the write's transaction: each kept lane of a row `touched` names
// whose row is gone, or whose values are no longer those it stamped (the
// words a forget cleared), goes with its digest, which would otherwise keep
// a trace of the forgotten words until sync is switched on. The backfill
// then stamps that lane as a change made here, as take() does a lane changed
// since the restore. A row gone with sync off that kept a lane leaves its
// removal kept in its place, under no device until take() names this one.
// Returns the rows it read.
Result<std::uint64_t> drop_changed(db::Connection& conn, const Touched& touched);

}  // namespace tolvar::sync::kept_stamps
