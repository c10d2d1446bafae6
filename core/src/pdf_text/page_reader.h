// pdf_text::PageReader and read_pages: the text of a PDF without a text
// layer (a scan), read page by page by the system's text recognition.
//
// One rule: the recognition itself is a callback the app installs, so the
// attachment store and document ingestion share this walk over its pages
// and each words a failure its own way; where no recognition is installed
// the reader answers that the reading model is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <algorithm>
#include <span>
#include <string>

namespace tolvar::pdf_text {

enum class PageFailure : std::uint8_t {
    model_missing,  // the reading model is not installed
    failed,
    too_slow,       // the page took longer than a page is given, and was not read
};

struct PageReader {
    // The number of pages; negative when the PDF cannot be opened.
    std::function<std::expected<std::int64_t, PageFailure>(std::span<const std::uint8_t> pdf)> page_count;
    // One page's text (0-based index), from its layer or recognised in its picture.
    std::function<std::expected<std::string, PageFailure>(std::span<const std::uint8_t> pdf, std::uint32_t index)> read_page;
    // The words of a picture (a photo of a page, a receipt); none installed
    // reads as no words.
    std::function<std::expected<std::string, PageFailure>(std::span<const std::uint8_t> picture)> read_picture;
};

// What the app installs while it has no recognition of its own.
PageReader missing_model_reader();

enum class PagesError : std::uint8_t {
    model_missing,
    failed,          // no page count, a negative one, or a page that could not be read
    no_text,         // no pages, or none with text
    too_many_pages,  // more than recognised_page_limit pages; none was read
    stopped,         // the stop was asked for between two pages
    too_slow,        // a page took longer than a page is given; the document is refused
};

// The most pages one document has recognised: a page takes a second or
// more, so a thousand pages is a long wait already, and a file claiming
// 100,000 would hold its reader for a day.
inline constexpr std::int64_t recognised_page_limit = 1'000;
// The most work (CPU time) one page is read for, and three times that on the
// clock: a dense page at the render size reads in a second or two, and a
// page drawn by a crafted JPEG (130,000 scans) would hold its reader for minutes.
inline constexpr std::chrono::milliseconds recognised_page_time{10'000};

// Called before each page with its number (from 1) and the page count.
using PageProgress = std::function<void(std::uint32_t page, std::uint32_t count)>;
// Asked before each page; true ends the read with `stopped`.
using PageStop = std::function<bool()>;

// Every page in order, each trimmed, blank ones left out, joined by "\n\n".
std::expected<std::string, PagesError> read_pages(const PageReader& reader, std::span<const std::uint8_t> pdf,
                                                  const PageProgress& progress = {}, const PageStop& stop = {});

}  // namespace tolvar::pdf_text
