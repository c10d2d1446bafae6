/*
 * Cuts a text into contiguous byte ranges and runs an extractor over each, merging the results as
 * if the text had been read in one go. split_ranges picks a hard end for each range and cut_in
 * pulls it back to a natural break. extract_in_chunks then shifts the offsets found in each window
 * to offsets in the whole text.
 */
#include "memory/chunking.h"

#include <charconv>
#include <optional>
#include <string>

#include "utf8.h"

namespace tolvar::memory::chunking {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Just after the last separator inside [b, e), or e when there is none.
std::size_t cut_in(std::string_view text, std::size_t b, std::size_t e) {
    // A later but weaker break loses to an earlier blank line. The separator stays with the range
    // before it, so no byte is dropped.
    std::string_view window = text.substr(b, e - b);
    if (auto at = window.rfind("\n\n"); at != std::string_view::npos) return b + at + 2;
    if (auto at = window.rfind('\n'); at != std::string_view::npos) return b + at + 1;
    std::size_t end = e;
    while (end > b) {
        // Steps back one whole character at a time, so multi-byte white space is recognised too.
        // With a limit of 4, "ab cd" has the window "ab c" and is cut after the space, giving (0,
        // 3) and (3, 5).
        std::size_t start = end - 1;
        while (start > b && is_continuation(text[start])) --start;
        std::size_t at = start;
        if (utf8::is_white_space(utf8::next_lossy(text, at))) return end;
        end = start;
    }
    return e;
}

// An unsigned decimal with an optional leading "+", no overflow.
std::optional<std::uint64_t> offset_of(std::string_view text) {
    // std::from_chars does not accept a leading plus sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters make the text no offset at all, so "12a" is refused instead of read as
    // 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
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
            // The limit is smaller than the next character, so that character goes out whole and
            // the range exceeds the limit; otherwise b would never advance.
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

Result<inference::ExtractionOutput> extract_in_chunks(std::string_view text, const WindowExtractor& extractor,
                                                      const std::function<bool()>& cancelled,
                                                      const std::function<void(const IngestProgress&)>& progress) {
    const auto windows = split_ranges(text, 8000);
    inference::ExtractionOutput all;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        if (cancelled && cancelled()) return std::unexpected(CoreError(errors::Cancelled{}));
        if (progress)
            progress({static_cast<std::uint32_t>(k + 1), static_cast<std::uint32_t>(windows.size()),
                      IngestProgressUnit::Part});
        auto [start, end] = windows[k];
        auto found = extractor(text.substr(start, end - start));
        // One failed window fails the whole call, and the candidates gathered from earlier windows
        // are dropped.
        if (!found) return std::unexpected(found.error());
        for (auto& proposal : found->candidates) {
            auto colon = proposal.source_span.find(':');
            if (colon != std::string::npos) {
                auto a = offset_of(std::string_view(proposal.source_span).substr(0, colon));
                auto b = offset_of(std::string_view(proposal.source_span).substr(colon + 1));
                // In a window starting at 7990, the span "10:25" becomes "8000:8015". Both halves
                // must parse; a span such as "1:2:3" stays as it came.
                if (a && b) proposal.source_span = std::to_string(*a + start) + ":" + std::to_string(*b + start);
            }
            all.candidates.push_back(std::move(proposal));
        }
        all.discarded_count += found->discarded_count;
    }
    return all;
}

}  // namespace tolvar::memory::chunking
