// The header readers every attached, synced or made picture meets before a
// pixel is decoded: the claimed pixels of a PNG, JPEG, GIF, BMP, TIFF or
// WebP and the size a model's reader decodes it at, the EXIF orientation,
// and the chunks and provenance mark of a PNG.
#include <cstddef>
#include <cstdint>
#include <span>

#include "images/mark.h"
#include "module.h"
#include "ocr/exif.h"

using namespace tolvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> picture(data, size);
    const std::int64_t pixels = formats::picture_pixels(picture);
    if (pixels < -1) __builtin_trap();  // -1 is the only refusal
    // A size read is one whose pixels the header claims.
    std::uint32_t width = 0, height = 0;
    if (formats::picture_size(picture, width, height) &&
        (width == 0 || height == 0 || static_cast<std::int64_t>(std::uint64_t{width} * height) != pixels))
        __builtin_trap();
    const int orientation = ocr::exif_orientation(picture);
    if (orientation < 1 || orientation > 8) __builtin_trap();
    (void)images::mark::dimensions(picture);
    (void)images::mark::read_mark(picture);
    return 0;
}
