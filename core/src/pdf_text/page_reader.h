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
    reader_stopped, // its reader was killed or held stopped from outside
    reader_missing, // the reader program is missing from this installation or cannot be run
    too_busy,       // the clock ran out with its work within its budget: a busy computer, not the page
};

// Whether a failure tells of the file read: a missing reading model or
// reader, a reader stopped from outside or kept from working by a busy
// computer say nothing of it, and the same bytes may well be read next time.
inline bool tells_of_the_file(PageFailure failure) {
    return failure == PageFailure::failed || failure == PageFailure::too_slow;
}

struct PageReader {
    // The number of pages; negative when the PDF cannot be opened.
    std::function<std::expected<std::int64_t, PageFailure>(std::span<const std::uint8_t> pdf)> page_count;
    // One page's text (0-based index), from its layer or recognised in its
    // picture, read for at most `time` of work (too_slow past it).
    std::function<std::expected<std::string, PageFailure>(std::span<const std::uint8_t> pdf, std::uint32_t index,
                                                          std::chrono::milliseconds time)>
        read_page;
    // The words of a picture (a photo of a page, a receipt); none installed
    // reads as no words.
    std::function<std::expected<std::string, PageFailure>(std::span<const std::uint8_t> picture)> read_picture;
    // The work (CPU time) its page reads have done so far. Installed, a
    // document is held to the work its pages did, with the clock only as a
    // backstop; none installed, to the clock.
    std::function<std::chrono::microseconds()> work_done;
};

// How every door words a read whose reader was killed or held stopped from
// outside (the OOM killer, a person): nothing about the file, so try again.
inline constexpr const char* reader_stopped_detail =
    "its reader was stopped from outside Tolvar, so it was not read; try again";
// And one whose reader program could not run: nothing about the file either.
inline constexpr const char* reader_missing_detail =
    "Tolvar's file reader is missing from this installation or cannot be run";
// And one whose clock ran out while its work stayed within what a file is
// given: the computer was busy with other work, so a later try may read it.
inline constexpr const char* too_busy_detail =
    "this computer was too busy to read it in time, so it was not read; try again when it is less busy";

// What the app installs while it has no recognition of its own.
PageReader missing_model_reader();

enum class PagesError : std::uint8_t {
    model_missing,
    failed,          // no page count, a negative one, or a page that could not be read
    no_text,         // no pages, or none with text
    too_many_pages,  // more than recognised_page_limit pages; none was read
    stopped,         // the stop was asked for between two pages
    too_slow,        // a page took longer than a page is given; the document is refused
    out_of_time,     // its pages together worked longer than a document is given
    reader_stopped,  // a page's reader was killed or held stopped from outside; try again
    reader_missing,  // the reader program is missing or cannot be run
    too_busy,        // a page's or the document's clock ran out with its work within its budget; try again
};

// The most pages one document has recognised: a page takes a second or
// more, so a thousand pages is a long wait already, and a file claiming
// 100,000 would hold its reader for a day.
inline constexpr std::int64_t recognised_page_limit = 1'000;
// The most work (CPU time) one page is read for, and three times that on the
// clock: a dense page at the render size reads in a second or two, and a
// page drawn by a crafted JPEG (130,000 scans) would hold its reader for minutes.
inline constexpr std::chrono::milliseconds recognised_page_time{10'000};

// The most time one PDF is read for, its text layer and every page it draws
// counted together: each page is held to recognised_page_time, but a file of
// a thousand pages that each stay just within it (one content stream drawn
// by every page is a few KB) would hold its reader for hours, and a folder of
// them every file behind it. A scan of some dozens of pages reads within it.
inline constexpr std::chrono::milliseconds recognised_document_time{60'000};

// When one read of one PDF must end, fixed when it starts: `end` on the
// clock for what is not measured in work, `work` for pages whose reader
// reports it, and `backstop` the clock for those (three times the work, as
// a page's own clock is).
struct Deadline {
    std::chrono::steady_clock::time_point end;
    std::chrono::milliseconds work = recognised_document_time;
    std::chrono::steady_clock::time_point backstop = end + 2 * work;
    static Deadline from_now(std::chrono::milliseconds time = recognised_document_time) {
        const auto now = std::chrono::steady_clock::now();
        return {now + time, time, now + 3 * time};
    }
    // What is left of it, none once it passed.
    std::chrono::milliseconds left() const {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return std::max(rest, std::chrono::milliseconds{0});
    }
};

// The words of a read that says nothing of the file (its reader stopped,
// missing, or kept from working), which every door ends its sentence with;
// none for the others.
const char* reader_detail(PagesError error);

// The refusal of a PDF whose pages passed recognised_document_time, as the
// attachment store (a sentence of its own) or ingestion (a detail) words it.
std::string out_of_time_text(bool sentence);

// Called before each page with its number (from 1) and the page count.
using PageProgress = std::function<void(std::uint32_t page, std::uint32_t count)>;
// Asked before each page; true ends the read with `stopped`.
using PageStop = std::function<bool()>;

// Every page in order, each trimmed, blank ones left out, joined by "\n\n";
// no page is read past the deadline, and each is read for at most what is
// left of it (out_of_time once it is spent). Where the reader reports its
// work, that is what is spent, and the backstop running out first is too_busy.
std::expected<std::string, PagesError> read_pages(const PageReader& reader, std::span<const std::uint8_t> pdf,
                                                  const PageProgress& progress = {}, const PageStop& stop = {},
                                                  Deadline deadline = Deadline::from_now());

}  // namespace tolvar::pdf_text
