#include "assistants/export_record.h"

namespace tolvar::assistants {

json::Value to_export_json(const Assistant& a) {
    json::Value out = json::Value::object();
    out["id"] = a.id;
    out["name"] = a.name;
    out["avatar"] = a.avatar;
    out["system_prompt"] = a.system_prompt;
    out["default_model_ref"] = json::or_null(a.default_model_ref);
    out["params"] = to_json(a.params);
    out["tools_allowed"] = json::string_list_json(a.tools_allowed);
    out["memory_enabled"] = a.memory_enabled;
    out["builtin"] = a.builtin;
    out["created_at"] = a.created_at;
    out["updated_at"] = a.updated_at;
    return json::sorted_members(out);
}

json::Parsed<Assistant> read_export_record(const json::Value& value) {
    auto r = TRY(json::RecordReader::open(value, "Assistant"));
    Assistant a;
    a.id = TRY(r.required("id", json::read_string));
    a.name = TRY(r.required("name", json::read_string));
    a.avatar = TRY(r.required("avatar", json::read_string));
    a.system_prompt = TRY(r.required("system_prompt", json::read_string));
    a.default_model_ref = TRY(r.optional("default_model_ref", json::read_string));
    a.params = TRY(r.required("params", read_generation_params));
    a.tools_allowed = TRY(r.required("tools_allowed", json::read_string_list));
    a.memory_enabled = TRY(r.required("memory_enabled", json::read_bool));
    a.builtin = TRY(r.required("builtin", json::read_bool));
    a.created_at = TRY(r.required("created_at", json::read_string));
    a.updated_at = TRY(r.required("updated_at", json::read_string));
    return a;
}

}  // namespace tolvar::assistants
