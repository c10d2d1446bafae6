// chat::service: the chat service. Only the provisional title of a chat is
// here so far; the memory core names chats with it.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::chat::service {

// The title a chat gets from its first message until a better one is made:
// up to six words of its first line with a letter or digit, at most 48
// characters, or "New chat". Pure.
std::string fallback_title(std::string_view text);

}  // namespace tolvar::chat::service
