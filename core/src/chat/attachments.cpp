#include "chat/attachments.h"

#include "text.h"

namespace tolvar::chat {

bool is_attachment_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string_view cut_text(std::string_view text, std::size_t n) {
    if (n >= text.size()) return text;
    std::string_view prefix = text.substr(0, text::floor_char_boundary(text, n));
    auto line = prefix.rfind('\n');
    if (line != std::string_view::npos && line > n / 2) return prefix.substr(0, line);
    return prefix;
}

}  // namespace tolvar::chat
