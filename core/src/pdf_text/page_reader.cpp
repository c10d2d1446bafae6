/*
 * Walks a scanned PDF page by page through the callbacks of a PageReader, joins the texts into
 * one, and words some of the refusals that can come of it. read_pages takes the page count first;
 * before each page it asks the stop, works out what is left of the budget and reports progress,
 * then reads the page and appends its trimmed text. The first failure ends the walk and drops the
 * text gathered so far, so a caller gets the whole document or an error.
 */
#include "pdf_text/page_reader.h"

#include <fmt/format.h>

#include "utf8.h"

namespace tolvar::pdf_text {

namespace {

// With no default case, a compiler that checks switches can point out a newly added failure;
// `failed` and a value outside the enum both reach the return at the end.
PagesError pages_error(PageFailure failure) {
    switch (failure) {
        case PageFailure::model_missing: return PagesError::model_missing;
        case PageFailure::too_slow: return PagesError::too_slow;
        case PageFailure::reader_stopped: return PagesError::reader_stopped;
        case PageFailure::reader_missing: return PagesError::reader_missing;
        case PageFailure::too_busy: return PagesError::too_busy;
        case PageFailure::failed: break;
    }
    return PagesError::failed;
}

}  // namespace

// Null for an error without such words, so a caller has to test the result before using it as
// text.
const char* reader_detail(PagesError error) {
    switch (error) {
        case PagesError::reader_stopped: return reader_stopped_detail;
        case PagesError::reader_missing: return reader_missing_detail;
        case PagesError::too_busy: return too_busy_detail;
        default: return nullptr;
    }
}

std::string out_of_time_text(bool sentence) {
    std::string text = fmt::format("{}hat PDF took too long to read: its pages took more than {} seconds in all to read "
                                   "from their pictures, so it was not read{}",
                                   sentence ? "T" : "t", recognised_document_time.count() / 1000, sentence ? "." : "");
    return text;
}

PageReader missing_model_reader() {
    return {
        [](std::span<const std::uint8_t>) -> std::expected<std::int64_t, PageFailure> {
            return std::unexpected(PageFailure::model_missing);
        },
        [](std::span<const std::uint8_t>, std::uint32_t, std::chrono::milliseconds) -> std::expected<std::string, PageFailure> {
            return std::unexpected(PageFailure::model_missing);
        },
        [](std::span<const std::uint8_t>) -> std::expected<std::string, PageFailure> {
            return std::unexpected(PageFailure::model_missing);
        },
    };
}

std::expected<std::string, PagesError> read_pages(const PageReader& reader, std::span<const std::uint8_t> pdf,
                                                  const PageProgress& progress, const PageStop& stop, Deadline deadline) {
    if (!reader.page_count || !reader.read_page) return std::unexpected(PagesError::model_missing);
    auto count = reader.page_count(pdf);
    if (!count) return std::unexpected(pages_error(count.error()));
    // A count of 0 passes both checks and ends as no_text below; 1,000 pages are still read, 1,001
    // are not.
    if (*count < 0) return std::unexpected(PagesError::failed);
    if (*count > recognised_page_limit) return std::unexpected(PagesError::too_many_pages);
    const auto shown_count = static_cast<std::uint32_t>(*count);
    // A busy computer reads an ordinary scan slower on the clock but with the
    // same work, so where the work is reported it is what a document is held to.
    const bool by_work = static_cast<bool>(reader.work_done);
    // work_done is a running total, so its value here is taken off later ones: 45 s now and 50 s
    // later mean this document used 5 s.
    const auto work_at_start = by_work ? reader.work_done() : std::chrono::microseconds{0};
    const auto left_of = [&]() -> std::expected<std::chrono::milliseconds, PagesError> {
        if (!by_work) {
            const auto left = deadline.left();
            if (left.count() <= 0) return std::unexpected(PagesError::out_of_time);
            return left;
        }
        const auto worked = reader.work_done() - work_at_start;
        // The cast drops fractions, so less than a millisecond left counts as none. Spent work is
        // tested before the backstop, so when both have run out the answer is out_of_time, not
        // too_busy.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.work - worked);
        if (left.count() <= 0) return std::unexpected(PagesError::out_of_time);
        if (std::chrono::steady_clock::now() >= deadline.backstop) return std::unexpected(PagesError::too_busy);
        return left;
    };
    std::string text;
    for (std::int64_t index = 0; index < *count; ++index) {
        if (stop && stop()) return std::unexpected(PagesError::stopped);
        const auto left_or = left_of();
        if (!left_or) return std::unexpected(left_or.error());
        const auto left = *left_or;
        if (progress) progress(static_cast<std::uint32_t>(index + 1), shown_count);
        // With 4 s left the page gets 4 s, and running past them is the document's out_of_time;
        // with 10 s or more left it gets its full 10 s, and the failure stays too_slow.
        const bool held_by_deadline = left < recognised_page_time;
        auto page = reader.read_page(pdf, static_cast<std::uint32_t>(index), std::min(left, recognised_page_time));
        // A page cut short by what was left of the document's time tells of
        // the document, not of a page too slow on its own.
        if (!page && page.error() == PageFailure::too_slow && held_by_deadline)
            return std::unexpected(PagesError::out_of_time);
        if (!page) return std::unexpected(pages_error(page.error()));
        const std::string valid = utf8::is_valid(*page) ? std::move(*page) : utf8::lossy(*page);
        const auto trimmed = utf8::trim(valid);
        if (trimmed.empty()) continue;
        // The separator goes in only before a page that has text, so "A", a blank page and "B"
        // give "A\n\nB".
        if (!text.empty()) text += "\n\n";
        text.append(trimmed);
    }
    if (text.empty()) return std::unexpected(PagesError::no_text);
    return text;
}

}  // namespace tolvar::pdf_text
