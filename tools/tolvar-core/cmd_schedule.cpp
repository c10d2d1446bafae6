// schedule …: the stored schedules, their occurrence claims and the run log
// from a shell, printing what the schedule commands answer (an error prints
// its JSON and exits 1). A claim from here competes with the app's runner
// exactly as a second window would.
#include "command.h"
#include "options.h"
#include "schedules/store.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_schedule {

namespace {

namespace sc = tolvar::schedules;

// Maps each verb to one call on the stored schedules, their claims or their runs. The words after
// the folder are split into positionals and options, and a branch is taken only when both the verb
// and the number of positionals fit. It then hands with_store a lambda that makes the call and
// returns JSON, or an error passed on by TRY. A known verb with the wrong number of words matches
// no branch and falls through to the usage error at the end.
int run(const Args& args) {
    if (args.size() < 2) return usage_error("schedule");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    // These two options are named because they stand alone, while --id is followed by a value.
    // Positionals start after the verb and folder, so pos[0] is the third word typed.
    auto p = parse_args(Args(args.begin() + 2, args.end()), {"enabled", "caught-up"});
    const auto& pos = p.positional;
    auto need = [&](std::size_t n) { return pos.size() == n; };
    // The answer of verbs that have nothing to report: they print null on success.
    const json::Value done = nullptr;
    // An absent --enabled means false, not unchanged: an upsert with --id and without it passes
    // false for the schedule named.
    const bool enabled = p.options.contains("enabled");

    if (sub == "list" && need(0))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return sc::to_json(TRY(sc::list_schedules(c))); });
    if (sub == "upsert" && need(3))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            // The string_view borrows from id, which is why id is a local that lasts until
            // upsert_schedule has returned. Without --id the call gets nullopt.
            auto id = p.option("id");
            return sc::to_json(TRY(sc::upsert_schedule(c, id ? std::optional<std::string_view>(*id) : std::nullopt, pos[0],
                                                       pos[1], pos[2], enabled)));
        });
    // Checking for both words here lets the comparison below treat everything but "on" as off; a
    // word such as "yes" ends in the usage error.
    if (sub == "enable" && need(2) && (pos[1] == "on" || pos[1] == "off"))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(sc::set_enabled(c, pos[0], pos[1] == "on"));
            return done;
        });
    if (sub == "delete" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(sc::delete_schedule(c, pos[0]));
            return done;
        });
    if (sub == "seed" && need(0))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return TRY(sc::ensure_morning_brief(c)); });
    if (sub == "is-claimed" && need(2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return TRY(sc::is_claimed(c, pos[0], pos[1])); });
    if (sub == "claim" && need(2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return TRY(sc::claim_occurrence(c, pos[0], pos[1]));
        });
    if (sub == "start" && need(2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return TRY(sc::start_run(c, pos[0], pos[1], p.options.contains("caught-up")));
        });
    // A minimum instead of an exact count, because the words after RUN and OUTCOME are the lines
    // of the log. With none, finish_run gets an empty list.
    if (sub == "finish" && pos.size() >= 2)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            // The outcome is checked before finish_run is called, so an unknown word leaves the
            // run as it was.
            auto outcome = sc::outcome_from(pos[1]);
            if (!outcome) return std::unexpected(CoreError(errors::InvalidScheduleField{"outcome"}));
            TRY(sc::finish_run(c, pos[0], *outcome, std::vector<std::string>(pos.begin() + 2, pos.end())));
            return done;
        });
    if (sub == "interrupted" && need(0))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return TRY(sc::mark_interrupted(c)); });
    if (sub == "runs" && need(0))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return sc::to_json(TRY(sc::list_runs(c))); });
    return usage_error("schedule");
}

const ToolCommand schedule_command{
    "schedule",
    "list DIR | upsert DIR NAME EXPRESSION morning_brief|what_is_due [--id ID] [--enabled] | enable DIR ID on|off | "
    "delete DIR ID | seed DIR | is-claimed DIR SCHEDULE OCCURRENCE | claim DIR SCHEDULE OCCURRENCE | "
    "start DIR SCHEDULE OCCURRENCE [--caught-up] | finish DIR RUN OUTCOME [LINE…] | interrupted DIR | runs DIR",
    run};

}  // namespace

}  // namespace cmd_schedule
}  // namespace tolvar::tool
