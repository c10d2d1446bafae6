// Pictures made byte by byte: a grey PNG of any claimed size, with or
// without its pixels, for the readers that must judge a header alone, and
// a GIF of many frames, each held whole in a few kilobytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvar::testing {

// A grey PNG of side × side; with `pixels` every row is there (all black,
// which deflates to about a thousandth), else the header and 12 bytes.
std::string square_png(std::uint32_t side, bool pixels);

// A GIF of `frames` frames of width × height on a screen of that size,
// frame n all white when n is even and all black when it is odd; every
// pixel is in the file, LZW-coded (a 7000 × 7000 frame is about 40 KB).
std::string frames_gif(std::uint16_t width, std::uint16_t height, std::uint32_t frames);

// The pictures of tools/tiny-model/costly-pictures.mjs, whose decoding asks
// far more work than their bytes (scans-130000.jpg and the rest), written
// into `dir` by node; false when node could not write them.
bool write_costly_pictures(const std::filesystem::path& dir);

}  // namespace tolvar::testing
