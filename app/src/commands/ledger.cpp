#include "commands/ledger.h"

#include <limits>

#include "commands/store_calls.h"
#include "ipc/failure.h"
#include "ledger/commitments.h"
#include "ledger/consequences.h"
#include "ledger/due.h"
#include "ledger/links.h"
#include "ledger/notes.h"
#include "startup/state.h"

namespace tolvar::commands::ledger {

namespace {

namespace lg = tolvar::ledger;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

json::Value ids_json(const std::vector<std::string>& ids) { return json::string_list_json(ids); }

ipc::Expected<lg::CommitmentDirection> direction_arg(Invocation& in) {
    return in.record<lg::CommitmentDirection>("direction", [](const json::Value& v) -> json::Parsed<lg::CommitmentDirection> {
        auto index = ipc::decode_unit_enum(v, {"i_owe", "owed_to_me"});
        if (!index) return std::unexpected(index.error());
        return *index == 0 ? lg::CommitmentDirection::i_owe : lg::CommitmentDirection::owed_to_me;
    });
}

Outcome record(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto what = TRY(in.arg<std::string>("what"));
    auto to_whom = TRY(in.arg<std::string>("toWhom"));
    auto due = TRY(in.arg<std::string>("dueDate"));
    auto links = TRY(in.arg<std::vector<std::string>>("linkedVersionIds"));
    auto request = TRY(in.arg<std::string>("requestId"));
    auto repeat = TRY(in.optional_arg<std::string>("repeat"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        return json::Value(TRY(lg::record_with_repeat(c, what, to_whom, due, links, request, repeat)));
    });
}

Outcome edit(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    auto fields = TRY(in.arg<ipc::AnyValue>("fields"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::edit(c, id, fields.value));
        return json::Value(nullptr);
    });
}

Outcome cancel(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::set_status(c, id, lg::StatusTarget::cancelled, "cancel", std::nullopt));
        return json::Value(nullptr);
    });
}

Outcome mark_done(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::mark_done(c, id));
        return json::Value(nullptr);
    });
}

Outcome set_direction(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    auto direction = TRY(direction_arg(in));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::set_direction(c, id, direction));
        return json::Value(nullptr);
    });
}

Outcome add_note(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    auto text = TRY(in.arg<std::string>("text"));
    auto request = TRY(in.arg<std::string>("requestId"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::add_note(c, id, text, request));
        return json::Value(nullptr);
    });
}

Outcome undo_note(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    auto index = TRY(in.arg<std::uint64_t>("entryIndex"));
    auto request = TRY(in.arg<std::string>("requestId"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    // No note list reaches the top of the signed range: such an index is
    // simply not the undo target.
    const auto signed_index = static_cast<std::int64_t>(
        std::min<std::uint64_t>(index, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::undo_note(c, id, signed_index, request));
        return json::Value(nullptr);
    });
}

Outcome due_list(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto date = TRY(in.arg<std::string>("asOfDate"));
    auto entries = store->db->with_conn_mut([&](db::Connection& c) { return lg::due_list(c, date); });
    if (!entries) return core_failure(std::move(entries).error());
    // Written outside the store's lock, and as text: a tree of thousands of
    // entries cost as many allocations to build, print and free again.
    return lg::to_json_text(*entries);
}

Outcome due_notices(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto date = TRY(in.arg<std::string>("asOfDate"));
    // While writing is blocked nothing is announced and nothing recorded:
    // the poller asks again in a minute.
    if (write_gate(*startup, *store)) return json::Value::array();
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        json::Value out = json::Value::array();
        for (const auto& n : TRY(lg::due_notices::due_notices(c, date))) out.push_back(lg::due_notices::to_json(n));
        return out;
    });
}

Outcome edit_links(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    auto add = TRY(in.arg<std::vector<std::string>>("add"));
    auto remove = TRY(in.arg<std::vector<std::string>>("remove"));
    auto request = TRY(in.arg<std::string>("requestId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::edit_links(c, id, add, remove, request));
        return json::Value(nullptr);
    });
}

Outcome active_links(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> { return ids_json(TRY(lg::active_links(c, id))); });
}

Outcome suggest(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto text = TRY(in.arg<std::string>("text"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> { return ids_json(TRY(lg::suggest(c, text))); });
}

Outcome apply_change(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto item = TRY(in.arg<std::string>("itemId"));
    auto change = TRY(in.arg<ipc::AnyValue>("change"));
    auto correction = TRY(in.arg<std::string>("correctionId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(lg::apply_change(c, item, change.value, correction));
        return json::Value(nullptr);
    });
}

Outcome consequence_review(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto correction = TRY(in.arg<std::string>("correctionId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        return lg::to_json(TRY(lg::consequence_review(c, correction)));
    });
}

Outcome commitment_history(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("commitmentId"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        json::Value out = json::Value::array();
        for (const auto& e : TRY(lg::commitment_history(c, id))) out.push_back(lg::to_json(e));
        return out;
    });
}

// This app has no calendar access: the same empty answer every time.
json::Value calendar_today() {
    json::Value out = json::Value::object();
    out["available"] = false;
    out["refused"] = false;
    out["notAsked"] = false;
    out["events"] = json::Value::array();
    return out;
}

Outcome calendar_request_access(Invocation&) { return json::Value(false); }

Outcome calendar_today_events(Invocation& in) {
    TRY(in.arg<std::int32_t>("utcOffsetMinutes"));
    return calendar_today();
}

Outcome calendar_add_today_event(Invocation& in) {
    TRY(in.arg<std::string>("title"));
    TRY(in.arg<std::string>("start"));
    TRY(in.arg<std::int32_t>("utcOffsetMinutes"));
    return calendar_today();
}

}  // namespace

void register_ledger_commands(ipc::BodyRegistry& registry) {
    registry.add("ledger_record", record);
    registry.add("ledger_edit", edit);
    registry.add("ledger_cancel", cancel);
    registry.add("ledger_mark_done", mark_done);
    registry.add("ledger_set_direction", set_direction);
    registry.add("ledger_add_note", add_note);
    registry.add("ledger_undo_note", undo_note);
    registry.add("ledger_due_list", due_list);
    registry.add("ledger_due_notices", due_notices);
    registry.add("ledger_edit_links", edit_links);
    registry.add("ledger_active_links", active_links);
    registry.add("ledger_suggest", suggest);
    registry.add("ledger_apply_change", apply_change);
    registry.add("ledger_consequence_review", consequence_review);
    registry.add("ledger_commitment_history", commitment_history);
}

void register_calendar_commands(ipc::BodyRegistry& registry) {
    registry.add("calendar_request_access", calendar_request_access);
    registry.add("calendar_today_events", calendar_today_events);
    registry.add("calendar_add_today_event", calendar_add_today_event);
}

}  // namespace tolvar::commands::ledger
