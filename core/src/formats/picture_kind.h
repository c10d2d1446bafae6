// formats::picture_kind: what kind of picture a file is, judged by its first
// bytes alone, never by its name. The attachment store and the file readers'
// module both ask it, so a picture is taken or refused for what it is, and
// a kind this computer cannot read is named in the refusal.
//
// One rule: a kind is readable only when the picture library reads it with
// a header check that bounds what it decodes; every other kind is named and
// refused before a byte of it reaches a decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvar::formats {

enum class PictureKind : std::uint8_t {
    none,  // no picture signature
    png,
    jpeg,
    gif,
    webp,
    webp_animated,
    tiff,
    bmp,
    pnm,
    jpeg2000,
    heic,
    avif,
    jpeg_xl,
    ico,
    psd,
};

struct PictureSignature {
    PictureKind kind = PictureKind::none;
    // A signature of a few bytes that ordinary text can also begin with
    // (BMP's "BM", PNM's "P6"): it decides only when the name does not.
    bool weak = false;
};

// The first bytes the judge reads; fewer are judged as far as they go.
inline constexpr std::size_t picture_head_bytes = 64;

PictureSignature picture_signature(std::span<const std::uint8_t> head);
inline PictureKind picture_kind(std::span<const std::uint8_t> head) { return picture_signature(head).kind; }

// Whether the picture library reads the kind here (PNG, JPEG, GIF's first
// frame, a still WebP, a TIFF's first page, BMP, PNM and JPEG 2000).
bool readable_picture(PictureKind kind);

// The kind a refusal of the picture whose first bytes are `head` names,
// every reader's one answer: a kind not read here at all, or, once its
// decode failed, one whose reader takes only some of its forms (a
// run-length BMP, a tiled TIFF); none when the kind says nothing of why.
PictureKind refused_picture_kind(std::span<const std::uint8_t> head, bool decode_failed);

// The kind's name as people know it ("HEIC", "animated WebP"); empty for none.
std::string_view picture_kind_name(PictureKind kind);

// What a refused picture of that kind is, as every reader's English says it
// after "the file is" or "picture 2 is": "a picture in the BMP format,
// which this computer cannot read; save it as PNG or JPEG".
std::string unreadable_kind_words(PictureKind kind);

}  // namespace tolvar::formats
