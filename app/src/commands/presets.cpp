// chat_pack_get and chat_set_chat_pack: the person's reply presets, one
// list kept whole in the setting "chat_pack".
#include "commands/threads.h"
#include "ipc/decode.h"
#include "ipc/failure.h"
#include "settings/store.h"
#include "startup/state.h"

namespace tolvar::commands::chat {

namespace {

using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using tolvar::settings::ReplyPreset;

// An object with exactly its three members, or [id, name, instruction].
ipc::Parsed<ReplyPreset> read_preset(const json::Value& value) {
    auto reader = TRY(ipc::RecordReader::open(value, "struct ReplyPreset", {"id", "name", "instruction"}));
    ReplyPreset preset;
    preset.id = TRY(reader.required<std::string>("id"));
    preset.name = TRY(reader.required<std::string>("name"));
    preset.instruction = TRY(reader.required<std::string>("instruction"));
    return preset;
}

ipc::Parsed<std::vector<ReplyPreset>> read_presets(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<ReplyPreset> out;
    for (const auto& item : value) out.push_back(TRY(read_preset(item)));
    return out;
}

json::Value presets_json(const std::vector<ReplyPreset>& presets) {
    json::Value out = json::Value::array();
    for (const auto& p : presets) out.push_back(json::Value{{"id", p.id}, {"name", p.name}, {"instruction", p.instruction}});
    return out;
}

Outcome pack_get(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto presets = store->db->with_conn(
        [](db::Connection& conn) -> Result<std::vector<ReplyPreset>> { return tolvar::settings::SettingsStore(conn).chat_pack(); });
    if (!presets) return core_failure(std::move(presets).error());
    return presets_json(*presets);
}

Outcome set_pack(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto presets = TRY(in.record<std::vector<ReplyPreset>>("presets", read_presets));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto saved = store->db->with_conn([&](db::Connection& conn) -> Result<std::vector<ReplyPreset>> {
        return tolvar::settings::SettingsStore(conn).set_chat_pack(presets);
    });
    if (!saved) return core_failure(std::move(saved).error());
    return presets_json(*saved);
}

}  // namespace

void register_preset_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_pack_get", pack_get);
    registry.add("chat_set_chat_pack", set_pack);
}

}  // namespace tolvar::commands::chat
