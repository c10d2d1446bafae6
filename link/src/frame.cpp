#include "frame.h"

namespace tolvar::link::frame {

Io<std::string> encode(std::string_view body) {
    if (body.size() > max_body) return std::unexpected(IoError{IoKind::invalid_data, "oversize"});
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(body.size() + 4);
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(body);
    return out;
}

Io<std::size_t> write_body(SendStream& stream, std::string_view body) {
    auto bytes = encode(body);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto w = stream.write(*bytes); !w) return std::unexpected(w.error());
    return bytes->size();
}

Io<std::optional<std::string>> read_raw(RecvStream& stream, Deadline deadline) {
    char length[4];
    auto first = stream.read(std::span<char>(length, 1), deadline);
    if (!first) return std::unexpected(first.error());
    if (*first == 0) return std::optional<std::string>{};
    if (!read_exact(stream, std::span<char>(length + 1, 3), deadline))
        return std::unexpected(IoError{IoKind::unexpected_eof, "truncated length"});
    const std::uint32_t n = (std::uint32_t(std::uint8_t(length[0])) << 24) |
                            (std::uint32_t(std::uint8_t(length[1])) << 16) |
                            (std::uint32_t(std::uint8_t(length[2])) << 8) | std::uint32_t(std::uint8_t(length[3]));
    if (n > max_body) return std::unexpected(IoError{IoKind::invalid_data, "oversize"});
    std::string out(n + 4, '\0');
    std::copy_n(length, 4, out.begin());
    if (n > 0 && !read_exact(stream, std::span<char>(out.data() + 4, n), deadline))
        return std::unexpected(IoError{IoKind::unexpected_eof, "truncated body"});
    return std::optional<std::string>(std::move(out));
}

}  // namespace tolvar::link::frame
