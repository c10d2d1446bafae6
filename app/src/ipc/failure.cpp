#include "ipc/failure.h"

#include <algorithm>

namespace tolvar::ipc {

json::Value sorted_members(const json::Value& value) {
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : value) out.push_back(sorted_members(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const json::Value*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value out = json::Value::object();
    for (const auto& [name, member] : members) out[name] = sorted_members(*member);
    return out;
}

json::Value encode_core_error(const CoreError& error) {
    try {
        return sorted_members(error.to_json());
    } catch (const std::exception& e) {
        // Building the object cannot fail for any variant; should it all the
        // same, the page gets the encoder's text.
        return json::Value(e.what());
    }
}

json::Value encode_failure(const CommandFailure& failure) {
    return std::visit(
        [](const auto& f) -> json::Value {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, CoreError>) return encode_core_error(f);
            else if constexpr (std::is_same_v<F, TextFailure>) return json::Value(f.text);
            else return sorted_members(f.value);
        },
        failure);
}

}  // namespace tolvar::ipc
