#include "formats/picture_kind.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvar::formats {

namespace {

bool has(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// An ISO media file's "ftyp" box: HEIF holds HEIC and AVIF alike, told
// apart by the major brand or, under the generic "mif1", by the brands it
// lists as compatible.
PictureKind heif_kind(std::span<const std::uint8_t> b) {
    if (!has(b, 4, "ftyp") || b.size() < 12) return PictureKind::none;
    const auto brand = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(b.data() + at), 4); };
    constexpr std::array<std::string_view, 2> avif = {"avif", "avis"};
    constexpr std::array<std::string_view, 10> heic = {"heic", "heix", "hevc", "hevx", "heim",
                                                       "heis", "hevm", "hevs", "mif1", "msf1"};
    const auto in = [](const auto& list, std::string_view v) {
        for (auto x : list)
            if (x == v) return true;
        return false;
    };
    if (in(avif, brand(8))) return PictureKind::avif;
    if (!in(heic, brand(8))) return PictureKind::none;
    const std::size_t end = std::min<std::size_t>(b.size(), be32(b, 0));
    for (std::size_t at = 16; at + 4 <= end; at += 4)
        if (in(avif, brand(at))) return PictureKind::avif;
    return PictureKind::heic;
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

PictureSignature picture_signature(std::span<const std::uint8_t> b) {
    using K = PictureKind;
    if (has(b, 0, "\x89PNG\r\n\x1a\n")) return {K::png};
    if (has(b, 0, "\xFF\xD8\xFF")) return {K::jpeg};
    if (has(b, 0, "GIF87a") || has(b, 0, "GIF89a")) return {K::gif};
    if (has(b, 0, "RIFF") && has(b, 8, "WEBP")) {
        // An extended WebP says in its flags whether it holds frames; one
        // whose flag was cleared still carries its animation chunks.
        bool frames = has(b, 12, "VP8X") && b.size() > 20 && (b[20] & 0x02) != 0;
        if (has(b, 12, "VP8X"))
            for (std::size_t at = 30; !frames && at + 8 <= b.size();) {
                frames = has(b, at, "ANIM") || has(b, at, "ANMF");
                at += 8 + static_cast<std::size_t>(le32(b, at + 4)) + (le32(b, at + 4) & 1);
            }
        return {frames ? K::webp_animated : K::webp};
    }
    if (has(b, 0, std::string_view("II*\0", 4)) || has(b, 0, std::string_view("MM\0*", 4))) return {K::tiff};
    if (has(b, 0, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)) || has(b, 0, "\xFF\x4F\xFF\x51")) return {K::jpeg2000};
    if (has(b, 0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)) || has(b, 0, "\xFF\x0A")) return {K::jpeg_xl};
    if (const auto heif = heif_kind(b); heif != K::none) return {heif};
    // An information header of a size no BMP has (41 bytes, 0, 0xFFFFFFFF)
    // is still a BMP, a broken one, which the decoders refuse as such: every
    // reader names it so. Text never holds such a size: one of its four bytes
    // is a control byte or a byte UTF-8 never uses.
    if (has(b, 0, "BM") && b.size() >= 18) {
        const auto never_text = [](std::uint8_t c) {
            return (c < 0x20 && !is_space(c) && c != 0x0c && c != 0x1b) || c == 0x7f || c == 0xc0 || c == 0xc1 || c >= 0xf5;
        };
        if (never_text(b[14]) || never_text(b[15]) || never_text(b[16]) || never_text(b[17])) return {K::bmp, true};
    }
    if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && is_space(b[2])) return {K::pnm, true};
    if (has(b, 0, std::string_view("\0\0\1\0", 4)) && b.size() >= 6 && (b[4] | b[5]) != 0) return {K::ico, true};
    if (has(b, 0, "8BPS") && b.size() >= 6 && b[4] == 0 && (b[5] == 1 || b[5] == 2)) return {K::psd, true};
    return {};
}

bool readable_picture(PictureKind kind) {
    switch (kind) {
        case PictureKind::png:
        case PictureKind::jpeg:
        case PictureKind::gif:
        case PictureKind::webp:
        case PictureKind::tiff:
        case PictureKind::bmp:
        case PictureKind::pnm:
        case PictureKind::jpeg2000: return true;
        // Leptonica cannot read an animated WebP at all, nor the rest.
        default: return false;
    }
}

PictureKind refused_picture_kind(std::span<const std::uint8_t> head, bool decode_failed) {
    const PictureKind kind = picture_kind(head.first(std::min(head.size(), picture_head_bytes)));
    if (kind != PictureKind::none && !readable_picture(kind)) return kind;
    if (decode_failed && (kind == PictureKind::bmp || kind == PictureKind::tiff)) return kind;
    return PictureKind::none;
}

std::string unreadable_kind_words(PictureKind kind) {
    return "a picture in the " + std::string(picture_kind_name(kind)) + " format, which this computer cannot read; save it as PNG or JPEG";
}

std::string_view picture_kind_name(PictureKind kind) {
    switch (kind) {
        case PictureKind::none: return "";
        case PictureKind::png: return "PNG";
        case PictureKind::jpeg: return "JPEG";
        case PictureKind::gif: return "GIF";
        case PictureKind::webp: return "WebP";
        case PictureKind::webp_animated: return "animated WebP";
        case PictureKind::tiff: return "TIFF";
        case PictureKind::bmp: return "BMP";
        case PictureKind::pnm: return "PNM";
        case PictureKind::jpeg2000: return "JPEG 2000";
        case PictureKind::heic: return "HEIC";
        case PictureKind::avif: return "AVIF";
        case PictureKind::jpeg_xl: return "JPEG XL";
        case PictureKind::ico: return "ICO";
        case PictureKind::psd: return "PSD";
    }
    return "";
}

}  // namespace tolvar::formats
