// PNG pictures made in the test: any size, colour type, depth and interlace
// flag, with filter-0 rows of a fixed pattern (or a chosen filter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "images/mark.h"

namespace tolvar::images::testing {

struct PngShape {
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    std::uint8_t colour = 2;  // 2 RGB, 6 RGBA, 0 grey, 3 palette
    std::uint8_t depth = 8;
    std::uint8_t interlace = 0;
    std::uint8_t filter = 0;  // written before every row
};

inline std::vector<std::uint8_t> zlib_of(const std::vector<std::uint8_t>& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
    out.resize(size);
    return out;
}

inline std::vector<std::uint8_t> be32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

inline std::size_t bytes_per_pixel(const PngShape& s) {
    const std::size_t channels = s.colour == 2 ? 3 : s.colour == 6 ? 4 : s.colour == 4 ? 2 : 1;
    return channels * (s.depth == 16 ? 2 : 1);
}

// The raw scanlines: a filter byte, then bytes (x * 7 + y * 13) & 0xFF.
inline std::vector<std::uint8_t> scanlines_of(const PngShape& s) {
    std::vector<std::uint8_t> raw;
    const std::size_t row = s.width * bytes_per_pixel(s);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        raw.push_back(s.filter);
        for (std::size_t x = 0; x < row; ++x) raw.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF));
    }
    return raw;
}

inline std::vector<mark::Chunk> chunks_of(const PngShape& s, const std::vector<std::uint8_t>& scanlines) {
    std::vector<std::uint8_t> header = be32_bytes(s.width);
    auto h = be32_bytes(s.height);
    header.insert(header.end(), h.begin(), h.end());
    header.insert(header.end(), {s.depth, s.colour, 0, 0, s.interlace});
    std::vector<mark::Chunk> chunks{{"IHDR", header}};
    if (s.colour == 3) chunks.push_back({"PLTE", {0, 0, 0, 255, 255, 255}});
    chunks.push_back({"IDAT", zlib_of(scanlines)});
    chunks.push_back({"IEND", {}});
    return chunks;
}

inline std::vector<std::uint8_t> png_of(const PngShape& s) { return mark::write_png(chunks_of(s, scanlines_of(s))); }

inline std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<std::uint8_t> as_bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

}  // namespace tolvar::images::testing
