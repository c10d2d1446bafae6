#include "chat/rows.h"

#include <fmt/format.h>

namespace tolvar::chat::rows {

Result<> require_json_array(std::string_view column, std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_array())
        return std::unexpected(CoreError(errors::InvalidChatOperation{fmt::format("{} must be a JSON array", column)}));
    return {};
}

}  // namespace tolvar::chat::rows
