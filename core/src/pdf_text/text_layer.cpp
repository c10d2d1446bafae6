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

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const PdfBudget& budget) {
    if (!formats::reader_program()) return refuse("Tolvar's PDF reader is missing from this installation");
    // The reader's first byte says how the read ended (formats::PdfText).
    const auto outcome = bounded_child::run(
        {budget.memory_bytes, budget.time, budget.text_bytes + 1},
        {formats::reader::text_layer, {std::to_string(budget.pages), std::to_string(budget.text_bytes)}, bytes});
    const std::string& got = outcome.answer;
    if (outcome.error != 0) return refuse(system_text(outcome.error));
    if (outcome.end == bounded_child::End::too_slow) return refuse(time_detail, true);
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
    if (budget.time.count() <= 0) return refuse(time_detail, true);
    return text_layer(bytes, budget);
}

}  // namespace tolvar::pdf_text
