#include "commands/skills.h"

#include "ipc/failure.h"
#include "skills/store.h"
#include "startup/state.h"

namespace tolvar::commands::skills {

namespace {

using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using tolvar::skills::SkillStore;

Outcome list(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto listed = store->db->with_conn([](db::Connection& c) { return SkillStore(c).list(); });
    if (!listed) return core_failure(std::move(listed).error());
    return tolvar::skills::list_json(*listed);
}

Outcome save(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.optional_arg<std::string>("id"));
    auto draft = TRY(in.record<tolvar::skills::SkillDraft>("draft", tolvar::skills::read_draft));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    // Only an id chooses an update: one that names no skill is refused, not created.
    auto saved = store->db->with_conn([&](db::Connection& c) {
        SkillStore skills(c);
        return id && !id->empty() ? skills.update(*id, draft) : skills.create(draft);
    });
    if (!saved) return core_failure(std::move(saved).error());
    return tolvar::skills::to_json(*saved);
}

Outcome remove(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto removed = store->db->with_conn([&](db::Connection& c) { return SkillStore(c).remove(id); });
    if (!removed) return core_failure(std::move(removed).error());
    return json::Value(nullptr);
}

}  // namespace

void register_skill_commands(ipc::BodyRegistry& registry) {
    registry.add("skills_list", list);
    registry.add("skills_save", save);
    registry.add("skills_delete", remove);
}

}  // namespace tolvar::commands::skills
