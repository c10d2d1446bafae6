#include "support/png_maker.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace tolvar::testing {
namespace {

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }

// The LZW codes of `count` pixels of colour `colour` (0 or 1) at code size
// 2, packed least significant bit first: a run of one colour makes the
// dictionary hold runs 2, 3, 4… long, so each code takes one pixel more
// than the last until the table is full and is cleared.
std::string uniform_lzw(std::uint64_t count, unsigned colour) {
    constexpr unsigned clear = 4, end = 5, first_free = 6;
    std::string out;
    std::uint32_t bits = 0;
    unsigned held = 0, width = 3, next = first_free;
    auto put = [&](unsigned code) {
        bits |= code << held;
        held += width;
        while (held >= 8) {
            out += static_cast<char>(bits & 0xff);
            bits >>= 8;
            held -= 8;
        }
    };
    put(clear);
    std::uint64_t longest = 1;  // the longest run the dictionary holds
    while (count > 0) {
        const std::uint64_t run = std::min(longest, count);
        put(run == 1 ? colour : first_free + static_cast<unsigned>(run) - 2);
        count -= run;
        if (count > 0 && next == 4096) {  // the table is full: start it again
            put(clear);
            width = 3;
            next = first_free;
            longest = 1;
            continue;
        }
        // A reader counts an entry for every code, the last one too, so the
        // end code's width follows the same count.
        if (next < 4096) ++next;
        longest = run + 1;
        if (next > (1u << width) && width < 12) ++width;
    }
    put(end);
    if (held > 0) out += static_cast<char>(bits & 0xff);
    return out;
}

}  // namespace

std::string frames_gif(std::uint16_t width, std::uint16_t height, std::uint32_t frames) {
    // A two-colour global table: white, black.
    std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\x80\0\0\xff\xff\xff\0\0\0", 9);
    for (std::uint32_t n = 0; n < frames; ++n) {
        const std::string codes = uniform_lzw(std::uint64_t{width} * height, n % 2);
        gif += "," + le16(0) + le16(0) + le16(width) + le16(height) + std::string("\0\x02", 2);
        for (std::size_t at = 0; at < codes.size(); at += 255) {
            const std::size_t n_bytes = std::min<std::size_t>(255, codes.size() - at);
            gif += static_cast<char>(n_bytes);
            gif.append(codes, at, n_bytes);
        }
        gif += '\0';
    }
    return gif + ";";
}

std::string square_png(std::uint32_t side, bool pixels) {
    std::string png = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", be32(side) + be32(side) + std::string("\x08\0\0\0\0", 5));
    if (pixels) {
        z_stream z{};
        deflateInit(&z, 1);
        const std::string row(side + 1, '\0');
        std::string out(1 << 16, '\0'), data;
        for (std::uint32_t y = 0; y <= side; ++y) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
            z.avail_in = y < side ? static_cast<uInt>(row.size()) : 0;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, y < side ? Z_NO_FLUSH : Z_FINISH);
                data.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        png += png_chunk("IDAT", data);
    } else {
        png += png_chunk("IDAT", std::string(12, '\0'));
    }
    return png + png_chunk("IEND", "");
}

}  // namespace tolvar::testing

namespace tolvar::testing {

bool write_costly_pictures(const std::filesystem::path& dir) {
    const auto script = std::filesystem::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "costly-pictures.mjs";
    const std::string command = "node '" + script.string() + "' '" + dir.string() + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(dir / "scans-130000.jpg");
}

}  // namespace tolvar::testing
