#include "ocr/exif.h"

#include <cstring>
#include <string_view>

namespace tolvar::ocr {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t read(Bytes b, std::size_t at, int width, bool little) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t byte = b[at + static_cast<std::size_t>(i)];
        v |= little ? byte << (8 * i) : byte << (8 * (width - 1 - i));
    }
    return v;
}

// The Orientation tag (0x0112) of IFD0 in a TIFF-structured block.
int tiff_orientation(Bytes tiff) {
    if (tiff.size() < 8) return 1;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M') little = false;
    else return 1;
    if (read(tiff, 2, 2, little) != 42) return 1;
    const std::size_t ifd = read(tiff, 4, 4, little);
    if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
    const std::size_t count = read(tiff, ifd, 2, little);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (entry > tiff.size() || tiff.size() - entry < 12) return 1;
        if (read(tiff, entry, 2, little) != 0x0112) continue;
        const auto type = read(tiff, entry + 2, 2, little);
        std::uint32_t value;
        if (type == 3) value = read(tiff, entry + 8, 2, little);        // SHORT
        else if (type == 4) value = read(tiff, entry + 8, 4, little);   // LONG
        else return 1;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

int jpeg_orientation(Bytes b) {
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return 1;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) { ++at; continue; }
        if (marker == 0xD9 || marker == 0xDA) return 1;  // end of picture, start of scan
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { at += 2; continue; }
        const std::size_t length = read(b, at + 2, 2, false);
        if (length < 2 || length > b.size() - at - 2) return 1;
        if (marker == 0xE1 && length >= 8 && std::memcmp(b.data() + at + 4, "Exif\0\0", 6) == 0)
            return tiff_orientation(b.subspan(at + 10, length - 8));
        at += 2 + length;
    }
    return 1;
}

int png_orientation(Bytes b) {
    std::size_t at = 8;
    while (at + 12 <= b.size()) {
        const std::size_t length = read(b, at, 4, false);
        if (length > b.size() - at - 12) return 1;
        const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
        if (type == "eXIf") return tiff_orientation(b.subspan(at + 8, length));
        if (type == "IEND") return 1;
        at += 12 + length;
    }
    return 1;
}

}  // namespace

int exif_orientation(Bytes b) {
    if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) return jpeg_orientation(b);
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return png_orientation(b);
    if (b.size() >= 8 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0))
        return tiff_orientation(b);
    return 1;
}

}  // namespace tolvar::ocr
