// Passages of a folder file: paragraphs packed up to 800 characters, a
// longer paragraph kept whole up to 4,000 characters and cut into passages
// of at most that beyond, at a space or line end where there is one: a file
// of one 5 MB line is many passages, never one that a turn would carry whole.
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
        if (piece_chars > kLongestPassageChars) {
            if (!current.empty()) emit(current);
            current.clear();
            current_chars = 0;
            std::string_view rest = piece;
            while (!rest.empty()) {
                std::string_view cut = utf8::first_chars(rest, kLongestPassageChars);
                if (cut.empty()) cut = rest;
                if (cut.size() < rest.size()) {
                    // Broken after the last space or line end of its later half.
                    const auto space = cut.find_last_of(" \n\t");
                    if (space != std::string_view::npos && space >= cut.size() / 2) cut = cut.substr(0, space + 1);
                }
                emit(cut);
                rest.remove_prefix(cut.size());
            }
        } else if (current_chars + piece_chars <= kPassageChars) {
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
