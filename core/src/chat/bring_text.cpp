#include "chat/bring_text.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "text.h"
#include "utf8.h"

namespace tolvar::chat::bring {

namespace {

constexpr std::array<std::string_view, 10> bring_speaker_labels{
    "you said:", "chatgpt said:", "user:", "assistant:", "human:", "me:", "ai:", "claude:", "gemini:", "copilot:"};
constexpr std::array<char32_t, 5> list_bullets{U'*', U'-', U'\u00B7', U'\u2022', U'\u2013'};

bool mid_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool on_char_boundary(std::string_view text, std::uint64_t at) {
    return at == text.size() || (at < text.size() && !mid_character(text[at]));
}

template <class F>
void each_paste_line(std::string_view text, F&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        visit(start, line);
        start = next;
    }
}

// Bytes of leading white space.
std::size_t leading_space_bytes(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t next = at;
        if (!utf8::is_white_space(utf8::next_lossy(text, next))) break;
        at = next;
    }
    return at;
}

std::optional<std::uint64_t> span_offset(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string_view> paste_lines(std::string_view text) {
    std::vector<std::string_view> out;
    each_paste_line(text, [&](std::size_t, std::string_view line) { out.push_back(line); });
    return out;
}

bool looks_like_conversation(std::string_view text) {
    bool found = false;
    each_paste_line(text, [&](std::size_t, std::string_view line) {
        if (found) return;
        const auto trimmed = utf8::trim(line);
        if (trimmed.empty()) return;
        const auto lowered = text::lower(trimmed);
        for (auto label : bring_speaker_labels)
            if (std::string_view(lowered).starts_with(label)) found = true;
    });
    return found;
}

std::uint32_t long_lines(std::string_view text) {
    std::uint32_t count = 0;
    each_paste_line(text, [&](std::size_t, std::string_view line) {
        if (utf8::char_count(utf8::trim(line)) > long_line_chars) ++count;
    });
    return count;
}

inference::ExtractionOutput list_extraction(std::string_view text) {
    inference::ExtractionOutput out;
    each_paste_line(text, [&](std::size_t start, std::string_view line) {
        std::size_t at = leading_space_bytes(line);
        if (at < line.size()) {
            std::size_t next = at;
            const char32_t first = utf8::next_lossy(line, next);
            if (std::ranges::find(list_bullets, first) != list_bullets.end()) at = next;
        }
        std::size_t digits = at;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        if (digits > at && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) at = digits + 1;
        at += leading_space_bytes(line.substr(at));
        const std::string_view rest = line.substr(at);
        const std::size_t chars = utf8::char_count(rest);
        if (chars > long_line_chars) {
            ++out.discarded_count;
            return;
        }
        if (chars < 4 || rest.ends_with(':')) return;
        out.candidates.push_back({std::string(rest), fmt::format("{}:{}", start + at, start + line.size())});
    });
    return out;
}

Result<inference::ExtractionOutput> extract_in_chunks(std::string_view text, std::size_t window,
                                                      const WindowReader& extract) {
    inference::ExtractionOutput all;
    std::size_t s = 0;
    while (s < text.size()) {
        std::size_t e = text.size() - s > window ? s + window : text.size();
        if (e < text.size()) {
            while (e > s && mid_character(text[e])) --e;
            if (auto nl = text.substr(s, e - s).rfind('\n'); nl != std::string_view::npos) e = s + nl + 1;
            if (e == s) {
                e = s + 1;
                while (e < text.size() && mid_character(text[e])) ++e;
            }
        }
        auto found = TRY(extract(text.substr(s, e - s)));
        for (auto& candidate : found.candidates) {
            const std::string_view span = candidate.source_span;
            const auto colon = span.find(':');
            std::optional<std::uint64_t> a, b;
            if (colon != std::string_view::npos) {
                a = span_offset(span.substr(0, colon));
                b = span_offset(span.substr(colon + 1));
            }
            // Offsets past the window cannot be moved without overflow checks; they are out anyway.
            if (!a || !b || *b > e - s || *a > e - s || !on_char_boundary(text, *a + s) || !on_char_boundary(text, *b + s)) {
                ++all.discarded_count;
                continue;
            }
            candidate.source_span = fmt::format("{}:{}", *a + s, *b + s);
            all.candidates.push_back(std::move(candidate));
        }
        all.discarded_count += found.discarded_count;
        s = e;
    }
    return all;
}

}  // namespace tolvar::chat::bring
