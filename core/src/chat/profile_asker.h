// Asks the person before a short profile goes to a chat server.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvar::chat {

enum class ProfileAnswer : std::uint8_t { allow_always, allow_once, decline };

class ProfileAsker {
public:
    virtual ~ProfileAsker() = default;
    virtual ProfileAnswer ask_profile(std::string_view server_label, std::string_view thread_id) = 0;
};

}  // namespace tolvar::chat
