#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "formats/picture_kind.h"
#include "formats/picture_work.h"
#include "module.h"
#include "pix.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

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

PictureKind head_kind(std::span<const std::uint8_t> picture) {
    return picture_kind(picture.first(std::min(picture.size(), picture_head_bytes)));
}

std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8; }

// A GIF's first image: the logical screen's size and the image's own, and
// where its bytes end, walked by the block lengths only. Leptonica's GIF
// reader decodes every frame into memory before it keeps the first (300
// frames of 7000 x 7000 are 15 GB), so it is given the first alone.
struct GifFirstFrame {
    std::uint64_t screen = 0;
    std::uint64_t frame = 0;
    std::size_t end = 0;  // one past the image's last block
};

std::optional<GifFirstFrame> gif_first_frame(std::span<const std::uint8_t> b) {
    if (b.size() < 13) return std::nullopt;
    GifFirstFrame out{std::uint64_t{le16(&b[6])} * le16(&b[8])};
    std::size_t at = 13;
    auto skip_table = [&](std::uint8_t flags) {
        if (flags & 0x80) at += 3u * (std::size_t{1} << ((flags & 0x07) + 1));
    };
    auto skip_blocks = [&] {
        while (at < b.size() && b[at] != 0) at += std::size_t{b[at]} + 1;
        ++at;
    };
    skip_table(b[10]);
    while (at < b.size()) {
        const std::uint8_t kind = b[at++];
        if (kind == 0x21) {  // extension: its label, then sub-blocks
            ++at;
            skip_blocks();
        } else if (kind == 0x2C) {  // image descriptor
            if (at + 9 > b.size()) return std::nullopt;
            out.frame = std::uint64_t{le16(&b[at + 4])} * le16(&b[at + 6]);
            const std::uint8_t flags = b[at + 8];
            at += 9;
            skip_table(flags);
            ++at;  // the LZW code size
            skip_blocks();
            // A file cut inside its first image still claims its size; what
            // is there is left to the decoder.
            out.end = std::min(at, b.size());
            return out;
        } else {
            return std::nullopt;  // the trailer, or no block at all, before an image
        }
    }
    return std::nullopt;
}

// The width and height the header of a picture of `kind` (one read here,
// not a GIF) claims, read without decoding a pixel; nothing when it cannot
// be read. The one reader of sizes: the pixel count and a model's size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> claimed_size(std::span<const std::uint8_t> picture, PictureKind kind) {
    if (kind == PictureKind::bmp) {
        if (const auto size = bmp_claimed_size(picture)) return std::pair<std::uint64_t, std::uint64_t>(size->first, size->second);
        return std::nullopt;
    }
    l_int32 format = IFF_UNKNOWN, width = 0, height = 0, bits = 0, samples = 0, mapped = 0;
    if (pixReadHeaderMem(picture.data(), picture.size(), &format, &width, &height, &bits, &samples, &mapped) != 0)
        return std::nullopt;
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(width, height);
}

// The pixels the picture's header claims, read without decoding a pixel;
// nothing when the header cannot be read or the kind is not one read here.
// A GIF counts its screen and its first image, the only one ever decoded.
std::optional<std::uint64_t> claimed_pixels(std::span<const std::uint8_t> picture) {
    const PictureKind kind = head_kind(picture);
    if (!readable_picture(kind)) return std::nullopt;
    if (kind == PictureKind::gif) {
        const auto first = gif_first_frame(picture);
        if (!first) return std::nullopt;
        return std::max(first->screen, first->frame);
    }
    const auto size = claimed_size(picture, kind);
    if (!size) return std::nullopt;
    return size->first * size->second;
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

std::int64_t picture_pixels(std::span<const std::uint8_t> picture) {
    if (picture.size() < 12) return -1;  // findFileFormatBuffer reads 12 bytes
    const auto pixels = claimed_pixels(picture);
    if (!pixels) return -1;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*pixels, std::numeric_limits<std::int64_t>::max()));
}

bool picture_size(std::span<const std::uint8_t> picture, std::uint32_t& width, std::uint32_t& height) {
    if (picture.size() < 12) return false;  // findFileFormatBuffer reads 12 bytes
    const PictureKind kind = head_kind(picture);
    if (!readable_picture(kind)) return false;
    std::uint64_t w = 0, h = 0;
    if (kind == PictureKind::gif) {
        const auto first = gif_first_frame(picture);
        if (!first || first->frame > first->screen) return false;
        w = le16(&picture[6]);
        h = le16(&picture[8]);
    } else if (const auto size = claimed_size(picture, kind)) {
        std::tie(w, h) = *size;
    } else {
        return false;
    }
    if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) return false;
    width = static_cast<std::uint32_t>(w);
    height = static_cast<std::uint32_t>(h);
    return true;
}

std::expected<PixPtr, int> decode_picture(std::span<const std::uint8_t> picture) {
    if (picture.size() < 12) return std::unexpected(-1);  // findFileFormatBuffer reads 12 bytes
    // Walked before its header is read: a form no reader here decodes has none they read.
    if (picture_work(picture.data(), picture.size()).problem != PictureWorkProblem::none) return std::unexpected(-6);
    const auto pixels = claimed_pixels(picture);
    if (!pixels) return std::unexpected(-1);
    if (*pixels > picture_pixel_budget) return std::unexpected(-4);
    if (head_kind(picture) == PictureKind::gif) {
        // The header, its colour table and the blocks up to the first
        // image's end, then the trailer: one frame's pixels at most.
        std::vector<std::uint8_t> first(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(gif_first_frame(picture)->end));
        first.push_back(0x3B);
        PixPtr pix(pixReadMemGif(first.data(), first.size()));
        if (!pix) return std::unexpected(-1);
        return pix;
    }
    if (head_kind(picture) == PictureKind::bmp) {
        // Neither reader may take header bytes, or masks that are not there, as pixels.
        if (!bmp_pixels_after_headers(picture)) return std::unexpected(-1);
        if (const auto masked = masked_bmp(picture)) return read_masked_bmp(picture, *masked);
    }
    PixPtr pix(pixReadMem(picture.data(), picture.size()));
    if (!pix) return std::unexpected(-1);
    return pix;
}

std::expected<std::vector<TextLine>, int> picture_lines(const char* language_data, std::span<const std::uint8_t> picture,
                                                        int orientation) {
    auto pix = decode_picture(picture);
    if (!pix) return std::unexpected(pix.error());
    // Leptonica's TIFF reader already applies the file's orientation tag.
    PixPtr upright_pix = head_kind(picture) == PictureKind::tiff
                             ? std::move(*pix)
                             : upright(std::move(*pix), orientation);
    if (!upright_pix) return std::unexpected(-2);
    return recognise(language_data, upright_pix.get(), 0);
}

std::expected<std::vector<TextLine>, int> pdf_page_lines(const char* language_data, std::span<const std::uint8_t> pdf,
                                                         std::int64_t index) {
    auto page = render_pdf_page(pdf, index);
    if (!page) return std::unexpected(page.error());
    return recognise(language_data, page->pix.get(), static_cast<int>(std::lround(72.0 * page->size.scale)));
}

}  // namespace tolvar::formats
