#include "skills/store.h"

#include <fmt/format.h>

#include <optional>

#include "utf8.h"

namespace tolvar::skills {

namespace {

constexpr std::string_view columns = "id, assistant_id, name, instructions, tools_json, created_at, updated_at";

constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

constexpr std::string_view new_id_sql =
    "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";

CoreError refused(std::string_view key, std::string reason) {
    return CoreError(errors::InvalidSetting{std::string(key), std::move(reason)});
}

CoreError no_such_skill() { return refused("skill.id", "there is no skill with that id"); }

// A stored list that does not read leaves the skill without tools rather
// than hiding the skill.
std::vector<std::string> read_tools(std::string_view stored) {
    auto value = json::parse(stored);
    if (!value) return {};
    auto names = json::read_string_list(*value);
    return names ? std::move(*names) : std::vector<std::string>{};
}

Skill read_row(const db::Statement& s) {
    return Skill{s.text(0), s.text(1), s.text(2), s.text(3), read_tools(s.text(4)), s.text(5), s.text(6)};
}

template <class... Args>
Result<std::vector<Skill>> read_rows(db::Connection& conn, std::string_view sql, const Args&... args) {
    std::vector<Skill> out;
    auto walked = conn.for_each(sql, [&](const db::Statement& s) { out.push_back(read_row(s)); }, args...);
    if (!walked) return std::unexpected(CoreError::from_sqlite(walked.error()));
    return out;
}

// The columns a draft writes, trimmed; the first refusal otherwise. Runs
// before any statement, so a refused draft writes nothing.
struct Checked {
    std::string assistant_id;
    std::string name;
    std::string instructions;
    std::string tools_json;
};

Result<Checked> check(db::Connection& conn, const SkillDraft& draft) {
    std::string assistant(utf8::trim(draft.assistant_id));
    if (assistant.empty()) return std::unexpected(refused("skill.assistant", "a skill is given to an assistant"));
    std::string name(utf8::trim(draft.name));
    if (name.empty() || utf8::char_count(name) > max_name_chars)
        return std::unexpected(
            refused("skill.name", fmt::format("a skill needs a name of 1 to {} characters", max_name_chars)));
    if (utf8::has_unshown(name))
        return std::unexpected(
            refused("skill.name", "a skill's name cannot hold a control, direction or zero-width character"));
    std::string instructions(utf8::trim(draft.instructions));
    if (instructions.empty()) return std::unexpected(refused("skill.instructions", "a skill needs instructions"));
    // Counted before trimming: the page's counter shows what was typed.
    if (utf8::char_count(draft.instructions) > max_instructions_chars)
        return std::unexpected(refused(
            "skill.instructions", fmt::format("the instructions must be at most {} characters", max_instructions_chars)));
    if (draft.tools.size() > max_tools)
        return std::unexpected(refused("skill.tools", fmt::format("a skill may name at most {} tools", max_tools)));
    auto exists = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM assistant WHERE id = ?1)", assistant);
    if (!exists) return std::unexpected(CoreError::from_sqlite(exists.error()));
    if (exists->value_or(0) == 0)
        return std::unexpected(refused("skill.assistant", "there is no assistant with that id"));
    return Checked{std::move(assistant), std::move(name), std::move(instructions),
                   json::dump(json::string_list_json(draft.tools))};
}

}  // namespace

Result<std::vector<Skill>> SkillStore::list() {
    return read_rows(conn_, fmt::format("SELECT {} FROM skill ORDER BY lower(name), id", columns));
}

Result<std::vector<Skill>> SkillStore::list_for_assistant(std::string_view assistant_id) {
    return read_rows(conn_, fmt::format("SELECT {} FROM skill WHERE assistant_id = ?1 ORDER BY lower(name), id", columns),
                     assistant_id);
}

Result<Skill> SkillStore::get(std::string_view id) {
    auto found = TRY(read_rows(conn_, fmt::format("SELECT {} FROM skill WHERE id = ?1", columns), id));
    if (found.empty()) return std::unexpected(no_such_skill());
    return std::move(found.front());
}

Result<Skill> SkillStore::create(const SkillDraft& draft) {
    auto c = TRY(check(conn_, draft));
    auto count = conn_.query_value<std::int64_t>("SELECT count(*) FROM skill");
    if (!count) return std::unexpected(CoreError::from_sqlite(count.error()));
    if (count->value_or(0) >= static_cast<std::int64_t>(max_skills))
        return std::unexpected(refused("skill", fmt::format("the list holds at most {} skills", max_skills)));
    auto id = conn_.query_value<std::string>(
        fmt::format("INSERT INTO skill (id, assistant_id, name, instructions, tools_json, created_at, updated_at) "
                    "VALUES ({}, ?1, ?2, ?3, ?4, {}, {}) RETURNING id",
                    new_id_sql, now_sql, now_sql),
        c.assistant_id, c.name, c.instructions, c.tools_json);
    if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
    if (!*id) return std::unexpected(CoreError(errors::StorageFailure{"the new skill row was not returned"}));
    return get(**id);
}

Result<Skill> SkillStore::update(std::string_view id, const SkillDraft& draft) {
    auto c = TRY(check(conn_, draft));
    auto changed = conn_.execute(
        fmt::format("UPDATE skill SET assistant_id = ?2, name = ?3, instructions = ?4, tools_json = ?5, "
                    "updated_at = {} WHERE id = ?1",
                    now_sql),
        id, c.assistant_id, c.name, c.instructions, c.tools_json);
    if (!changed) return std::unexpected(CoreError::from_sqlite(changed.error()));
    if (*changed == 0) return std::unexpected(no_such_skill());
    return get(id);
}

Result<> SkillStore::remove(std::string_view id) {
    auto removed = conn_.execute("DELETE FROM skill WHERE id = ?1", id);
    if (!removed) return std::unexpected(CoreError::from_sqlite(removed.error()));
    if (*removed == 0) return std::unexpected(no_such_skill());
    return {};
}

}  // namespace tolvar::skills
