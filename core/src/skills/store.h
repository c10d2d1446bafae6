// SkillStore: the skill table on the shared connection. A thin value that
// borrows the connection for one call; the caller holds the store lock, so
// create's count and insert cannot race another create.
#pragma once

#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "skills/records.h"

namespace tolvar::skills {

class SkillStore {
public:
    explicit SkillStore(db::Connection& conn) : conn_(conn) {}

    // By lower-cased name, then id.
    Result<std::vector<Skill>> list();
    Result<std::vector<Skill>> list_for_assistant(std::string_view assistant_id);
    Result<Skill> get(std::string_view id);
    Result<Skill> create(const SkillDraft& draft);
    Result<Skill> update(std::string_view id, const SkillDraft& draft);
    Result<> remove(std::string_view id);

private:
    db::Connection& conn_;
};

}  // namespace tolvar::skills
