// The decoders of the file readers' module, whole pixels and not headers
// alone, through the table the module hands the core (its real entry, walk
// first): the conversion of an attached picture, with the attach limit on
// its bytes, the pixel count the core asks first, and the one decode the
// words reader (and the conversion) stands on. A decode that spins on a
// picture, as on a progressive JPEG repeating a scan, is caught by the
// per-input bound of a second of CPU. That bound is for work that grows past a
// picture's pixels: a picture the walk lets through that claims more than
// fuzz_pixels (by the module's own header reader) is left out, as the
// honest conversion of a large one takes seconds by itself (a 1400 x 1400
// WebP written as PNG: about one on this machine under load). One the walk
// refuses always runs the whole path, so a reader that no longer walks
// first is still caught on such a seed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "chat/attachments.h"
#include "formats/decoders.h"
#include "formats/picture_work.h"
#include "module.h"

#include "../cpu_bound.h"

using namespace tolvar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const formats::Decoders* const module = tolvar_formats_decoders();
    constexpr std::int64_t fuzz_pixels = 1'000'000;
    const std::span<const std::uint8_t> picture(data, size);
    if (formats::picture_work(data, size).problem == formats::PictureWorkProblem::none &&
        module->picture_pixels(picture) > fuzz_pixels)
        return 0;
    const fuzz::CpuBound bound(1.0);
    if (auto decoded = formats::decode_picture(picture); decoded && !*decoded) __builtin_trap();
    if (auto converted = module->convert_picture(picture, chat::image_limit))
        if (converted->bytes.size() > chat::image_limit) __builtin_trap();
    return 0;
}
