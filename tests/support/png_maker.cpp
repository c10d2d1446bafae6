#include "support/png_maker.h"

#include <zlib.h>

namespace tolvar::testing {
namespace {

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

}  // namespace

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
