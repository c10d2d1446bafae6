// The text layer of a PDF, read in a child process of its own under a
// memory, time, page and text budget: a file whose streams inflate without
// end ends the child, not the app, and the child's memory goes with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core_error.h"

namespace tolvar::chat {

struct PdfBudget {
    std::uint64_t memory_bytes = 1ull << 30;    // above what the app had mapped at the fork
    std::chrono::milliseconds time{20'000};
    int pages = 3'000;
    std::size_t text_bytes = 5'242'880;         // more is not read (the kept text is far less)
};

// The text, pages joined by a blank line; a refusal with its sentence.
Result<std::string> pdf_text(std::span<const std::uint8_t> bytes, const PdfBudget& budget = {});

}  // namespace tolvar::chat
