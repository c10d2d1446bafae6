// The engine's picture decoder: the picture reader add-on hands each
// picture of a request to the multimodal helper of the llama.cpp source it
// is built from, which decodes it with that source's stb_image, as here
// (three channels, as the helper asks). The stb_image of that very source
// is compiled in: the fuzz tree finds the clone engine/vision/build.sh made.
#include <cstddef>
#include <cstdint>

#define STB_IMAGE_IMPLEMENTATION
#include "stb/stb_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x7fffffff) return 0;
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 3);
    if (pixels && (width <= 0 || height <= 0)) __builtin_trap();
    stbi_image_free(pixels);
    return 0;
}
