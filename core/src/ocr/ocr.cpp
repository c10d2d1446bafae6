#include "ocr/ocr.h"

#include "formats/picture_kind.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "ocr/exif.h"
#include "utf8.h"

namespace tolvar::ocr {

namespace fs = std::filesystem;

namespace {

constexpr const char* data_file = "eng.traineddata";

// Recognition's codes with its lines joined; -2 without the module.
template <class Read>
std::expected<std::string, int> recognised(Read read) {
    const auto* readers = formats::decoders();
    if (!readers) return std::unexpected(-2);
    auto lines = read(*readers);
    if (!lines) return std::unexpected(lines.error());
    return join_lines(std::move(*lines));
}

// The bridge's -4: a picture whose header claims more than the pixel budget.
constexpr int past_pixel_budget = -4;

std::expected<std::string, OcrFailure> trimmed(std::expected<std::string, int> text) {
    if (!text)
        return std::unexpected(text.error() == past_pixel_budget ? OcrFailure::too_many_pixels : OcrFailure::failed);
    const std::string valid = utf8::is_valid(*text) ? std::move(*text) : utf8::lossy(*text);
    const auto kept = utf8::trim(valid);
    if (kept.empty()) return std::unexpected(OcrFailure::no_text);
    return std::string(kept);
}

}  // namespace

std::optional<json::Value> limit_refusal(OcrFailure failure) {
    switch (failure) {
        case OcrFailure::too_many_pixels:
            return json::Value{{"kind", "too_many_pixels"}, {"limit", formats::picture_pixel_budget}};
        case OcrFailure::too_many_pages:
            return json::Value{{"kind", "too_many_pages"}, {"limit", pdf_text::recognised_page_limit}};
        case OcrFailure::no_text:
        case OcrFailure::failed:
        case OcrFailure::unreadable_kind: break;
    }
    return std::nullopt;
}

json::Value kind_refusal(std::span<const std::uint8_t> picture) {
    return json::Value{{"kind", "unreadable_kind"},
                       {"format", std::string(formats::picture_kind_name(formats::refused_picture_kind(picture, true)))}};
}

std::string join_lines(std::vector<TextLine> lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TextLine& a, const TextLine& b) { return a.top < b.top; });
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            const TextLine& prev = lines[i - 1];
            const double gap = lines[i].top - prev.bottom;
            const double taller = std::max(prev.bottom - prev.top, lines[i].bottom - lines[i].top);
            out += 1.5 * taller < gap ? "\n\n" : "\n";
        }
        out += lines[i].text;
    }
    return out;
}

fs::path tessdata_dir(const fs::path& data_dir) { return data_dir / "models" / "ocr" / "tessdata"; }

fs::path system_tessdata_dir() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return fs::path(prefix);
    return "/usr/share/tesseract-ocr/5/tessdata";
}

Result<fs::path> find_language_data(const fs::path& data_dir) {
    auto holds_data = [](const fs::path& folder) {
        std::error_code ec;
        return fs::is_regular_file(folder / data_file, ec) && fs::file_size(folder / data_file, ec) > 0 && !ec;
    };
    if (!data_dir.empty() && holds_data(tessdata_dir(data_dir))) return tessdata_dir(data_dir);
    if (holds_data(system_tessdata_dir())) return system_tessdata_dir();
    return std::unexpected(CoreError(errors::OcrModelMissing{}));
}

std::expected<std::string, int> TesseractVision::read_picture(std::span<const std::uint8_t> picture) const {
    if (picture.empty()) return std::unexpected(-1);
    return recognised([&](const formats::Decoders& readers) {
        return readers.picture_lines(language_data_.c_str(), picture, exif_orientation(picture));
    });
}

std::int32_t TesseractVision::pdf_pages(std::span<const std::uint8_t> pdf) const {
    const auto* readers = formats::decoders();
    return readers ? readers->pdf_page_count(pdf) : -1;
}

std::expected<RenderedPage, int> render_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index) {
    const auto* readers = formats::decoders();
    if (!readers) return std::unexpected(-2);
    return readers->render_pdf_page(pdf, index);
}

std::expected<std::string, int> TesseractVision::read_pdf_page(std::span<const std::uint8_t> pdf,
                                                               std::int64_t index) const {
    return recognised([&](const formats::Decoders& readers) {
        return readers.pdf_page_lines(language_data_.c_str(), pdf, index);
    });
}

std::expected<std::string, OcrFailure> TesseractVision::picture_text(std::span<const std::uint8_t> picture) const {
    auto text = read_picture(picture);
    if (!text && text.error() == -1 && formats::refused_picture_kind(picture, true) != formats::PictureKind::none)
        return std::unexpected(OcrFailure::unreadable_kind);
    return trimmed(std::move(text));
}

std::expected<std::string, OcrFailure> TesseractVision::pdf_text(std::span<const std::uint8_t> pdf,
                                                                 const pdf_text::PageProgress& progress) const {
    const std::int32_t count = pdf_pages(pdf);
    if (count < 0) return std::unexpected(OcrFailure::failed);
    if (count > pdf_text::recognised_page_limit) return std::unexpected(OcrFailure::too_many_pages);
    std::string text;
    for (std::int32_t index = 0; index < count; ++index) {
        if (progress) progress(static_cast<std::uint32_t>(index) + 1, static_cast<std::uint32_t>(count));
        auto page = trimmed(read_pdf_page(pdf, index));
        if (!page) {
            if (page.error() != OcrFailure::no_text) return std::unexpected(page.error());
            continue;
        }
        if (!text.empty()) text += "\n\n";
        text += *page;
    }
    if (text.empty()) return std::unexpected(OcrFailure::no_text);
    return text;
}

Result<std::shared_ptr<Ocr>> system_ocr(const fs::path& data_dir) {
    auto folder = find_language_data(data_dir);
    if (!folder) return std::unexpected(std::move(folder).error());
    return std::make_shared<TesseractVision>(std::move(*folder));
}

pdf_text::PageReader page_reader(fs::path data_dir) {
    auto vision = [data_dir]() -> std::expected<std::shared_ptr<TesseractVision>, pdf_text::PageFailure> {
        auto folder = find_language_data(data_dir);
        if (!folder) return std::unexpected(pdf_text::PageFailure::model_missing);
        return std::make_shared<TesseractVision>(std::move(*folder));
    };
    return {
        [vision](std::span<const std::uint8_t> pdf) -> std::expected<std::int64_t, pdf_text::PageFailure> {
            auto v = vision();
            if (!v) return std::unexpected(v.error());
            return (*v)->pdf_pages(pdf);
        },
        [vision](std::span<const std::uint8_t> pdf, std::uint32_t index) -> std::expected<std::string, pdf_text::PageFailure> {
            auto v = vision();
            if (!v) return std::unexpected(v.error());
            auto text = (*v)->read_pdf_page(pdf, index);
            if (!text) return std::unexpected(pdf_text::PageFailure::failed);
            return std::move(*text);
        },
        [vision](std::span<const std::uint8_t> picture) -> std::expected<std::string, pdf_text::PageFailure> {
            auto v = vision();
            if (!v) return std::unexpected(v.error());
            auto text = (*v)->read_picture(picture);
            if (!text) return std::unexpected(pdf_text::PageFailure::failed);
            return std::move(*text);
        },
    };
}

}  // namespace tolvar::ocr
