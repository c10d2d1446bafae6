// The engine's picture decoder: the picture reader add-on's own decode of a
// request's picture (engine/vision/picture_decode), the walk it runs first
// and then the stb_image of the llama.cpp source the add-on is built from,
// three channels, as the add-on asks: the decode's own copy of it, compiled
// in picture_decode.cpp. The copy compiled here, as the source's multimodal
// helper compiles it, only reads the claimed size; the fuzz tree finds the
// clone engine/vision/build.sh made. The request's deadline, in wall time,
// never comes here: a loaded machine may reach it by chance, and a decode
// sent down its late path would lead the run from one seed elsewhere. The
// per-input bound of a second of CPU stands in for it, so a picture the walk
// lets through and the decoder spins on is caught.
// That bound is for work that grows past a picture's pixels (scans, a
// stream that inflates): a picture the walk lets through that claims more
// than fuzz_pixels is left out, as the honest decode of a large one takes
// seconds under the sanitizers alone (33 MP: 2 s here, 0.2 s in the
// engine's own build). One the walk refuses always runs the whole path, so
// a decode that no longer walks first is still caught on such a seed.
#include <chrono>
#include <cstddef>
#include <cstdint>

#define STB_IMAGE_IMPLEMENTATION
#include "stb/stb_image.h"

#include "formats/picture_work.h"
#include "picture_decode.h"

#include "../cpu_bound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x7fffffff) return 0;
    constexpr long long fuzz_pixels = 2'000'000;
    int claimed_width = 0, claimed_height = 0, claimed_channels = 0;
    if (tolvar::formats::picture_work(data, size).problem == tolvar::formats::PictureWorkProblem::none &&
        stbi_info_from_memory(data, static_cast<int>(size), &claimed_width, &claimed_height, &claimed_channels) &&
        static_cast<long long>(claimed_width) * claimed_height > fuzz_pixels)
        return 0;
    const tolvar::fuzz::CpuBound bound(1.0);
    const std::int32_t stop = 0;
    auto picture = tolvar::vision::decode_picture(data, size, &stop, std::chrono::steady_clock::time_point::max());
    using Outcome = tolvar::vision::DecodedPicture::Outcome;
    if (picture.outcome == Outcome::decoded && (!picture.rgb || picture.width <= 0 || picture.height <= 0)) __builtin_trap();
    if (picture.outcome != Outcome::decoded && picture.rgb) __builtin_trap();
    if (picture.outcome == Outcome::refused && picture.words.empty()) __builtin_trap();
    tolvar::vision::free_picture(picture);
    return 0;
}
