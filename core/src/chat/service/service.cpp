#include "chat/service/service.h"

#include <optional>
#include <vector>

#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

bool word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c >= 0xaa && (text::is_alphabetic(c) || text::is_numeric(c));
}

bool joining_mark(char32_t c) {
    auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
    return in(0x300, 0x36f) || in(0x1ab0, 0x1aff) || in(0x1dc0, 0x1dff) || in(0x20d0, 0x20ff) || in(0xfe00, 0xfe0f) ||
           in(0xfe20, 0xfe2f) || in(0x3099, 0x309a) || c == 0x200d || in(0x1f3fb, 0x1f3ff) || in(0xe0100, 0xe01ef);
}

std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < s.size();) out.push_back(utf8::next_lossy(s, at));
    return out;
}

}  // namespace

std::string fallback_title(std::string_view text) {
    std::optional<std::string_view> picked;
    for (std::size_t start = 0; start <= text.size() && !picked;) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (char32_t c : chars_of(line))
            if (word_char(c)) picked = line;
        if (end == text.size()) break;
        start = end + 1;
    }
    if (!picked) return "New chat";
    auto words = text::split_white_space(utf8::trim(*picked));
    std::string joined;
    for (std::size_t i = 0; i < words.size() && i < 6; ++i) {
        if (i) joined += ' ';
        joined += words[i];
    }
    auto chars = chars_of(joined);
    while (!chars.empty() && !word_char(chars.back())) chars.pop_back();
    if (chars.size() > 48) {
        std::size_t keep = 47;
        while (keep > 0 && (joining_mark(chars[keep]) || chars[keep - 1] == 0x200d)) --keep;
        chars.resize(keep);
        chars.push_back(U'…');
    }
    std::string out;
    for (char32_t c : chars) utf8::append(out, c);
    return out.empty() ? "New chat" : out;
}

}  // namespace tolvar::chat::service
