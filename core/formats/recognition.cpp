#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "module.h"
#include "pix.h"

namespace tolvar::formats {

namespace {

constexpr const char* language = "eng";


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
std::expected<std::vector<TextLine>, int> recognise(const char* language_data, Pix* pix, int resolution) {
    tesseract::TessBaseAPI api;
    if (api.Init(language_data, language, tesseract::OEM_LSTM_ONLY) != 0) return std::unexpected(-2);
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
    return lines;
}

}  // namespace

std::expected<std::vector<TextLine>, int> picture_lines(const char* language_data, std::span<const std::uint8_t> picture,
                                                        int orientation) {
    if (picture.empty()) return std::unexpected(-1);
    PixPtr pix(pixReadMem(picture.data(), picture.size()));
    if (!pix) return std::unexpected(-1);
    // Leptonica's TIFF reader already applies the file's orientation tag.
    l_int32 format = IFF_UNKNOWN;
    findFileFormatBuffer(picture.data(), &format);
    if (!L_FORMAT_IS_TIFF(format)) pix = upright(std::move(pix), orientation);
    if (!pix) return std::unexpected(-2);
    return recognise(language_data, pix.get(), 0);
}

std::expected<std::vector<TextLine>, int> pdf_page_lines(const char* language_data, std::span<const std::uint8_t> pdf,
                                                         std::int64_t index) {
    auto page = render_pdf_page(pdf, index);
    if (!page) return std::unexpected(page.error());
    return recognise(language_data, page->pix.get(), static_cast<int>(std::lround(72.0 * page->size.scale)));
}

}  // namespace tolvar::formats
