#include "module.h"
#include "pix.h"

namespace tolvar::formats {

namespace {

struct Written {
    l_uint8* data = nullptr;
    std::size_t size = 0;
    ~Written() { lept_free(data); }
};

}  // namespace

std::expected<ConvertedPicture, int> convert_picture(std::span<const std::uint8_t> picture, std::size_t max_bytes) {
    auto decoded = decode_picture(picture);
    if (!decoded) return std::unexpected(decoded.error());
    PixPtr pix = std::move(*decoded);
    {
        Written png;
        if (pixWriteMemPng(&png.data, &png.size, pix.get(), 0.0F) != 0) return std::unexpected(-1);
        if (png.size <= max_bytes) return ConvertedPicture{{png.data, png.data + png.size}, false};
    }
    // A photo kept losslessly can be many times its first file's size; JPEG
    // takes only 8-bit grey or 32-bit colour without a colour map.
    if (pixGetColormap(pix.get()) || (pixGetDepth(pix.get()) != 8 && pixGetDepth(pix.get()) != 32)) {
        PixPtr full(pixConvertTo32(pix.get()));
        if (!full) return std::unexpected(-1);
        pix = std::move(full);
    }
    Written jpeg;
    if (pixWriteMemJpeg(&jpeg.data, &jpeg.size, pix.get(), 90, 0) != 0) return std::unexpected(-1);
    if (jpeg.size > max_bytes) return std::unexpected(-5);
    return ConvertedPicture{{jpeg.data, jpeg.data + jpeg.size}, true};
}

}  // namespace tolvar::formats
