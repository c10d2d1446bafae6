#include "sync/kept_stamps.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <vector>

#include "device_link/primitives.h"
#include "records/checks.h"
#include "sync/apply.h"
#include "sync/triggers.h"
#include "sync/peers.h"
#include "sync/sqlite_store.h"

namespace tolvar::sync::kept_stamps {

namespace {

const merge::MergeLane* find_lane(const std::vector<merge::MergeLane>& lanes, std::string_view name) {
    for (const auto& lane : lanes)
        if (lane.name == name) return &lane;
    return nullptr;
}

std::string value_text(const merge::Value& v) {
    if (const auto* i = v.integer()) return "i" + std::to_string(*i);
    if (const auto* t = v.text()) return "t" + *t;
    if (const auto* e = v.entries()) return "e" + merge::note_json(*e);
    return "n";
}

json::Value value_json(const merge::Value& v) {
    if (const auto* i = v.integer()) return *i;
    if (const auto* t = v.text()) return *t;
    if (const auto* e = v.entries()) return merge::note_json(*e);
    return nullptr;
}

template <class T>
Result<T> store_result(apply::StoreResult<T> r) {
    if (!r) return std::unexpected(CoreError::storage(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

}  // namespace

std::string lane_digest(const registry::TableSpec& spec, std::string_view lane, const merge::Row& cols) {
    const auto lanes = merge::merge_lanes(spec);
    const auto* held = find_lane(lanes, lane);
    if (!held) return {};
    std::vector<std::string> texts;
    texts.reserve(held->columns.size());
    for (auto c : held->columns) texts.push_back(value_text(cols.value(c)));
    device_link::Fields fields{spec.name, lane};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        fields.push_back(held->columns[i]);
        fields.push_back(texts[i]);
    }
    // Sixty-four bits tell a mended value from the one stamped; nobody
    // gains by forging one, as whoever writes the archive writes its values.
    return device_link::sha256_hex(fields).substr(0, 16);
}

namespace {

// A lane kept from a restore that was changed since holds values its stamp
// never stamped: it goes as a lane without one.
Result<> drop_changed_lanes(db::Connection& conn, std::string_view table, ByKey<Lanes>& rows) {
    const auto at = rows.find(table);
    if (at == rows.end()) return {};
    auto listed = conn.for_each(
        "SELECT pk, lane, digest FROM sync_restored_stamp WHERE tbl = ?1 AND lane != ''",
        [&](const db::Statement& s) {
            const auto row = at->second.find(s.text(0));
            if (row == at->second.end()) return;
            if (const auto lane = row->second.find(s.text(1)); lane != row->second.end() && lane->second.digest != s.text(2))
                row->second.erase(lane);
            if (row->second.empty()) at->second.erase(row);
        },
        std::string(table));
    if (!listed) return std::unexpected(CoreError::from_sqlite(listed.error()));
    if (at->second.empty()) rows.erase(at);
    return {};
}

// The rows of a table whose row ends (a memory forgotten, a commitment
// removed) that are ended here, as the store holds them, with what an ended
// row no longer holds taken out as every device that takes it does.
Result<> read_ended(db::Connection& conn, sqlite_store::SqliteSyncStore& store, const registry::TableSpec& spec,
                    ByKey<merge::Row>& out) {
    const auto rule = merge::terminal_rule(spec.name);
    if (!rule || spec.deletes != registry::DeleteRule::TerminalRow) return {};
    auto where = triggers::row_filters(spec, "t");
    // Registry names only, and the rule's value is the registry's own.
    for (auto c : rule->columns)
        where.push_back(rule->value ? fmt::format("t.{} = '{}'", c, *rule->value) : fmt::format("t.{} IS NULL", c));
    std::string filter;
    for (const auto& w : where) filter += (filter.empty() ? "" : " AND ") + w;
    std::vector<std::string> keys;
    auto listed = conn.for_each(fmt::format("SELECT {} FROM {} t WHERE {}", triggers::key_expr(spec.key, "t"),
                                            spec.name, filter),
                                [&](const db::Statement& s) { keys.push_back(s.text(0)); });
    if (!listed) return std::unexpected(CoreError::from_sqlite(listed.error()));
    for (const auto& pk : keys) {
        auto row = TRY(store_result(store.get(spec.name, pk)));
        if (!row || !merge::is_terminal(spec, *row)) continue;
        for (auto& [column, value] : merge::terminal_form(spec, *row)) row->insert_or_assign(column, std::move(value));
        out[std::string(spec.name)][pk] = std::move(*row);
    }
    return {};
}

}  // namespace

Result<Stamps> read(db::Connection& conn, std::span<const std::string_view> tables,
                    const std::set<std::string, std::less<>>& left_out) {
    Stamps out;
    // While sync is off the stamps a restore kept are the rows' own: an
    // archive made before switching it on carries them on.
    const bool synced = TRY(is_enabled(conn));
    sqlite_store::SqliteSyncStore store(conn);
    for (auto table : tables) {
        const auto* spec = registry::table(table);
        if (!spec) continue;
        std::map<std::string, std::vector<std::pair<std::string, merge::Stamp>>, std::less<>> held;
        auto listed = conn.for_each(
            synced ? "SELECT pk, lane, hlc, dev FROM sync_meta WHERE tbl = ?1"
                   : "SELECT pk, lane, hlc, dev FROM sync_restored_stamp WHERE tbl = ?1 AND lane != ''",
            [&](const db::Statement& s) {
                const auto hlc = s.int64(2);
                if (hlc >= 0)
                    held[s.text(0)].emplace_back(s.text(1), merge::Stamp{s.text(3), static_cast<std::uint64_t>(hlc) >> 16,
                                                                         static_cast<std::uint32_t>(hlc & 0xFFFF)});
            },
            std::string(table));
        if (!listed) return std::unexpected(CoreError::from_sqlite(listed.error()));
        for (auto& [pk, lanes] : held) {
            const auto row = TRY(store_result(store.get(table, pk)));
            if (!row) continue;
            const auto thread = table == "thread" ? merge::Value(pk) : row->value("thread_id");
            if (thread.text() && left_out.contains(*thread.text())) continue;
            auto& kept = out.rows[std::string(table)][pk];
            for (auto& [lane, stamp] : lanes) kept[lane] = {std::move(stamp), lane_digest(*spec, lane, *row)};
        }
        if (!synced) TRY(drop_changed_lanes(conn, table, out.rows));
        TRY(read_ended(conn, store, *spec, out.ended));
        if (spec->deletes != registry::DeleteRule::Tombstone) continue;
        auto removed = conn.for_each(
            synced ? "SELECT pk, hlc, dev FROM sync_tomb WHERE tbl = ?1"
                   : "SELECT pk, hlc, dev FROM sync_restored_stamp WHERE tbl = ?1 AND lane = ''",
            [&](const db::Statement& s) {
                const auto hlc = s.int64(1);
                if (hlc >= 0)
                    out.removed[std::string(table)][s.text(0)] =
                        merge::Stamp{s.text(2), static_cast<std::uint64_t>(hlc) >> 16,
                                     static_cast<std::uint32_t>(hlc & 0xFFFF)};
            },
            std::string(table));
        if (!removed) return std::unexpected(CoreError::from_sqlite(removed.error()));
    }
    return out;
}

namespace {

std::int64_t packed(const merge::Stamp& s) { return static_cast<std::int64_t>((s.ms << 16) | s.counter); }

// Each stamp names its device by its place in the list of devices, which a
// person's few devices keep short, so a store of many rows writes each id once.
struct DeviceList {
    json::Value list = json::Value::array();
    std::map<std::string, std::size_t, std::less<>> places;
    std::size_t place(const std::string& dev) {
        const auto [at, added] = places.emplace(dev, places.size());
        if (added) list.push_back(dev);
        return at->second;
    }
};

}  // namespace

json::Value to_json(const Stamps& stamps) {
    DeviceList devices;
    json::Value out = json::Value::object();
    out["rows"] = json::Value::object();
    out["removed"] = json::Value::object();
    for (const auto& [table, rows] : stamps.removed) {
        json::Value held = json::Value::object();
        for (const auto& [pk, stamp] : rows) held[pk] = json::Value::array({packed(stamp), devices.place(stamp.dev)});
        out["removed"][table] = std::move(held);
    }
    for (const auto& [table, rows] : stamps.rows) {
        json::Value held = json::Value::object();
        for (const auto& [pk, lanes] : rows) {
            json::Value each = json::Value::object();
            for (const auto& [lane, kept] : lanes)
                each[lane] = json::Value::array({packed(kept.stamp), devices.place(kept.stamp.dev), kept.digest});
            held[pk] = std::move(each);
        }
        out["rows"][table] = std::move(held);
    }
    if (!stamps.ended.empty()) {
        out["ended"] = json::Value::object();
        for (const auto& [table, rows] : stamps.ended) {
            json::Value held = json::Value::object();
            for (const auto& [pk, cols] : rows) {
                json::Value each = json::Value::object();
                for (const auto& [column, value] : cols) each[column] = value_json(value);
                held[pk] = std::move(each);
            }
            out["ended"][table] = std::move(held);
        }
    }
    out["devices"] = std::move(devices.list);
    return out;
}

namespace {

// [hlc, device place] read against the list of devices.
std::optional<merge::Stamp> read_stamp(const json::Value& held, const std::vector<std::string>& devices) {
    if (!held.is_array() || held.size() < 2 || !held[0].is_number_integer() || !held[1].is_number_unsigned())
        return std::nullopt;
    const auto hlc = held[0].get<std::int64_t>();
    const auto place = held[1].get<std::uint64_t>();
    if (hlc < 0 || place >= devices.size()) return std::nullopt;
    merge::Stamp stamp{devices[place], static_cast<std::uint64_t>(hlc) >> 16, static_cast<std::uint32_t>(hlc & 0xFFFF)};
    if (stamp.ms >= sqlite_store::ms_limit) return std::nullopt;
    return stamp;
}

// An ended row read back: the table's own columns of plain values, ended,
// with what an ended row no longer holds taken out; anything else does not read.
std::optional<merge::Row> ended_row(const registry::TableSpec& spec, const json::Value& each) {
    if (!each.is_object()) return std::nullopt;
    merge::Row cols;
    for (const auto& [column, value] : each.items()) {
        const auto cls = registry::column_class(spec.name, column);
        if (!cls || (cls->kind != registry::ColumnClass::InsertOnly && cls->kind != registry::ColumnClass::Lane &&
                     cls->kind != registry::ColumnClass::Key))
            return std::nullopt;
        if (value.is_null()) cols.insert_or_assign(column, merge::Value{});
        else if (value.is_number_integer()) cols.insert_or_assign(column, merge::Value(value.get<std::int64_t>()));
        else if (value.is_string()) cols.insert_or_assign(column, merge::Value(value.get<std::string>()));
        else return std::nullopt;
    }
    if (!merge::is_terminal(spec, cols)) return std::nullopt;
    for (auto& [column, value] : merge::terminal_form(spec, cols)) cols.insert_or_assign(column, std::move(value));
    return cols;
}

}  // namespace

Stamps from_json(const json::Value& value, std::int64_t now_ms) {
    Stamps out;
    if (!value.is_object()) {
        out.misshapen = true;
        return out;
    }
    auto within = [&](std::optional<merge::Stamp> stamp) {
        if (stamp && records::too_far_ahead(stamp->ms, now_ms)) {
            ++out.ahead;
            stamp.reset();
        }
        return stamp;
    };
    std::vector<std::string> devices;
    if (const auto listed = value.find("devices"); listed != value.end()) {
        if (!listed->is_array()) out.misshapen = true;
        else
            for (const auto& dev : *listed) {
                if (!dev.is_string()) out.misshapen = true;
                devices.push_back(dev.is_string() ? dev.get<std::string>() : std::string());
            }
    }
    // A stamp that does not read (its clock a text, below zero or past 64
    // bits, its device's place a text or past the list) is of another shape,
    // named as one without its digest is.
    auto read = [&](const json::Value& held) {
        auto stamp = read_stamp(held, devices);
        if (!stamp) out.misshapen = true;
        return within(std::move(stamp));
    };
    // The removed and the ended rows are both tables of rows by key, read
    // only for the tables whose rows are deleted that way.
    auto each_row = [&](const char* key, registry::DeleteRule rule, const auto& row) {
        const auto at = value.find(key);
        if (at == value.end()) return;
        if (!at->is_object()) {
            out.misshapen = true;
            return;
        }
        for (const auto& [table, rows] : at->items()) {
            const auto* spec = registry::table(table);
            if (!spec || spec->deletes != rule) continue;
            if (!rows.is_object()) {
                out.misshapen = true;
                continue;
            }
            for (const auto& [pk, each] : rows.items()) row(*spec, table, pk, each);
        }
    };
    each_row("removed", registry::DeleteRule::Tombstone,
             [&](const registry::TableSpec&, const std::string& table, const std::string& pk, const json::Value& held) {
                 if (!held.is_array() || held.size() != 2) {
                     out.misshapen = true;
                     return;
                 }
                 if (auto stamp = read(held)) out.removed[table][pk] = std::move(*stamp);
             });
    each_row("ended", registry::DeleteRule::TerminalRow,
             [&](const registry::TableSpec& spec, const std::string& table, const std::string& pk,
                 const json::Value& each) {
                 auto cols = ended_row(spec, each);
                 if (!cols) {
                     out.misshapen = true;
                     return;
                 }
                 // Held to the checks of a row from a paired device, as its
                 // records are to a local write's: one refused (its time
                 // damaged, say) stays out, as its record did.
                 merge::StoredRow held;
                 held.cols = *cols;
                 const auto row = merge::IncomingRow::row(table, pk, std::move(held));
                 if (row && !apply::local_write_refusal(*row, now_ms)) out.ended[table][pk] = std::move(*cols);
             });
    const auto rows_at = value.find("rows");
    if (rows_at == value.end()) return out;
    if (!rows_at->is_object()) {
        out.misshapen = true;
        return out;
    }
    for (const auto& [table, rows] : rows_at->items()) {
        const auto* spec = registry::table(table);
        if (!spec) continue;
        if (!rows.is_object()) {
            out.misshapen = true;
            continue;
        }
        const auto lanes = merge::merge_lanes(*spec);
        for (const auto& [pk, each] : rows.items()) {
            if (!each.is_object()) {
                out.misshapen = true;
                continue;
            }
            Lanes kept;
            for (const auto& [lane, held] : each.items()) {
                if (!find_lane(lanes, lane)) continue;
                if (!held.is_array() || held.size() != 3 || !held[2].is_string()) {
                    out.misshapen = true;
                    continue;
                }
                if (auto stamp = read(held))
                    kept.emplace(lane, LaneStamp{std::move(*stamp), held[2].get<std::string>()});
            }
            if (!kept.empty()) out.rows[table][pk] = std::move(kept);
        }
    }
    return out;
}

namespace {

// The lane a removal is kept under, which no table's lane is named.
constexpr std::string_view removal_lane = "";

template <class T>
Result<T> sql_result(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

Result<> keep_one(db::Connection& conn, std::string_view table, std::string_view pk, std::string_view lane,
                  const merge::Stamp& stamp, const std::string& digest) {
    TRY(sql_result(conn.execute("INSERT OR REPLACE INTO sync_restored_stamp (tbl, pk, lane, hlc, dev, digest) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                table, pk, lane, packed(stamp), stamp.dev, digest)));
    return {};
}

merge::Stamp unpacked(std::int64_t hlc, std::string dev) {
    return {std::move(dev), static_cast<std::uint64_t>(hlc) >> 16, static_cast<std::uint32_t>(hlc & 0xFFFF)};
}

// Ended rows name each other (a forgotten memory its versions, a version the
// one it superseded), so their keys are checked once all are written, and
// one naming a row the store lacks goes, with any that named it.
Result<> write_ended(db::Connection& conn, sqlite_store::SqliteSyncStore& store, const ByKey<merge::Row>& ended) {
    if (ended.empty()) return {};
    TRY(sql_result(conn.exec("PRAGMA defer_foreign_keys = ON")));
    std::map<std::string, std::set<std::int64_t>, std::less<>> written;
    for (const auto& spec : registry::tables()) {
        const auto rows = ended.find(spec.name);
        if (rows == ended.end()) continue;
        for (const auto& [pk, cols] : rows->second) {
            if (TRY(store_result(store.get(spec.name, pk)))) continue;
            TRY(store_result(store.write(spec.name, pk, cols)));
            const auto rowid = TRY(sql_result(conn.query_value<std::int64_t>(
                fmt::format("SELECT t.rowid FROM {} t WHERE {} = ?1", spec.name, triggers::key_expr(spec.key, "t")),
                pk)));
            if (rowid) written[std::string(spec.name)].insert(*rowid);
        }
    }
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (auto& entry : written) {
            // Plain names: the fuzz tree's clang cannot capture a structured binding in a lambda.
            const std::string& table = entry.first;
            std::set<std::int64_t>& rowids = entry.second;
            std::vector<std::int64_t> dangling;
            // Its second column is the rowid of the row naming what is not here.
            TRY(sql_result(conn.for_each(fmt::format("PRAGMA foreign_key_check({})", table),
                                         [&](const db::Statement& s) {
                                             if (rowids.contains(s.int64(1))) dangling.push_back(s.int64(1));
                                         })));
            for (const auto rowid : dangling) {
                TRY(sql_result(conn.execute(fmt::format("DELETE FROM {} WHERE rowid = ?1", table), rowid)));
                rowids.erase(rowid);
                dropped = true;
            }
        }
    }
    return {};
}

}  // namespace

Result<> keep(db::Connection& conn, const Stamps& kept) {
    const bool synced = TRY(is_enabled(conn));
    sqlite_store::SqliteSyncStore store(conn);
    TRY(write_ended(conn, store, kept.ended));
    for (const auto& [table, rows] : kept.rows) {
        const auto* spec = registry::table(table);
        if (!spec) continue;
        for (const auto& [pk, lanes] : rows) {
            if (synced) {
                const auto logged = TRY(sql_result(conn.query_value<std::int64_t>(
                    "SELECT 1 FROM sync_log WHERE tbl = ?1 AND pk = ?2 LIMIT 1", table, pk)));
                if (logged) continue;
            }
            const auto row = TRY(store_result(store.get(table, pk)));
            if (!row) continue;
            for (const auto& [lane, held] : lanes)
                if (held.digest == lane_digest(*spec, lane, *row))
                    TRY(keep_one(conn, table, pk, lane, held.stamp, held.digest));
        }
    }
    for (const auto& [table, rows] : kept.removed)
        for (const auto& [pk, stamp] : rows) TRY(keep_one(conn, table, pk, removal_lane, stamp, std::string()));
    return {};
}

Result<> take(db::Connection& conn) {
    struct Kept {
        std::string table, pk, lane, digest;
        merge::Stamp stamp;
    };
    std::vector<Kept> kept;
    TRY(sql_result(conn.for_each("SELECT tbl, pk, lane, hlc, dev, digest FROM sync_restored_stamp ORDER BY tbl, pk, lane",
                                 [&](const db::Statement& s) {
                                     kept.push_back({s.text(0), s.text(1), s.text(2), s.text(5),
                                                     unpacked(s.int64(3), s.text(4))});
                                 })));
    if (kept.empty()) return {};
    const auto self = TRY(get_device_id(conn));
    if (!self) return {};
    sqlite_store::SqliteSyncStore store(conn);
    sqlite_store::SqliteSyncLog log(conn);
    sqlite_store::Hlc newest{};
    auto past = [&](const merge::Stamp& s) {
        if (std::pair{s.ms, s.counter} > std::pair{newest.ms, newest.counter}) newest = {s.ms, s.counter};
    };
    std::vector<const Kept*> changed;
    for (auto& k : kept) {
        const auto* spec = registry::table(k.table);
        if (!spec) continue;
        const auto row = TRY(store_result(store.get(k.table, k.pk)));
        if (k.lane == removal_lane) {
            if (row || spec->deletes != registry::DeleteRule::Tombstone) continue;
            // A removal made here before sync started names no device yet.
            if (k.stamp.dev.empty()) k.stamp.dev = *self;
            if (const auto held = TRY(store_result(store.tombstone(k.table, k.pk))); held && !(*held < k.stamp)) continue;
            TRY(store_result(store.set_tombstone(k.table, k.pk, k.stamp)));
            TRY(store_result(log.record({k.table, k.pk, k.stamp.dev, {}})));
            past(k.stamp);
        } else if (row && k.digest == lane_digest(*spec, k.lane, *row)) {
            TRY(store_result(store.set_lane_stamp(k.table, k.pk, k.lane, k.stamp)));
            past(k.stamp);
        } else if (row) {
            changed.push_back(&k);
        }
    }
    // A later local write is newer than every stamp kept, as it is than a
    // stamp a paired device sent from a clock ahead of this one.
    TRY(sqlite_store::write_clock(conn, newest));
    for (const auto* k : changed) {
        // The clock steps as a local write steps it, in the triggers' terms.
        TRY(sql_result(conn.execute(fmt::format("UPDATE sync_clock SET hlc = max(hlc + 1, {} << 16) WHERE id = 1",
                                                triggers::now_ms))));
        TRY(sql_result(conn.execute("INSERT OR REPLACE INTO sync_meta (tbl, pk, lane, hlc, dev) SELECT ?1, ?2, ?3, hlc, "
                                    "?4 FROM sync_clock WHERE id = 1",
                                    k->table, k->pk, k->lane, *self)));
    }
    TRY(sql_result(conn.execute("DELETE FROM sync_restored_stamp")));
    return {};
}

namespace {

// The hook's place may hold another's (the search ranking's counts, which
// notice they were passed over and count again): only a Touched of this
// thread is handed on to.
thread_local std::set<const void*> live_touched;

}  // namespace

Touched::Touched(db::Connection& conn) : conn_(conn) {
    void* before = sqlite3_update_hook(conn_.handle(), &Touched::heard, this);
    if (live_touched.contains(before)) outer_ = static_cast<Touched*>(before);
    live_touched.insert(this);
}

Touched::~Touched() {
    live_touched.erase(this);
    if (outer_) sqlite3_update_hook(conn_.handle(), &Touched::heard, outer_);
    else sqlite3_update_hook(conn_.handle(), nullptr, nullptr);
}

void Touched::heard(void* self, int op, const char* database, const char* table, long long rowid) {
    auto* touched = static_cast<Touched*>(self);
    if (touched->outer_) heard(touched->outer_, op, database, table, rowid);
    if (std::string_view(database) != "main" || !registry::table(table)) return;
    auto& rows = touched->rows_[table];
    if (op == SQLITE_DELETE) rows.removed = true;
    else rows.written.insert(rowid);
}

Result<std::uint64_t> drop_changed(db::Connection& conn, const Touched& touched) {
    if (touched.rows().empty() ||
        !TRY(sql_result(conn.query_value<std::int64_t>("SELECT 1 FROM sync_restored_stamp WHERE lane != '' LIMIT 1"))))
        return 0;
    const bool synced = TRY(is_enabled(conn));
    sqlite_store::SqliteSyncStore store(conn);
    std::uint64_t read = 0;
    for (const auto& [table, rows] : touched.rows()) {
        const auto* spec = registry::table(table);
        if (!spec) continue;
        const auto key = triggers::key_expr(spec->key, "t");
        // A row deleted leaves no key to look up: its table's kept lanes
        // whose row is gone go, found by key in the table itself.
        if (rows.removed) {
            const auto gone = fmt::format("tbl = ?1 AND lane != '' AND NOT EXISTS (SELECT 1 FROM {} t WHERE {} = "
                                          "sync_restored_stamp.pk)",
                                          spec->name, key);
            // A row the restore brought is held by the device the archive
            // came from: its removal is kept as a restore keeps one, later
            // than every stamp the row had, under this device once sync
            // starts, so switching sync on sends it where it would come back.
            if (spec->deletes == registry::DeleteRule::Tombstone && !synced)
                TRY(sql_result(conn.execute(
                    fmt::format("INSERT OR REPLACE INTO sync_restored_stamp (tbl, pk, lane, hlc, dev, digest) SELECT "
                                "tbl, pk, '', max(max(hlc) + 1, {} << 16), '', '' FROM sync_restored_stamp WHERE {} "
                                "GROUP BY pk",
                                triggers::now_ms, gone),
                    table)));
            TRY(sql_result(conn.execute("DELETE FROM sync_restored_stamp WHERE " + gone, table)));
        }
        for (const auto rowid : rows.written) {
            const auto pk = TRY(sql_result(conn.query_value<std::string>(
                fmt::format("SELECT {} FROM {} t WHERE t.rowid = ?1", key, spec->name), rowid)));
            if (!pk) continue;
            std::vector<std::pair<std::string, std::string>> kept;
            TRY(sql_result(conn.for_each(
                "SELECT lane, digest FROM sync_restored_stamp WHERE tbl = ?1 AND pk = ?2 AND lane != ''",
                [&](const db::Statement& s) { kept.emplace_back(s.text(0), s.text(1)); }, table, *pk)));
            if (kept.empty()) continue;
            ++read;
            const auto row = TRY(store_result(store.get(table, *pk)));
            for (const auto& [lane, digest] : kept)
                if (!row || digest != lane_digest(*spec, lane, *row))
                    TRY(sql_result(conn.execute(
                        "DELETE FROM sync_restored_stamp WHERE tbl = ?1 AND pk = ?2 AND lane = ?3", table, *pk, lane)));
        }
    }
    return read;
}

}  // namespace tolvar::sync::kept_stamps
