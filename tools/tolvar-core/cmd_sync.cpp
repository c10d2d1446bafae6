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

#include <future>

#include "command.h"
#include "device_link/store.h"
#include "store_for_tool.h"
#include "stream_pair.h"
#include "sync_transport.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/row_json.h"
#include "sync/sqlite_store.h"

namespace tolvar::tool {
namespace cmd_sync {

namespace {

using sync::merge::IncomingRow;
using sync::merge::Stamp;
using sync::merge::StoredRow;
using sync::merge::Value;

std::optional<std::int64_t> number(const std::string& text) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The rows a batch or a session refused, and the items of full lists it left out.
json::Value refusals_json(const std::vector<sync::apply::Refusal>& refusals) {
    json::Value out = json::Value::array();
    for (const auto& r : refusals) out.push_back({{"tbl", r.table}, {"pk", r.pk}, {"reason", r.reason}});
    return out;
}

json::Value left_out_json(const std::vector<sync::apply::LeftOutItem>& left_out) {
    json::Value out = json::Value::array();
    for (const auto& x : left_out)
        out.push_back({{"tbl", x.table}, {"pk", x.pk}, {"column", x.column}, {"item", x.item}, {"held_here", x.held_here}});
    return out;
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
        for (const auto& item : page.items) items.push_back({{"seq", item.seq}, {"row", sync::row_json::to_json(item.row)}});
        return json::Value{{"items", std::move(items)}, {"last_seq", page.last_seq}, {"more", page.more}};
    });
}

int apply_verb(const Args& args) {
    const auto read = read_named_file(args[3]);
    if (!read) return print_error(read.error());
    auto page = json::parse(*read);
    if (!page) return print_error(page.error().text());
    if (!page->is_object() || !page->contains("items") || !(*page)["items"].is_array())
        return print_error("the file holds no page of changes");
    std::vector<IncomingRow> rows;
    for (const auto& item : (*page)["items"]) {
        if (!item.is_object() || !item.contains("row")) return print_error("an item without a row");
        auto row = sync::row_json::from_json(item["row"]);
        if (!row) return print_error(row.error());
        rows.push_back(std::move(*row));
    }
    return with_store(args[1], [&](db::Connection& conn) -> Result<json::Value> {
        auto outcome = TRY(sync::sqlite_store::apply_incoming_batch(conn, args[2], sync::wall_now_ms(), rows));
        return json::Value{{"applied", outcome.applied},
                           {"unchanged", outcome.unchanged},
                           {"refused", outcome.refused},
                           {"held", outcome.held_now},
                           {"refusals", refusals_json(outcome.refusals)},
                           {"left_out", left_out_json(outcome.left_out)}};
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
    // A session that refused or cut rows says which, beside its counts.
    out["whole"] = r.outcome && r.not_sent.empty() && r.refusals.empty() && r.left_out.empty() &&
                   r.refused_there_count == 0;
    out["not_sent"] = r.not_sent;
    out["refused"] = refusals_json(r.refusals);
    // The rows of this store the other one refused, as its answer named them.
    out["refused_there"] = refusals_json(r.refused_there);
    out["refused_there_count"] = r.refused_there_count;
    out["left_out"] = left_out_json(r.left_out);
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
    // The person keys live in the secret store, as the app keeps them; a
    // store an earlier version wrote has its key moved there first.
    const auto keys = secrets::migrating_store();
    for (const auto* end : {&*a, &*b})
        if (auto moved = link::sync_keys::move_stored_key(*end->db, *keys); !moved)
            return print_error(CoreError::storage(moved.error()));
    const auto ctx_a = st::SyncContext::over(a->db, a->name, device_link::DeviceKind::computer, keys);
    const auto ctx_b = st::SyncContext::over(b->db, b->name, device_link::DeviceKind::computer, keys);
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

}  // namespace cmd_sync
}  // namespace tolvar::tool
