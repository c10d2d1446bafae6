// The linked-device route as the chat service sees it: a paired computer
// that answers chats with its own models. The device link implements
// RemoteChat and installs it once into the chat service.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_error.h"

namespace tolvar::chat::remote {

// A paired computer's refusal or failure.
struct RemoteError {
    std::string code;  // "unreachable", "link_refused" or "link"
    std::string message;

    CoreError to_core_error() && { return errors::DeviceLink{std::move(code), std::move(message)}; }
    std::pair<std::string, std::string> kind_and_message() && { return {std::move(code), std::move(message)}; }
};

// What a paired device last reported of one of its models.
struct RemoteMarks {
    bool reads_pictures = false;
    bool can_think = false;
    bool thinks_by_default = false;
};

class RemoteChat {
public:
    virtual ~RemoteChat() = default;
    // Success when the device can answer with that model now.
    virtual std::expected<void, RemoteError> check(std::string_view device, std::string_view model) = 0;
    // None when the device did not report the model.
    virtual std::optional<RemoteMarks> marks(std::string_view device, std::string_view model) = 0;
};

}  // namespace tolvar::chat::remote
