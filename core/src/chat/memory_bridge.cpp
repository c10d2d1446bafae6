#include "chat/memory_bridge.h"

namespace tolvar::chat::memory_bridge {

json::Value to_json(const MemoryRef& ref) {
    json::Value out = json::Value::object();
    out["memoryId"] = ref.memory_id;
    out["snippet"] = ref.snippet;
    if (ref.profile) out["profile"] = true;
    if (ref.matched) out["matched"] = true;
    if (ref.forgotten) out["forgotten"] = true;
    return out;
}

json::Parsed<MemoryRef> read_memory_ref(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct MemoryRef"));
    MemoryRef ref;
    auto id = json::required_string(value, "memoryId");
    if (!id) return std::unexpected(id.error());
    auto snippet = json::required_string(value, "snippet");
    if (!snippet) return std::unexpected(snippet.error());
    ref.memory_id = std::move(*id);
    ref.snippet = std::move(*snippet);
    for (auto [name, field] : {std::pair{"profile", &ref.profile}, {"matched", &ref.matched}, {"forgotten", &ref.forgotten}}) {
        auto flag = json::optional_bool(value, name);
        if (!flag) return std::unexpected(flag.error());
        *field = flag->value_or(false);
    }
    return ref;
}

}  // namespace tolvar::chat::memory_bridge
