// BMPs of 16 or 32 bits a pixel: those laid out by colour masks
// (BI_BITFIELDS and BI_ALPHABITFIELDS), the form graphics programs write by
// default for a picture with an alpha channel, which Leptonica's reader
// refuses as compressed, and the uncompressed ones, by their fixed masks.
// Read here into a 32-bit bitmap, the alpha dropped; every other BMP is left
// to Leptonica.
#include "module.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

namespace tolvar::formats {

namespace {

std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One channel of a pixel as 0-255, whatever the width of its mask.
std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
    const int shift = std::countr_zero(mask);
    const std::uint32_t value = (pixel & mask) >> shift;
    const int bits = std::bit_width(mask >> shift);
    if (bits >= 8) return value >> (bits - 8);
    return value * 255u / ((1u << bits) - 1u);
}

}  // namespace

bool bmp_pixels_after_headers(std::span<const std::uint8_t> b) {
    if (b.size() < 14 + 4 || b[0] != 'B' || b[1] != 'M') return false;
    const std::uint64_t info = le32_at(b, 14);
    std::uint64_t end = 14 + info;
    // After a 40-byte header, BI_BITFIELDS and BI_ALPHABITFIELDS keep their
    // three or four masks outside it, before the pixels.
    if (info == 40 && b.size() >= 34) {
        const std::uint32_t compression = le32_at(b, 30);
        if (compression == 3) end += 12;
        if (compression == 6) end += 16;
    }
    return le32_at(b, 10) >= end;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> bmp_claimed_size(std::span<const std::uint8_t> b) {
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    if (le32_at(b, 14) == 12)
        return std::pair<std::uint32_t, std::uint32_t>(b[18] | b[19] << 8, b[20] | b[21] << 8);
    const auto width = static_cast<std::int32_t>(le32_at(b, 18));
    const auto height = static_cast<std::int32_t>(le32_at(b, 22));
    if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
    return std::pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height)));
}

std::optional<MaskedBmp> masked_bmp(std::span<const std::uint8_t> b) {
    // File header (14), the info header's size, width, height, planes, bits, compression.
    if (b.size() < 14 + 40 + 12 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t info = le32_at(b, 14);
    const std::uint32_t compression = le32_at(b, 30);
    const std::uint32_t bits = static_cast<std::uint32_t>(b[28]) | static_cast<std::uint32_t>(b[29]) << 8;
    if (info < 40 || (compression != 0 && compression != 3 && compression != 6) || (bits != 16 && bits != 32))
        return std::nullopt;
    MaskedBmp out;
    out.width = static_cast<std::int32_t>(le32_at(b, 18));
    out.height = static_cast<std::int32_t>(le32_at(b, 22));
    out.bits = bits;
    out.data = le32_at(b, 10);
    if (compression == 0) {
        // Uncompressed 16 or 32 bits a pixel: the fixed layouts, 5-5-5 and
        // 8-8-8 with a byte left over, whatever the header holds where masks
        // would be. Leptonica reads these only after a 40, 108 or 124-byte
        // header, not after the 52 and 56-byte ones some programs write.
        out.red = bits == 32 ? 0xff0000u : 0x7c00u;
        out.green = bits == 32 ? 0xff00u : 0x03e0u;
        out.blue = bits == 32 ? 0xffu : 0x001fu;
        return out;
    }
    // The masks follow a 40-byte header and sit at the same place inside the longer ones.
    out.red = le32_at(b, 54);
    out.green = le32_at(b, 58);
    out.blue = le32_at(b, 62);
    return out;
}

std::expected<PixPtr, int> read_masked_bmp(std::span<const std::uint8_t> b, const MaskedBmp& h) {
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN || h.red == 0 || h.green == 0 || h.blue == 0)
        return std::unexpected(-1);
    if (h.bits == 16 && ((h.red | h.green | h.blue) >> 16) != 0) return std::unexpected(-1);
    const std::uint64_t width = static_cast<std::uint64_t>(h.width);
    const std::uint64_t height = static_cast<std::uint64_t>(std::abs(h.height));
    const std::uint64_t stride = (width * h.bits + 31) / 32 * 4;
    // A file cut short holds fewer rows than it claims: refused, never read past its end.
    if (h.data > b.size() || stride * height > b.size() - h.data) return std::unexpected(-1);
    PixPtr pix(pixCreate(h.width, static_cast<l_int32>(height), 32));
    if (!pix) return std::unexpected(-1);
    l_uint32* lines = pixGetData(pix.get());
    const l_int32 wpl = pixGetWpl(pix.get());
    const std::size_t step = h.bits / 8;
    for (std::uint64_t row = 0; row < height; ++row) {
        // Bottom-up unless the height is negative.
        const std::uint64_t y = h.height > 0 ? height - 1 - row : row;
        const std::uint8_t* in = b.data() + h.data + row * stride;
        l_uint32* out = lines + y * static_cast<std::uint64_t>(wpl);
        for (std::uint64_t x = 0; x < width; ++x, in += step) {
            const std::uint32_t pixel = h.bits == 32 ? le32_at(std::span(in, 4), 0)
                                                     : static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8;
            composeRGBPixel(static_cast<l_int32>(channel(pixel, h.red)), static_cast<l_int32>(channel(pixel, h.green)),
                            static_cast<l_int32>(channel(pixel, h.blue)), out + x);
        }
    }
    return pix;
}

}  // namespace tolvar::formats
