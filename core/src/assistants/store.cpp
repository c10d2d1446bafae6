#include "assistants/store.h"

#include <fmt/format.h>

#include "assistants/rules.h"
#include "db/tx.h"
#include "records/checks.h"
#include "sync/kept_stamps.h"
#include "sync/peers.h"
#include "utf8.h"

namespace tolvar::assistants {

namespace {

constexpr std::string_view columns =
    "id, name, avatar, system_prompt, default_model_ref, params_json, tools_json, memory_enabled, builtin, "
    "created_at, updated_at";

constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

constexpr std::string_view new_id_sql =
    "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";

CoreError unreadable(std::string_view column, const json::JsonError& error) {
    return CoreError(errors::StorageFailure{fmt::format("assistant {}: {}", column, error.text())});
}

Result<Assistant> read_row(const db::Statement& s) {
    Assistant a;
    a.id = s.text(0);
    a.name = s.text(1);
    a.avatar = s.text(2);
    a.system_prompt = s.text(3);
    a.default_model_ref = s.optional_text(4);
    auto params = read_stored_params(s.text(5));
    if (!params) return std::unexpected(unreadable("params_json", params.error()));
    a.params = *params;
    auto tools = json::parse(s.text(6));
    auto names = tools ? json::read_string_list(*tools) : std::unexpected(tools.error());
    if (!names) return std::unexpected(unreadable("tools_json", names.error()));
    a.tools_allowed = std::move(*names);
    a.memory_enabled = s.int64(7) == 1;
    a.builtin = s.int64(8) == 1;
    a.created_at = s.text(9);
    a.updated_at = s.text(10);
    return a;
}

// The trimmed name and the encoded columns, or the first refusal; runs
// before any statement so a refused draft writes nothing.
struct Encoded {
    std::string name;
    std::string params_json;
    std::string tools_json;
};

Result<Encoded> encode(const AssistantDraft& draft) {
    std::string name(utf8::trim(draft.name));
    if (name.empty())
        return std::unexpected(CoreError(errors::InvalidSetting{"assistant.name", "an assistant needs a name"}));
    Encoded e{std::move(name), stored_params(draft.params), json::dump(json::string_list_json(draft.tools_allowed))};
    TRY(records::check(assistant_rules,
                       {{"name", e.name},
                        {"avatar", draft.avatar},
                        {"system_prompt", draft.system_prompt},
                        {"default_model_ref", records::field(draft.default_model_ref)},
                        {"params_json", e.params_json},
                        {"tools_json", e.tools_json}},
                       sync::wall_now_ms(), [](std::string_view column, std::string reason) {
                           return CoreError(errors::InvalidSetting{fmt::format("assistant.{}", column), std::move(reason)});
                       }));
    return e;
}

// Every row of the query read with read_row; the first row that does not
// read fails the whole read.
template <class... Args>
Result<std::vector<Assistant>> read_rows(db::Connection& conn, std::string_view sql, const Args&... args) {
    std::vector<Assistant> out;
    std::optional<CoreError> failed;
    auto walked = conn.for_each(
        sql,
        [&](const db::Statement& s) {
            if (failed) return;
            auto row = read_row(s);
            if (row) out.push_back(std::move(*row));
            else failed = std::move(row).error();
        },
        args...);
    if (!walked) return std::unexpected(CoreError::from_sqlite(walked.error()));
    if (failed) return std::unexpected(std::move(*failed));
    return out;
}

}  // namespace

Result<Assistant> AssistantStore::get(std::string_view id) {
    auto found = TRY(read_rows(conn_, fmt::format("SELECT {} FROM assistant WHERE id = ?1", columns), id));
    if (found.empty()) return std::unexpected(CoreError(errors::UnknownAssistant{std::string(id)}));
    return std::move(found.front());
}

Result<std::vector<Assistant>> AssistantStore::list() {
    return read_rows(conn_, fmt::format("SELECT {} FROM assistant ORDER BY builtin DESC, lower(name), id", columns));
}

Result<Assistant> AssistantStore::create(const AssistantDraft& draft) {
    auto e = TRY(encode(draft));
    auto id = conn_.query_value<std::string>(
        fmt::format("INSERT INTO assistant (id, name, avatar, system_prompt, default_model_ref, params_json, tools_json, "
                    "memory_enabled, builtin, created_at, updated_at) VALUES ({}, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, {}, {}) "
                    "RETURNING id",
                    new_id_sql, now_sql, now_sql),
        e.name, draft.avatar, draft.system_prompt, draft.default_model_ref, e.params_json, e.tools_json,
        draft.memory_enabled);
    if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
    if (!*id) return std::unexpected(CoreError(errors::StorageFailure{"the new assistant row was not returned"}));
    return get(**id);
}

Result<Assistant> AssistantStore::update(std::string_view id, const AssistantDraft& draft) {
    auto e = TRY(encode(draft));
    auto changed = conn_.execute(
        fmt::format("UPDATE assistant SET name = ?2, avatar = ?3, system_prompt = ?4, default_model_ref = ?5, "
                    "params_json = ?6, tools_json = ?7, memory_enabled = ?8, updated_at = {} WHERE id = ?1",
                    now_sql),
        id, e.name, draft.avatar, draft.system_prompt, draft.default_model_ref, e.params_json, e.tools_json,
        draft.memory_enabled);
    if (!changed) return std::unexpected(CoreError::from_sqlite(changed.error()));
    if (*changed == 0) return std::unexpected(CoreError(errors::UnknownAssistant{std::string(id)}));
    return get(id);
}

Result<> AssistantStore::remove(std::string_view id) {
    if (TRY(get(id)).builtin) return std::unexpected(CoreError(errors::BuiltinAssistantProtected{}));
    auto tx = TRY(db::Tx::immediate(conn_));
    const sync::kept_stamps::Touched touched(conn_);
    if (auto removed = conn_.execute("DELETE FROM assistant WHERE id = ?1", id); !removed)
        return std::unexpected(CoreError::from_sqlite(removed.error()));
    // One a restore brought goes as a removal kept for switching sync on.
    TRY(sync::kept_stamps::drop_changed(conn_, touched));
    TRY(tx.commit());
    return {};
}

}  // namespace tolvar::assistants
