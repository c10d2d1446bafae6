#include "pdf_text/text_layer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "bounded_child/bounded_child.h"
#include "formats/decoders.h"
#include "formats/reader.h"
#include "pdf_text/page_reader.h"
#include "utf8.h"

namespace tolvar::pdf_text {

namespace {

std::unexpected<TextLayerFailure> refuse(std::string detail, bool too_slow = false) {
    return std::unexpected(TextLayerFailure{std::move(detail), too_slow});
}

constexpr const char* memory_detail = "it needs more memory than Tolvar gives one file, so it was not read";
constexpr const char* time_detail = "it took too long to read, so it was not read";

}  // namespace

std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const PdfBudget& budget) {
    if (!formats::reader_program()) return refuse(reader_missing_detail);
    // The bound is its work (CPU time), as a page's is: a busy computer reads
    // an ordinary layer slower but still reads it; the clock is a backstop.
    bounded_child::Budget limits;
    limits.memory_bytes = budget.memory_bytes;
    limits.cpu = budget.time;
    limits.time = budget.time * 3;
    limits.answer_bytes = budget.text_bytes + 1;
    // The reader's first byte says how the read ended (formats::PdfText).
    const auto outcome = bounded_child::run(
        limits, {formats::reader::text_layer, {std::to_string(budget.pages), std::to_string(budget.text_bytes)}, bytes});
    const std::string& got = outcome.answer;
    if (outcome.error != 0) return refuse(reader_missing_detail);
    if (outcome.end == bounded_child::End::too_slow) return refuse(time_detail, true);
    if (outcome.end == bounded_child::End::late) return refuse(too_busy_detail);
    if (outcome.end == bounded_child::End::stopped) return refuse(reader_stopped_detail);
    if (outcome.end != bounded_child::End::answered || got.empty()) return refuse(memory_detail);
    switch (static_cast<formats::PdfText>(got[0])) {
        case formats::PdfText::damaged: return refuse("the file is damaged or not a PDF");
        case formats::PdfText::locked: return refuse("it is protected by a password");
        case formats::PdfText::too_many_pages: return refuse(fmt::format("it has more than {} pages", budget.pages));
        case formats::PdfText::read: break;
    }
    std::string text = got.substr(1, budget.text_bytes);
    if (!utf8::is_valid(text)) text = utf8::lossy(text);
    return text;
}

std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const Deadline& deadline) {
    PdfBudget budget;
    budget.time = std::min(budget.time, deadline.left());
    // The document's clock, not its work: nothing the same bytes would pass again.
    if (budget.time.count() <= 0) return refuse(time_detail);
    return text_layer(bytes, budget);
}

}  // namespace tolvar::pdf_text
