// pdf_text::text_layer: the text layer of a PDF, read in the reader program
// (bounded_child) under a memory, time, page and text budget: a file whose
// streams inflate without end ends the reader, not the app, and the reader's
// memory goes with it. The attachment store and document ingestion both read PDFs
// here and word the failure their own way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "pdf_text/page_reader.h"

namespace tolvar::pdf_text {

struct PdfBudget {
    std::uint64_t memory_bytes = 1ull << 30;    // above what the reader holds once its input is read
    std::chrono::milliseconds time{20'000};     // of its work (CPU time), and three times that on the clock
    int pages = 3'000;
    std::size_t text_bytes = 5'242'880;         // more is not read (the kept text is far less)
};

// Why the layer could not be read, as the end of a sentence that begins
// "cannot read text from that PDF: " ("the file is damaged or not a PDF").
struct TextLayerFailure {
    std::string detail;
    bool too_slow = false;  // its work past its time, which the same bytes would pass again
};

// The text, pages joined by a blank line, invalid UTF-8 replaced; it may be
// blank (a scan), which the caller decides about.
std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const PdfBudget& budget = {});
// The same within what is left of one read's deadline, which the pages read
// after it then share.
std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const Deadline& deadline);

}  // namespace tolvar::pdf_text
