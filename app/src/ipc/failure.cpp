#include "ipc/failure.h"

#include <algorithm>

namespace tolvar::ipc {

json::Value encode_core_error(const CoreError& error) {
    try {
        return json::sorted_members(error.to_json());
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
            else return json::sorted_members(f.value);
        },
        failure);
}

}  // namespace tolvar::ipc
