// sync enable DIR, sync changes DIR AFTER PEER [LIMIT], sync apply DIR PEER
// FILE: switch sync on for a folder's store, print one page of its changes
// for a peer, and apply such a page from another store, so two stores can
// sync by hand without a link between them. sync pipe DIR-A DIR-B: one whole
// sync session between the two stores over a local socket pair, A dialling,
// after pairing them and switching sync on for each other when they were not
// yet; each store's sync id stands for its link identity.
//
// A page prints as {"items": [{"seq", "row"}], "last_seq", "more"}; a row as
// {"tbl", "pk", "lanes": {lane: {"hlc", "dev", "cols"}}} with "deleted":
// {"hlc", "dev"} for a deletion. Key and insert-only columns ride in the
// first stamped lane's "cols"; "hlc" is the packed stamp as decimal text.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <future>

#include "command.h"
#include "device_link/store.h"
#include "store_for_tool.h"
#include "stream_pair.h"
#include "sync_transport.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/sqlite_store.h"

namespace tolvar::tool {

namespace {

using sync::merge::IncomingRow;
using sync::merge::Stamp;
using sync::merge::StoredRow;
using sync::merge::Value;

std::string hlc_text(const Stamp& s) {
    if (s.ms >= sync::sqlite_store::ms_limit) return "0";
    return std::to_string((s.ms << 16) | s.counter);
}

json::Value stamp_json(const Stamp& s) { return {{"hlc", hlc_text(s)}, {"dev", s.dev}}; }

json::Value value_json(const Value& v) {
    if (auto* i = v.integer()) return *i;
    if (auto* t = v.text()) return *t;
    if (auto* e = v.entries()) return sync::merge::note_json(*e);
    return nullptr;
}

json::Value row_json(const IncomingRow& row) {
    json::Value out{{"tbl", row.table->name}, {"pk", row.pk}, {"lanes", json::Value::object()}};
    if (const auto* live = row.live()) {
        const auto lanes = sync::merge::merge_lanes(*row.table);
        std::map<std::string, json::Value> by_lane;
        bool fixed_written = row.table->lanes.empty();
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            json::Value cols = json::Value::object();
            std::vector<std::string_view> names(lanes[i].columns);
            if (!fixed_written && live->stamps.contains(lanes[i].name)) {
                fixed_written = true;
                names.insert(names.begin(), row.table->insert_only.begin(), row.table->insert_only.end());
                names.insert(names.begin(), row.table->key.begin(), row.table->key.end());
            }
            std::sort(names.begin(), names.end());
            for (auto c : names)
                if (auto* v = live->cols.get(c)) cols[std::string(c)] = value_json(*v);
            auto stamp = live->stamps.find(lanes[i].name);
            if (stamp == live->stamps.end()) continue;
            auto lane = stamp_json(stamp->second);
            lane["cols"] = std::move(cols);
            by_lane.emplace(lanes[i].name, std::move(lane));
        }
        for (auto& [name, lane] : by_lane) out["lanes"][name] = std::move(lane);
    } else {
        out["deleted"] = stamp_json(std::get<Stamp>(row.body));
    }
    return out;
}

std::optional<Stamp> read_stamp(const json::Value& v) {
    if (!v.is_object() || !v.contains("hlc") || !v["hlc"].is_string() || !v.contains("dev") || !v["dev"].is_string())
        return std::nullopt;
    std::string text = v["hlc"].get<std::string>();
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t packed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), packed);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || packed < 0) return std::nullopt;
    return Stamp{v["dev"].get<std::string>(), static_cast<std::uint64_t>(packed) >> 16,
                 static_cast<std::uint32_t>(packed & 0xFFFF)};
}

std::expected<IncomingRow, std::string> read_row(const json::Value& v) {
    if (!v.is_object() || !v.contains("tbl") || !v["tbl"].is_string() || !v.contains("pk") || !v["pk"].is_string())
        return std::unexpected(std::string("a row needs \"tbl\" and \"pk\""));
    const auto tbl = v["tbl"].get<std::string>();
    const auto pk = v["pk"].get<std::string>();
    const auto* spec = sync::registry::table(tbl);
    if (!spec) return std::unexpected(tbl + " is not a synced table");
    if (v.contains("deleted")) {
        auto stamp = read_stamp(v["deleted"]);
        if (!stamp) return std::unexpected("invalid tombstone hlc " + json::dump(v["deleted"]));
        return IncomingRow::deletion(*spec, pk, *stamp);
    }
    StoredRow row;
    if (v.contains("lanes") && v["lanes"].is_object())
        for (const auto& [lane, body] : v["lanes"].items()) {
            auto stamp = read_stamp(body);
            if (!stamp) return std::unexpected("invalid lane hlc " + json::dump(body.value("hlc", json::Value())));
            row.set_lane_stamp(lane, *stamp);
            if (!body.contains("cols") || !body["cols"].is_object()) continue;
            for (const auto& [column, value] : body["cols"].items()) {
                if (value.is_null()) row.cols.insert_or_assign(column, Value{});
                else if (value.is_number_integer()) row.cols.insert_or_assign(column, Value(value.get<std::int64_t>()));
                else if (value.is_string()) row.cols.insert_or_assign(column, Value(value.get<std::string>()));
                else return std::unexpected(column + " holds a value that is not null, an integer or a string");
            }
        }
    return *IncomingRow::row(tbl, pk, std::move(row));
}

std::optional<std::int64_t> number(const std::string& text) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

int enable_verb(const Args& args) {
    return with_store(args[1], [](db::Connection& conn) -> Result<json::Value> {
        auto report = TRY(sync::enable::enable(conn));
        auto id = TRY(sync::get_device_id(conn));
        return json::Value{{"device_id", id.value_or("")},
                           {"done", report.progress.done},
                           {"total", report.progress.total},
                           {"messages_annotated", report.messages_annotated},
                           {"rows_backfilled", report.rows_backfilled},
                           {"was_on", report.was_on},
                           {"triggers_changed", report.triggers_changed}};
    });
}

int changes_verb(const Args& args) {
    auto after = number(args[2]);
    auto limit = args.size() == 5 ? number(args[4]) : std::optional<std::int64_t>(1000);
    if (!after || !limit || *limit < 0) return usage_error("sync");
    return with_store(args[1], [&](db::Connection& conn) -> Result<json::Value> {
        auto page = TRY(sync::sqlite_store::read_changes_after(conn, *after, args[3], static_cast<std::uint64_t>(*limit)));
        json::Value items = json::Value::array();
        for (const auto& item : page.items) items.push_back({{"seq", item.seq}, {"row", row_json(item.row)}});
        return json::Value{{"items", std::move(items)}, {"last_seq", page.last_seq}, {"more", page.more}};
    });
}

int apply_verb(const Args& args) {
    std::ifstream in(args[3], std::ios::binary);
    if (!in) return print_error("cannot read " + args[3]);
    std::stringstream text;
    text << in.rdbuf();
    auto page = json::parse(text.str());
    if (!page) return print_error(page.error().text());
    if (!page->is_object() || !page->contains("items") || !(*page)["items"].is_array())
        return print_error("the file holds no page of changes");
    std::vector<IncomingRow> rows;
    for (const auto& item : (*page)["items"]) {
        if (!item.is_object() || !item.contains("row")) return print_error("an item without a row");
        auto row = read_row(item["row"]);
        if (!row) return print_error(row.error());
        rows.push_back(std::move(*row));
    }
    return with_store(args[1], [&](db::Connection& conn) -> Result<json::Value> {
        auto outcome = TRY(sync::sqlite_store::apply_incoming_batch(conn, args[2], sync::wall_now_ms(), rows));
        json::Value refusals = json::Value::array();
        for (const auto& r : outcome.refusals) refusals.push_back({{"tbl", r.table}, {"pk", r.pk}, {"reason", r.reason}});
        return json::Value{{"applied", outcome.applied},
                           {"unchanged", outcome.unchanged},
                           {"skipped", outcome.skipped},
                           {"refused", outcome.refused},
                           {"refusals", std::move(refusals)}};
    });
}

struct PipeEnd {
    db::SharedChatDb db;
    std::string id;
    std::string name;
};

Result<PipeEnd> pipe_end(const std::string& dir, std::string name) {
    auto db = TRY(open_shared_store(dir));
    auto id = TRY(db->with_conn([](db::Connection& conn) { return sync::local_device_id(conn); }));
    return PipeEnd{std::move(db), std::move(id), std::move(name)};
}

// Pairs the two ends, A seeing B as a device that uses it, and switches
// sync on for each other unless a row already says how it stands.
Result<> introduce(const PipeEnd& a, const PipeEnd& b) {
    for (const auto& [me, peer, role] : {std::tuple{&a, &b, device_link::DeviceRole::client},
                                          std::tuple{&b, &a, device_link::DeviceRole::server}}) {
        device_link::DeviceStore devices(me->db);
        if (!TRY(devices.is_paired(peer->id, role)))
            TRY(devices.add_kind(peer->id, role, peer->name, std::nullopt, device_link::DeviceKind::computer));
        TRY(me->db->with_conn([&](db::Connection& conn) -> Result<> {
            if (!TRY(sync::get_peer(conn, peer->id))) TRY(sync::answer_prompt(conn, peer->id, true));
            return {};
        }));
    }
    return {};
}

json::Value side_json(const link::sync_transport::SessionReport& r) {
    json::Value out = json::Value::object();
    out["ok"] = r.outcome.has_value();
    out["applied"] = r.outcome ? json::Value(r.outcome->first) : json::Value(nullptr);
    out["sent"] = r.outcome ? json::Value(r.outcome->second) : json::Value(nullptr);
    out["error"] = r.outcome ? json::Value(nullptr) : json::Value(r.outcome.error());
    out["bytes_read"] = r.bytes_read;
    out["bytes_written"] = r.bytes_written;
    return out;
}

int pipe_verb(const Args& args) {
    namespace st = link::sync_transport;
    auto a = pipe_end(args[1], "A");
    if (!a) return print_error(a.error());
    auto b = pipe_end(args[2], "B");
    if (!b) return print_error(b.error());
    if (a->id == b->id) return print_error(CoreError::storage("both folders hold the same store"));
    if (auto met = introduce(*a, *b); !met) return print_error(met.error());
    auto pair = link::StreamPair::make();
    if (!pair) return print_error(CoreError::storage(pair.error().text));
    const auto ctx_a = st::SyncContext::over(a->db, a->name, device_link::DeviceKind::computer);
    const auto ctx_b = st::SyncContext::over(b->db, b->name, device_link::DeviceKind::computer);
    // Both ends end by the session's own limits, each read waiting at most
    // a minute.
    auto listening = std::async(std::launch::async, [&] {
        return st::run_session(ctx_b, st::Side::listening, b->id, a->id, {}, pair->far());
    });
    auto dialled = st::run_session(ctx_a, st::Side::dialling, a->id, b->id, {}, pair->near());
    auto served = listening.get();
    json::Value out = json::Value::object();
    out["a"] = side_json(dialled);
    out["b"] = side_json(served);
    print(out);
    return dialled.outcome && served.outcome ? 0 : 1;
}

const ToolCommand sync_command{
    "sync", "enable DIR | changes DIR AFTER PEER [LIMIT] | apply DIR PEER FILE | pipe DIR-A DIR-B", [](const Args& args) {
        if (args.size() == 2 && args[0] == "enable") return enable_verb(args);
        if (args.size() == 3 && args[0] == "pipe") return pipe_verb(args);
        if ((args.size() == 4 || args.size() == 5) && args[0] == "changes") return changes_verb(args);
        if (args.size() == 4 && args[0] == "apply") return apply_verb(args);
        return usage_error("sync");
    }};

}  // namespace

}  // namespace tolvar::tool
