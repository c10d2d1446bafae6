#include "docx/zip_entry.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tolvar::docx {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
// The end record plus the longest comment it can carry.
constexpr std::size_t end_search = end_size + 65'535;
constexpr std::uint32_t zip64_marker = 0xFFFFFFFF;

// Little-endian fields; the caller has checked that they lie in the input.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Whether [at, at + size) lies in an input of `length` bytes, without overflow.
bool inside(std::uint64_t at, std::uint64_t size, std::size_t length) { return at <= length && size <= length - at; }

std::expected<std::string, DocxError> inflate_raw(std::span<const std::uint8_t> packed, std::uint64_t declared,
                                                  std::uint64_t limit) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(DocxError::damaged);
    // The declared size is a hint for the first allocation only, and no
    // larger than deflate's own bound (about 1,032 bytes out per byte in):
    // the buffer grows as output arrives and never past one byte over the
    // limit, which is how a bomb that understates its size is caught.
    const std::uint64_t bound = static_cast<std::uint64_t>(packed.size()) * 1032 + 4096;
    std::string out(static_cast<std::size_t>(std::min({std::max<std::uint64_t>(declared, 4096), bound, limit + 1})), '\0');
    std::size_t produced = 0;
    // zlib counts in 32 bits; the input is fed in pieces it can count.
    std::size_t fed = 0;
    int ret = Z_OK;
    while (true) {
        if (z.avail_in == 0 && fed < packed.size()) {
            const std::size_t piece = std::min<std::size_t>(packed.size() - fed, 1u << 30);
            z.next_in = const_cast<Bytef*>(packed.data() + fed);
            z.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        if (produced == out.size()) {
            if (out.size() > limit) break;
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * std::uint64_t{2}, limit + 1)));
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
        const uInt room = z.avail_out;
        ret = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (ret == Z_STREAM_END) break;
        // A buffer error with room to write means the input ran out first.
        if (ret != Z_OK) break;
    }
    inflateEnd(&z);
    if (produced > limit) return std::unexpected(DocxError::too_large);
    if (ret != Z_STREAM_END) return std::unexpected(DocxError::damaged);
    out.resize(produced);
    return out;
}

}  // namespace

std::expected<std::string, DocxError> read_entry(std::span<const std::uint8_t> archive, std::string_view name,
                                                 std::uint64_t limit) {
    const std::size_t length = archive.size();
    if (length < end_size) return std::unexpected(DocxError::damaged);

    // The end record nearest the end; a later check that fails does not send
    // the search further back, so a comment cannot smuggle in a second one.
    std::size_t end = 0;
    bool found = false;
    const std::size_t lowest = length > end_search ? length - end_search : 0;
    for (std::size_t at = length - end_size + 1; at-- > lowest;) {
        if (u32(archive, at) == end_signature) {
            end = at;
            found = true;
            break;
        }
    }
    if (!found) return std::unexpected(DocxError::damaged);
    const std::uint16_t entries = u16(archive, end + 10);
    const std::uint64_t directory_size = u32(archive, end + 12);
    const std::uint64_t directory_at = u32(archive, end + 16);
    // Data before the archive, or a ZIP64 one, moves the directory away from here.
    if (directory_at + directory_size != end) return std::unexpected(DocxError::damaged);
    if (entries == 0) return std::unexpected(DocxError::no_body);

    std::uint64_t at = directory_at;
    for (std::uint16_t i = 0; i < entries; ++i) {
        if (!inside(at, central_size, length) || u32(archive, at) != central_signature)
            return std::unexpected(DocxError::damaged);
        const std::uint16_t flags = u16(archive, at + 8);
        const std::uint16_t method = u16(archive, at + 10);
        const std::uint32_t crc = u32(archive, at + 16);
        const std::uint32_t packed_size = u32(archive, at + 20);
        const std::uint32_t size = u32(archive, at + 24);
        const std::uint16_t name_length = u16(archive, at + 28);
        const std::uint16_t extra_length = u16(archive, at + 30);
        const std::uint16_t comment_length = u16(archive, at + 32);
        const std::uint64_t local_at = u32(archive, at + 42);
        if (!inside(at + central_size, name_length, length)) return std::unexpected(DocxError::damaged);
        const std::string_view entry_name(reinterpret_cast<const char*>(archive.data() + at + central_size), name_length);
        at += central_size + name_length + extra_length + comment_length;
        if (entry_name != name) continue;

        if ((flags & 1) != 0 || packed_size == zip64_marker || size == zip64_marker)
            return std::unexpected(DocxError::damaged);
        if (!inside(local_at, local_size, length) || u32(archive, local_at) != local_signature)
            return std::unexpected(DocxError::damaged);
        const std::uint64_t data_at = local_at + local_size + u16(archive, local_at + 26) + u16(archive, local_at + 28);
        if (!inside(data_at, packed_size, length)) return std::unexpected(DocxError::damaged);
        if (size > limit) return std::unexpected(DocxError::too_large);
        const auto packed = archive.subspan(static_cast<std::size_t>(data_at), packed_size);

        std::string out;
        if (method == 0) {
            out.assign(reinterpret_cast<const char*>(packed.data()), packed.size());
        } else if (method == 8) {
            auto inflated = inflate_raw(packed, size, limit);
            if (!inflated) return std::unexpected(inflated.error());
            out = std::move(*inflated);
        } else {
            return std::unexpected(DocxError::damaged);
        }
        if (out.size() != size) return std::unexpected(DocxError::damaged);
        const auto actual = ::crc32_z(0L, reinterpret_cast<const Bytef*>(out.data()), out.size());
        if (actual != crc) return std::unexpected(DocxError::damaged);
        return out;
    }
    return std::unexpected(DocxError::no_body);
}

}  // namespace tolvar::docx
