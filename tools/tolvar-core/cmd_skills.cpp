// skills …: the skills of the person's assistants from a shell — the list
// with its limits, save one from its draft (SkillDraft JSON; with an ID, that
// skill is changed) and delete one (an error prints its JSON and exits 1).
#include "command.h"
#include "skills/store.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_skills {

namespace {

using skills::SkillStore;

int run(const Args& args) {
    if (args.size() < 2) return usage_error("skills");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    const Args pos(args.begin() + 2, args.end());

    if (sub == "list" && pos.empty())
        return with_store(dir, [](db::Connection& c) -> Result<json::Value> {
            return skills::list_json(TRY(SkillStore(c).list()));
        });
    if (sub == "save" && (pos.size() == 1 || pos.size() == 2))
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            auto draft = TRY(skills::read_draft(TRY(json::parse(pos[0]))));
            SkillStore store(c);
            return skills::to_json(TRY(pos.size() == 2 ? store.update(pos[1], draft) : store.create(draft)));
        });
    if (sub == "delete" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(SkillStore(c).remove(pos[0]));
            return json::Value(nullptr);
        });
    return usage_error("skills");
}

const ToolCommand skills_command{"skills", "list DIR | save DIR SKILL_DRAFT_JSON [ID] | delete DIR ID", run};

}  // namespace

}  // namespace cmd_skills
}  // namespace tolvar::tool
