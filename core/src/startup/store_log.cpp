#include "startup/store_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"
#include "at_rest/cipher_vfs.h"
#include "regular_file.h"
#include "schema/header.h"

namespace tolvar::startup::store_log {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t header_bytes = 32;
constexpr std::size_t frame_header_bytes = 24;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

fs::path log_of(const fs::path& store) {
    fs::path log = store;
    log += "-wal";
    return log;
}

// Read at every start: anything at the log's name (a FIFO) must not hold
// it, and a link there, or a file past any log's bound, is no log of this
// store (the store's own open refuses either, named).
std::expected<RegularFile, NotRegular> open_log(const fs::path& store) {
    return open_regular_file(log_of(store), schema::wal_limit, LastLink::refuse);
}

// The check reads its own descriptor of the opened log, so the log's copy
// reads from the same file, wherever this one's reads stopped.
std::optional<Damage> check_opened(const RegularFile& log) {
    auto own = RegularFile::checked(::fcntl(log.fd(), F_DUPFD_CLOEXEC, 0));
    if (!own) return std::nullopt;
    RegularFileStream in(std::move(*own));
    unsigned char header[header_bytes];
    if (!in.read(reinterpret_cast<char*>(header), header_bytes)) return std::nullopt;
    const std::uint32_t magic = be32(header);
    const std::uint32_t page = be32(header + 8);
    // A log that is not one (or whose header is torn) has no frames SQLite
    // would read; its page size bounds every read below.
    if ((magic & ~1u) != 0x377f0682u || page < 512 || page > 65536 || (page & (page - 1)) != 0) return std::nullopt;
    const bool big_endian = (magic & 1u) != 0;
    std::uint32_t s1 = 0, s2 = 0;
    at_rest::cipher_vfs::wal_checksum(big_endian, header, 24, s1, s2);
    const bool header_whole = s1 == be32(header + 24) && s2 == be32(header + 28);
    s1 = be32(header + 24);
    s2 = be32(header + 28);

    std::vector<unsigned char> frame(frame_header_bytes + page);
    std::optional<std::uint64_t> failed;
    std::uint64_t index = 0;
    bool follows = false;  // a frame of this log after the one that failed
    while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
        ++index;
        // Frames of an earlier log, left past the end of a log started over,
        // carry other salts: where they begin, this log ends.
        if (be32(frame.data() + 8) != be32(header + 16) || be32(frame.data() + 12) != be32(header + 20)) break;
        if (failed || !header_whole) {
            follows = true;
            break;
        }
        std::uint32_t a = s1, b = s2;
        at_rest::cipher_vfs::wal_checksum(big_endian, frame.data(), 8, a, b);
        at_rest::cipher_vfs::wal_checksum(big_endian, frame.data() + frame_header_bytes, static_cast<int>(page), a, b);
        if (a != be32(frame.data() + 16) || b != be32(frame.data() + 20)) failed = index;
        s1 = a;
        s2 = b;
    }
    if (!follows) return std::nullopt;
    if (!header_whole) failed = 1;
    // The whole frames the file holds, read or not.
    const std::uint64_t frames = in.size() < header_bytes ? index : (in.size() - header_bytes) / frame.size();
    return Damage{*failed, frames};
}

}  // namespace

std::optional<Damage> check(const fs::path& store) {
    auto log = open_log(store);
    if (!log) return std::nullopt;
    return check_opened(*log);
}

std::optional<fs::path> keep_damaged_copy(const fs::path& store) {
    // The file checked is the file copied: the name swapped for a FIFO or a
    // link since the check is never opened again.
    auto log = open_log(store);
    if (!log) return std::nullopt;
    const auto damage = check_opened(*log);
    if (!damage) return std::nullopt;
    const fs::path folder = store.has_parent_path() ? store.parent_path() : fs::path(".");
    int dir;
    do dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    for (int n = 1; dir >= 0 && n < 1000; ++n) {
        fs::path copy = log_of(store);
        copy += n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
        auto copied = copy_opened_file_in(*log, dir, copy.filename().native());
        // Something at the name, a file or not: the next name.
        if (!copied && !copied.error().at_source && copied.error().why.kind == NotRegularKind::other) continue;
        if (!copied) break;
        ::close(dir);
        const std::string text = fmt::format(
            "the store's log failed its check at frame {} of {}, so the commits after it cannot be replayed; "
            "a copy of the log was kept as {} before the store was opened",
            damage->frame, damage->frames, copy.filename().string());
        std::fprintf(stderr, "tolvar start: %s\n", text.c_str());
        app_log::write(app_log::Category::Gate, text);
        return copy;
    }
    if (dir >= 0) ::close(dir);
    const std::string text = fmt::format("the store's log failed its check at frame {} of {}, and no copy of it could be kept",
                                         damage->frame, damage->frames);
    std::fprintf(stderr, "tolvar start: %s\n", text.c_str());
    app_log::write(app_log::Category::Gate, text);
    return std::nullopt;
}

}  // namespace tolvar::startup::store_log
