// Passages of a folder file: paragraphs packed up to 800 characters, a
// longer paragraph kept whole.
#include "knowledge/folders.h"
#include "utf8.h"

namespace tolvar::knowledge {

std::vector<std::string> split_paragraphs(std::string_view text) {
    const std::string_view whole = utf8::trim(text);
    std::vector<std::string> out;
    if (whole.empty()) return out;
    auto emit = [&](std::string_view passage) {
        if (auto trimmed = utf8::trim(passage); !trimmed.empty()) out.emplace_back(trimmed);
    };
    std::string current;
    std::size_t current_chars = 0;
    std::size_t at = 0;
    while (at <= whole.size()) {
        const auto next = whole.find("\n\n", at);
        const std::string_view piece = whole.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        const std::size_t piece_chars = utf8::char_count(piece);
        if (current_chars + piece_chars <= kPassageChars) {
            if (!current.empty()) current += "\n\n";
            current += piece;
            current_chars += piece_chars;
        } else {
            if (!current.empty()) emit(current);
            current.assign(piece);
            current_chars = piece_chars;
        }
        if (next == std::string_view::npos) break;
        at = next + 2;
    }
    emit(current);
    if (out.empty()) out.emplace_back(whole);
    return out;
}

}  // namespace tolvar::knowledge
