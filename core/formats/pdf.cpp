/*
 * Reads a PDF held in memory through Poppler, giving its text, its page count or one page as an
 * 8-bit grey bitmap. Each call parses the bytes anew and drops the document when it returns, so
 * calls share nothing here but the silenced error hook. Counting and rendering treat a locked
 * document like a damaged one, while the text reader tells the two apart.
 */
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>


#include <climits>
#include <string>

#include "module.h"
#include "pix.h"

namespace tolvar::formats {

namespace {

std::unique_ptr<poppler::document> load(std::span<const std::uint8_t> pdf) {
    // Poppler writes a line to stderr for each fault it steps over: a page of
    // 200,000 nested brackets gave 1.6 million lines. None is for a person,
    // and their number grows with the file.
    static const bool quiet = [] {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    // Poppler takes the length as an int, so a larger size would not survive the cast below.
    if (pdf.empty() || pdf.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // Poppler reads from these bytes without copying them, so the span has to outlive the
    // document.
    return std::unique_ptr<poppler::document>(
        poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
}

std::unique_ptr<poppler::document> open_unlocked(std::span<const std::uint8_t> pdf) {
    auto doc = load(pdf);
    if (!doc || doc->is_locked()) return nullptr;
    return doc;
}


}  // namespace

// Appends to text. The size is tested before each page, so the last page added can carry it past
// max_text, and the caller has to cut it.
PdfText pdf_text_layer(std::span<const std::uint8_t> pdf, int max_pages, std::size_t max_text, std::string& text) {
    auto doc = load(pdf);
    if (!doc) return PdfText::damaged;
    if (doc->is_locked()) return PdfText::locked;
    if (doc->pages() > max_pages) return PdfText::too_many_pages;
    for (int i = 0; i < doc->pages() && text.size() <= max_text; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text().to_utf8();
        if (!text.empty()) text += "\n\n";
        text.append(utf8.begin(), utf8.end());
    }
    return PdfText::read;
}

std::int32_t pdf_page_count(std::span<const std::uint8_t> pdf) {
    auto doc = open_unlocked(pdf);
    if (!doc) return -1;
    return std::max(0, doc->pages());
}

// Errors: -1 for a bad index, document or page, -2 for a failed render, -3 when the bitmap cannot
// be made.
std::expected<RenderedPage, int> render_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index) {
    if (index < 0 || index > INT_MAX) return std::unexpected(-1);
    auto doc = open_unlocked(pdf);
    if (!doc) return std::unexpected(-1);
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(index)));
    if (!page) return std::unexpected(-1);
    const poppler::rectf box = page->page_rect(poppler::media_box);
    // Written as a negated test so that a NaN size is refused too.
    if (!(box.width() > 0) || !(box.height() > 0)) return std::unexpected(-1);
    const RenderSize size = render_size(box.width(), box.height());
    PixPtr pix(pixCreate(size.width, size.height, 8));
    if (!pix) return std::unexpected(-3);
    pixSetAll(pix.get());  // white paper under pages that paint no background

    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_paper_color(0xffffffff);
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    // At 72 dpi one point is one pixel, so a scale of 2 renders at 144 dpi.
    const double dpi = 72.0 * size.scale;
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid()) return std::unexpected(-2);
    // The renderer's size may differ from the bitmap's; the smaller of each keeps the copy inside
    // both.
    const int rows = std::min(image.height(), size.height);
    const int cols = std::min(image.width(), size.width);
    const char* src = image.const_data();
    l_uint32* dst = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < rows; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(src + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
        l_uint32* line = dst + static_cast<std::ptrdiff_t>(y) * wpl;
        // Leptonica orders bytes within 32-bit words, so on a little-endian machine a plain row
        // copy would scramble each group of four pixels.
        for (int x = 0; x < cols; ++x) SET_DATA_BYTE(line, x, row[x]);
    }
    return RenderedPage{std::shared_ptr<Pix>(pix.release(), PixDeleter{}), size};
}

}  // namespace tolvar::formats
