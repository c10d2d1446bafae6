// formats::reader: what the reader program (tolvar-reader, beside the file
// readers' module) is asked and what it answers. Every read of an outside
// file whose decoder cannot be interrupted runs there, one read a process,
// started anew by bounded_child: a fork of the app that called the decoders
// itself could wait for good on a lock another thread held at the fork (the
// allocator's, the recogniser's thread pool), and kept every descriptor the
// app had open.
//
// The program is run as
//   tolvar-reader PARENT WALL_MS CPU_MS MEMORY_BYTES ANSWER_BYTES OPERATION ARGUMENT...
// with the file's bytes on its standard input and its answer on its standard
// output; it ends with PARENT and at WALL_MS on its own clock.
#pragma once

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decoders.h"

namespace tolvar::formats::reader {

inline constexpr const char* program_name = "tolvar-reader";

// Set in the reader's environment whatever the app's holds. The recogniser's
// thread pool spins its threads while they wait, and the CPU limit counts
// every thread: one thread makes the limit the page's own work. Its runtime
// reads the variable once, as it loads, before the reader's own code runs.
inline constexpr std::string_view environment[] = {"OMP_THREAD_LIMIT=1"};

// The operations, each with the arguments that follow it.
// text-layer PAGES TEXT_BYTES: a PdfText code, then the text (at most TEXT_BYTES).
inline constexpr std::string_view text_layer = "text-layer";
// picture-lines LANGUAGE_DATA ORIENTATION and page-lines LANGUAGE_DATA INDEX: lines_answer.
inline constexpr std::string_view picture_lines = "picture-lines";
inline constexpr std::string_view page_lines = "page-lines";
// convert MAX_BYTES: 'J' or 'P' and the picture written anew, or '0' - its code.
inline constexpr std::string_view convert = "convert";

// The lines of a read, or its code: "code\n", then each line as
// "top bottom size\n" and its text.
inline std::string lines_answer(const std::expected<std::vector<TextLine>, int>& lines) {
    if (!lines) return std::to_string(lines.error()) + "\n";
    std::string out = "0\n";
    for (const auto& line : *lines)
        out += std::to_string(line.top) + " " + std::to_string(line.bottom) + " " + std::to_string(line.text.size()) + "\n" + line.text;
    return out;
}

// The lines back from an answer; -2 for one that does not parse.
inline std::expected<std::vector<TextLine>, int> answered_lines(const std::string& answer) {
    std::size_t at = 0;
    auto number = [&](char end) -> std::optional<long long> {
        const std::size_t stop = answer.find(end, at);
        if (stop == std::string::npos || stop == at) return std::nullopt;
        char* last = nullptr;
        const long long value = std::strtoll(answer.c_str() + at, &last, 10);
        if (last != answer.c_str() + stop) return std::nullopt;
        at = stop + 1;
        return value;
    };
    const auto code = number('\n');
    if (!code) return std::unexpected(-2);
    if (*code != 0) return std::unexpected(static_cast<int>(*code));
    std::vector<TextLine> lines;
    while (at < answer.size()) {
        const auto top = number(' '), bottom = number(' '), size = number('\n');
        if (!top || !bottom || !size || *size < 0 || static_cast<std::size_t>(*size) > answer.size() - at)
            return std::unexpected(-2);
        lines.push_back({answer.substr(at, static_cast<std::size_t>(*size)), static_cast<int>(*top), static_cast<int>(*bottom)});
        at += static_cast<std::size_t>(*size);
    }
    return lines;
}

}  // namespace tolvar::formats::reader
