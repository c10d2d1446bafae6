#include "commands/schedules.h"

#include "commands/store_calls.h"
#include "ipc/failure.h"
#include "launch_flags.h"
#include "quick_ask/terms.h"
#include "schedules/store.h"
#include "startup/state.h"
#include "tools/registry.h"

namespace tolvar::commands::schedules {

namespace {

namespace sc = tolvar::schedules;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

constexpr std::string_view terms_first = "Accept the terms in Tolvar first.";

std::optional<ipc::CommandFailure> flag_off() {
    if (launch_flags::is_on(launch_flags::LaunchFeature::schedules)) return std::nullopt;
    return core_failure(errors::NotInThisBuild{"schedules"}).error();
}

// An unreadable store counts as terms not accepted, so this refusal comes
// before store_unavailable.
std::optional<ipc::CommandFailure> terms_gate(Store& store) {
    if (quick_ask::terms_accepted_now(store)) return std::nullopt;
    return core_failure(errors::WriteBlocked{std::string(terms_first)}).error();
}

Outcome list(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    if (auto off = flag_off()) return std::unexpected(*off);
    return on_store(*store, [](db::Connection& c) -> Result<json::Value> { return sc::to_json(TRY(sc::list_schedules(c))); });
}

Outcome upsert(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.optional_arg<std::string>("id"));
    auto name = TRY(in.arg<std::string>("name"));
    auto expression = TRY(in.arg<std::string>("expression"));
    auto action = TRY(in.arg<std::string>("action"));
    auto enabled = TRY(in.arg<bool>("enabled"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        auto given = id ? std::optional<std::string_view>(*id) : std::nullopt;
        return sc::to_json(TRY(sc::upsert_schedule(c, given, name, expression, action, enabled)));
    });
}

Outcome set_enabled(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("id"));
    auto enabled = TRY(in.arg<bool>("enabled"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(sc::set_enabled(c, id, enabled));
        return json::Value(nullptr);
    });
}

Outcome remove(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(sc::delete_schedule(c, id));
        return json::Value(nullptr);
    });
}

Outcome seed_builtin(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [](db::Connection& c) -> Result<json::Value> { return TRY(sc::ensure_morning_brief(c)); });
}

Outcome is_claimed(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto schedule = TRY(in.arg<std::string>("scheduleId"));
    auto occurrence = TRY(in.arg<std::string>("occurrenceAt"));
    if (auto off = flag_off()) return std::unexpected(*off);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        return TRY(sc::is_claimed(c, schedule, occurrence));
    });
}

Outcome claim(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto schedule = TRY(in.arg<std::string>("scheduleId"));
    auto occurrence = TRY(in.arg<std::string>("occurrenceAt"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = terms_gate(*store)) return std::unexpected(*refused);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        return TRY(sc::claim_occurrence(c, schedule, occurrence));
    });
}

Outcome start_run(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto schedule = TRY(in.arg<std::string>("scheduleId"));
    auto occurrence = TRY(in.arg<std::string>("occurrenceAt"));
    auto caught_up = TRY(in.arg<bool>("caughtUp"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = terms_gate(*store)) return std::unexpected(*refused);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        return TRY(sc::start_run(c, schedule, occurrence, caught_up));
    });
}

Outcome finish_run(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto run_id = TRY(in.arg<std::string>("runId"));
    auto outcome_text = TRY(in.arg<std::string>("outcome"));
    auto lines = TRY(in.arg<std::vector<std::string>>("lines"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    auto outcome = sc::outcome_from(outcome_text);
    if (!outcome || *outcome == sc::RunOutcome::running)
        return core_failure(errors::InvalidScheduleField{"outcome"});
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(sc::finish_run(c, run_id, *outcome, lines));
        return json::Value(nullptr);
    });
}

Outcome runs(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    if (auto off = flag_off()) return std::unexpected(*off);
    return on_store(*store, [](db::Connection& c) -> Result<json::Value> { return sc::to_json(TRY(sc::list_runs(c))); });
}

Outcome mark_interrupted(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    if (auto off = flag_off()) return std::unexpected(*off);
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [](db::Connection& c) -> Result<json::Value> { return TRY(sc::mark_interrupted(c)); });
}

// Which built-in tools a run may use: a scheduled run has nobody to ask,
// so every tool that writes is refused.
Outcome run_tools(Invocation&) {
    if (auto off = flag_off()) return std::unexpected(*off);
    const auto tools = tools::ToolRegistry::with_builtins().tools();
    json::Value out = json::Value::object();
    out["allowed"] = json::string_list_json(tools::names_without_write(tools));
    out["refused"] = json::string_list_json(tools::names_with_write(tools));
    return out;
}

}  // namespace

void register_schedule_commands(ipc::BodyRegistry& registry) {
    registry.add("schedule_list", list);
    registry.add("schedule_upsert", upsert);
    registry.add("schedule_set_enabled", set_enabled);
    registry.add("schedule_delete", remove);
    registry.add("schedule_seed_builtin", seed_builtin);
    registry.add("schedule_is_claimed", is_claimed);
    registry.add("schedule_claim", claim);
    registry.add("schedule_start_run", start_run);
    registry.add("schedule_finish_run", finish_run);
    registry.add("schedule_runs", runs);
    registry.add("schedule_mark_interrupted", mark_interrupted);
    registry.add("schedule_run_tools", run_tools);
}

}  // namespace tolvar::commands::schedules
