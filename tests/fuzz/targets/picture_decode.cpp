// The decoders of the file readers' module, whole pixels and not headers
// alone: the conversion of an attached picture, with the attach limit on its
// bytes, and the one decode the words reader (and the conversion) stands on.
// A decode that spins on a picture, as on a progressive JPEG repeating a
// scan, is caught by the run's per-input time bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "chat/attachments.h"
#include "module.h"

using namespace tolvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> picture(data, size);
    if (auto decoded = formats::decode_picture(picture); decoded && !*decoded) __builtin_trap();
    if (auto converted = formats::convert_picture(picture, chat::image_limit))
        if (converted->bytes.size() > chat::image_limit) __builtin_trap();
    return 0;
}
