// people …: the people of the personal ledger from a shell — the list, one
// person's page, merging two names and splitting one off — printing what the
// people commands answer (an error prints its JSON and exits 1).
#include "command.h"
#include "options.h"
#include "people/people.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_people {

namespace {

namespace pp = tolvar::people;

int run(const Args& args) {
    if (args.size() < 2) return usage_error("people");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    const Args pos(args.begin() + 2, args.end());

    if (sub == "list" && pos.empty())
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> { return pp::to_json(TRY(pp::list(c))); });
    if (sub == "detail" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return pp::to_json(TRY(pp::detail(c, pos[0])));
        });
    if (sub == "merge" && pos.size() == 2)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return json::Value(TRY(pp::merge(c, pos[0], pos[1])));
        });
    if (sub == "unmerge" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(pp::unmerge(c, pos[0]));
            return json::Value(nullptr);
        });
    return usage_error("people");
}

const ToolCommand people_command{"people", "list DIR | detail DIR NAME | merge DIR FROM INTO | unmerge DIR ALIAS", run};

}  // namespace

}  // namespace cmd_people
}  // namespace tolvar::tool
