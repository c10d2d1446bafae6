// ledger …: the personal ledger from a shell — record, edit, close and turn
// commitments, notes, links and suggestions, the due list and notices, a
// correction's review and decisions — printing what the ledger commands
// answer (an error prints its JSON and exits 1).
#include <charconv>

#include <fmt/format.h>

#include "command.h"
#include "ledger/commitments.h"
#include "ledger/consequences.h"
#include "ledger/due.h"
#include "ledger/links.h"
#include "ledger/notes.h"
#include "options.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_ledger {

namespace {

namespace lg = tolvar::ledger;

// Turns one ledger command line into one piece of work on a connection, run inside with_store,
// whose lambda answers with JSON or an error. The dispatcher matches the subcommand together with
// its exact number of positional words, so a known word with a wrong count ends at the usage
// error. Inside a lambda TRY returns on the first error, so the steps after it do not run. The two
// helpers prepare list and JSON arguments; the list helper gives nothing for an absent or empty
// option but keeps empty items, so "a,,b" yields three entries.
std::vector<std::string> comma_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text || text->empty()) return out;
    std::size_t start = 0;
    while (true) {
        auto comma = text->find(',', start);
        out.push_back(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

Result<json::Value> parse_json_arg(const std::string& text) {
    auto value = json::parse(text);
    // Wraps the parser's error in the error type the ledger calls use, so that a lambda can
    // forward either kind with the same TRY.
    if (!value) return std::unexpected(CoreError(value.error()));
    return std::move(*value);
}

int run(const Args& args) {
    if (args.size() < 2) return usage_error("ledger");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    // Options are split off before the counts are tested, so need() looks at positional words
    // alone: "record DIR WHAT TO_WHOM DUE --repeat R" counts as three.
    auto p = parse_args(Args(args.begin() + 2, args.end()), {"assistant"});
    const auto& pos = p.positional;
    auto need = [&](std::size_t n) { return pos.size() == n; };
    // The answer of the subcommands that change something and have no value to return; it is JSON
    // null.
    const json::Value done = nullptr;

    if (sub == "record" && need(3))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            json::Value out = json::Value::object();
            // Absent options are passed on as they are: without --links the list is empty, and
            // without --repeat the last argument holds no value.
            out["commitmentId"] = TRY(lg::record_with_repeat(c, pos[0], pos[1], pos[2], comma_list(p.option("links")),
                                                             request_of(p), p.option("repeat")));
            return out;
        });
    if (sub == "edit" && need(2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            // The inner TRY runs first, so malformed JSON returns its error before edit is called
            // and the commitment stays as it was.
            TRY(lg::edit(c, pos[0], TRY(parse_json_arg(pos[1]))));
            return done;
        });
    if (sub == "done" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            // A given date is checked before the status is set, so a bad date leaves the
            // commitment untouched. Without the option, mark_done is called with no date from
            // here.
            if (auto as_of = p.option("as-of")) {
                TRY(lg::check_due_date(*as_of));
                TRY(lg::set_status(c, pos[0], lg::StatusTarget::done, "mark_done", *as_of));
            } else {
                TRY(lg::mark_done(c, pos[0]));
            }
            return done;
        });
    if (sub == "cancel" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(lg::set_status(c, pos[0], lg::StatusTarget::cancelled, "cancel", std::nullopt));
            return done;
        });
    // The direction word is part of the match, so direction_from sees just these two words and any
    // other falls through to the usage error.
    if (sub == "direction" && need(2) && (pos[1] == "i_owe" || pos[1] == "owed_to_me"))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(lg::set_direction(c, pos[0], lg::direction_from(pos[1])));
            return done;
        });
    if (sub == "note" && need(2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            // The presence of the flag chooses between two separate ledger calls; both get the
            // same commitment, text and request id.
            if (p.options.contains("assistant")) TRY(lg::add_assistant_note(c, pos[0], pos[1], request_of(p)));
            else TRY(lg::add_note(c, pos[0], pos[1], request_of(p)));
            return done;
        });
    if (sub == "undo-note" && need(2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            std::int64_t index = 0;
            const auto* end = pos[1].data() + pos[1].size();
            auto [stop, ec] = std::from_chars(pos[1].data(), end, index);
            // The number must use up the whole word: "3" passes, while "3x" stops at the x and is
            // refused, as is an empty word. Without the second test "3x" would undo entry 3.
            if (ec != std::errc() || stop != end)
                return std::unexpected(
                    CoreError(errors::InvalidCommitmentField{"entry_index", "an index is a whole number from 0"}));
            TRY(lg::undo_note(c, pos[0], index, request_of(p)));
            return done;
        });
    if (sub == "history" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& e : TRY(lg::commitment_history(c, pos[0]))) out.push_back(lg::to_json(e));
            return out;
        });
    if (sub == "links" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            auto add = comma_list(p.option("add"));
            auto remove = comma_list(p.option("remove"));
            // With none of the three options this is a plain read. A request id alone still goes
            // through edit_links, with both lists empty.
            if (!add.empty() || !remove.empty() || p.option("request"))
                TRY(lg::edit_links(c, pos[0], add, remove, request_of(p)));
            // Read after the edit on the same connection, so the printed list already has the
            // additions and removals in it.
            return json::string_list_json(TRY(lg::active_links(c, pos[0])));
        });
    if (sub == "suggest" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return json::string_list_json(TRY(lg::suggest(c, pos[0])));
        });
    if (sub == "due" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return lg::to_json(TRY(lg::due_list(c, pos[0]))); });
    if (sub == "notices" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& n : TRY(lg::due_notices::due_notices(c, pos[0]))) out.push_back(lg::due_notices::to_json(n));
            return out;
        });
    if (sub == "review" && need(1))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return lg::to_json(TRY(lg::consequence_review(c, pos[0])));
        });
    if (sub == "apply" && need(3))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            // The command line names the correction first, but the call takes the commitment first
            // and the correction last, hence pos[1] before pos[0]. The change is parsed before
            // either is used.
            TRY(lg::apply_change(c, pos[1], TRY(parse_json_arg(pos[2])), pos[0]));
            return done;
        });
    // Reached by an unknown word, a wrong number of positional words or an unknown direction.
    return usage_error("ledger");
}

const ToolCommand ledger_command{
    "ledger",
    "record DIR WHAT TO_WHOM DUE [--repeat R] [--links V1,V2] [--request ID] | edit DIR ID FIELDS_JSON | "
    "done DIR ID [--as-of YYYY-MM-DD] | cancel DIR ID | direction DIR ID i_owe|owed_to_me | "
    "note DIR ID TEXT [--assistant] [--request ID] | undo-note DIR ID INDEX [--request ID] | history DIR ID | "
    "links DIR ID [--add V1,V2] [--remove V3] [--request ID] | suggest DIR TEXT | due DIR DATE | notices DIR DATE | "
    "review DIR CORRECTION | apply DIR CORRECTION COMMITMENT CHANGE_JSON",
    run};

}  // namespace

}  // namespace cmd_ledger
}  // namespace tolvar::tool
