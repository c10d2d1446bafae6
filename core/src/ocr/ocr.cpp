#include "ocr/ocr.h"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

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

constexpr const char* language = "eng";
constexpr const char* data_file = "eng.traineddata";

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The stored picture turned the way its orientation says it is seen.
PixPtr upright(PixPtr pix, int orientation) {
    const int quads = orientation == 3 || orientation == 4 ? 2
                      : orientation == 5 || orientation == 6 ? 1
                      : orientation == 7 || orientation == 8 ? 3
                                                             : 0;
    const bool mirrored = orientation == 2 || orientation == 4 || orientation == 5 || orientation == 7;
    if (quads != 0) {
        PixPtr turned(pixRotateOrth(pix.get(), quads));
        if (!turned) return nullptr;
        pix = std::move(turned);
    }
    if (mirrored) {
        PixPtr flipped(pixFlipLR(nullptr, pix.get()));
        if (!flipped) return nullptr;
        pix = std::move(flipped);
    }
    return pix;
}

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Recognition of one upright bitmap: -2 when the engine cannot start or fails.
std::expected<std::string, int> recognise_text(const fs::path& language_data, Pix* pix, int resolution) {
    tesseract::TessBaseAPI api;
    if (api.Init(language_data.c_str(), language, tesseract::OEM_LSTM_ONLY) != 0) return std::unexpected(-2);
    api.SetVariable("debug_file", "/dev/null");
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(pix);
    if (resolution > 0) api.SetSourceResolution(resolution);
    if (api.Recognize(nullptr) != 0) return std::unexpected(-2);
    std::vector<TextLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
        do {
            std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!raw) continue;
            std::string_view text(raw.get());
            while (!text.empty() && is_space_byte(text.front())) text.remove_prefix(1);
            while (!text.empty() && is_space_byte(text.back())) text.remove_suffix(1);
            if (text.empty()) continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
            lines.push_back({std::string(text), top, bottom});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.End();
    return join_lines(std::move(lines));
}

std::unique_ptr<poppler::document> open_pdf(std::span<const std::uint8_t> pdf) {
    if (pdf.empty() || pdf.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
    if (!doc || doc->is_locked()) return nullptr;
    return doc;
}

std::expected<std::string, OcrFailure> trimmed(std::expected<std::string, int> text) {
    if (!text) return std::unexpected(OcrFailure::failed);
    const std::string valid = utf8::is_valid(*text) ? std::move(*text) : utf8::lossy(*text);
    const auto kept = utf8::trim(valid);
    if (kept.empty()) return std::unexpected(OcrFailure::no_text);
    return std::string(kept);
}

}  // namespace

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

RenderSize render_size(double width, double height) {
    const double scale = std::min(4000.0 / std::max(width, height), 300.0 / 72.0);
    return {static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::ceil(height * scale)), scale};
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
    PixPtr pix(pixReadMem(picture.data(), picture.size()));
    if (!pix) return std::unexpected(-1);
    // Leptonica's TIFF reader already applies the file's orientation tag.
    l_int32 format = IFF_UNKNOWN;
    findFileFormatBuffer(picture.data(), &format);
    const bool turned_by_reader = L_FORMAT_IS_TIFF(format);
    if (!turned_by_reader) pix = upright(std::move(pix), exif_orientation(picture));
    if (!pix) return std::unexpected(-2);
    return recognise_text(language_data_, pix.get(), 0);
}

std::int32_t TesseractVision::pdf_pages(std::span<const std::uint8_t> pdf) const {
    auto doc = open_pdf(pdf);
    if (!doc) return -1;
    return std::max(0, doc->pages());
}

std::expected<RenderedPage, int> render_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index) {
    if (index < 0 || index > INT_MAX) return std::unexpected(-1);
    auto doc = open_pdf(pdf);
    if (!doc) return std::unexpected(-1);
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(index)));
    if (!page) return std::unexpected(-1);
    const poppler::rectf box = page->page_rect(poppler::media_box);
    if (!(box.width() > 0) || !(box.height() > 0)) return std::unexpected(-1);
    const RenderSize size = render_size(box.width(), box.height());
    PixPtr pix(pixCreate(size.width, size.height, 8));
    if (!pix) return std::unexpected(-3);
    pixSetAll(pix.get());  // white paper under pages that paint no background

    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_paper_color(0xffffffff);
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    const double dpi = 72.0 * size.scale;
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid()) return std::unexpected(-2);
    const int rows = std::min(image.height(), size.height);
    const int cols = std::min(image.width(), size.width);
    const char* src = image.const_data();
    l_uint32* dst = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < rows; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(src + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
        l_uint32* line = dst + static_cast<std::ptrdiff_t>(y) * wpl;
        for (int x = 0; x < cols; ++x) SET_DATA_BYTE(line, x, row[x]);
    }
    return RenderedPage{std::shared_ptr<Pix>(pix.release(), PixDeleter{}), size};
}

std::expected<std::string, int> TesseractVision::read_pdf_page(std::span<const std::uint8_t> pdf,
                                                               std::int64_t index) const {
    auto page = render_pdf_page(pdf, index);
    if (!page) return std::unexpected(page.error());
    return recognise_text(language_data_, page->pix.get(), static_cast<int>(std::lround(72.0 * page->size.scale)));
}

std::expected<std::string, OcrFailure> TesseractVision::picture_text(std::span<const std::uint8_t> picture) const {
    return trimmed(read_picture(picture));
}

std::expected<std::string, OcrFailure> TesseractVision::pdf_text(std::span<const std::uint8_t> pdf,
                                                                 const pdf_text::PageProgress& progress) const {
    const std::int32_t count = pdf_pages(pdf);
    if (count < 0) return std::unexpected(OcrFailure::failed);
    std::string text;
    for (std::int32_t index = 0; index < count; ++index) {
        if (progress) progress(static_cast<std::uint32_t>(index) + 1, static_cast<std::uint32_t>(count));
        auto page = trimmed(read_pdf_page(pdf, index));
        if (!page) {
            if (page.error() == OcrFailure::failed) return std::unexpected(OcrFailure::failed);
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
    };
}

}  // namespace tolvar::ocr
