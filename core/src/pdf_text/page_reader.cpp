#include "pdf_text/page_reader.h"

#include "utf8.h"

namespace tolvar::pdf_text {

namespace {

PagesError pages_error(PageFailure failure) {
    switch (failure) {
        case PageFailure::model_missing: return PagesError::model_missing;
        case PageFailure::too_slow: return PagesError::too_slow;
        case PageFailure::failed: break;
    }
    return PagesError::failed;
}

}  // namespace

PageReader missing_model_reader() {
    return {
        [](std::span<const std::uint8_t>) -> std::expected<std::int64_t, PageFailure> {
            return std::unexpected(PageFailure::model_missing);
        },
        [](std::span<const std::uint8_t>, std::uint32_t) -> std::expected<std::string, PageFailure> {
            return std::unexpected(PageFailure::model_missing);
        },
        [](std::span<const std::uint8_t>) -> std::expected<std::string, PageFailure> {
            return std::unexpected(PageFailure::model_missing);
        },
    };
}

std::expected<std::string, PagesError> read_pages(const PageReader& reader, std::span<const std::uint8_t> pdf,
                                                  const PageProgress& progress, const PageStop& stop) {
    if (!reader.page_count || !reader.read_page) return std::unexpected(PagesError::model_missing);
    auto count = reader.page_count(pdf);
    if (!count) return std::unexpected(pages_error(count.error()));
    if (*count < 0) return std::unexpected(PagesError::failed);
    if (*count > recognised_page_limit) return std::unexpected(PagesError::too_many_pages);
    const auto shown_count = static_cast<std::uint32_t>(*count);
    std::string text;
    for (std::int64_t index = 0; index < *count; ++index) {
        if (stop && stop()) return std::unexpected(PagesError::stopped);
        if (progress) progress(static_cast<std::uint32_t>(index + 1), shown_count);
        auto page = reader.read_page(pdf, static_cast<std::uint32_t>(index));
        if (!page) return std::unexpected(pages_error(page.error()));
        const std::string valid = utf8::is_valid(*page) ? std::move(*page) : utf8::lossy(*page);
        const auto trimmed = utf8::trim(valid);
        if (trimmed.empty()) continue;
        if (!text.empty()) text += "\n\n";
        text.append(trimmed);
    }
    if (text.empty()) return std::unexpected(PagesError::no_text);
    return text;
}

}  // namespace tolvar::pdf_text
