#include "memory/chunking.h"

#include "utf8.h"

namespace tolvar::memory::chunking {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Just after the last separator inside [b, e), or e when there is none.
std::size_t cut_in(std::string_view text, std::size_t b, std::size_t e) {
    std::string_view window = text.substr(b, e - b);
    if (auto at = window.rfind("\n\n"); at != std::string_view::npos) return b + at + 2;
    if (auto at = window.rfind('\n'); at != std::string_view::npos) return b + at + 1;
    std::size_t end = e;
    while (end > b) {
        std::size_t start = end - 1;
        while (start > b && is_continuation(text[start])) --start;
        std::size_t at = start;
        if (utf8::is_white_space(utf8::next_lossy(text, at))) return end;
        end = start;
    }
    return e;
}

}  // namespace

std::vector<Range> split_ranges(std::string_view text, std::size_t limit) {
    const std::size_t length = text.size();
    if (length == 0) return {{0, 0}};
    std::vector<Range> out;
    std::size_t b = 0;
    while (b < length) {
        std::size_t e = std::min(length, b + limit);
        while (e < length && e > b && is_continuation(text[e])) --e;
        std::size_t end;
        if (e == length) {
            end = length;
        } else if (e == b) {
            end = b + 1;
            while (end < length && is_continuation(text[end])) ++end;
        } else {
            end = cut_in(text, b, e);
        }
        out.emplace_back(b, end);
        b = end;
    }
    return out;
}

}  // namespace tolvar::memory::chunking
