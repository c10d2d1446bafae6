/*
 * Finds a plain store's schema version from raw bytes. read_plain_version first loads the log
 * beside the file, if there is one, and lets wal_page1_version walk its frames; without an answer
 * there it reads the main file's header. The log has to win, because a committed version can sit
 * there alone until a checkpoint copies it over. A log that cannot be read is an error, while one
 * that does not parse is passed over.
 */
#include "schema/header.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "at_rest/cipher_vfs.h"
#include "db/sqlite.h"
#include "regular_file.h"

namespace tolvar::schema {

namespace {

constexpr std::size_t wal_header_size = 32;
constexpr std::size_t frame_header_size = 24;
// The offset within page 1, so it serves both for the main file and for a copy of that page in the
// log.
constexpr std::size_t version_offset = 60;

// Going through unsigned char keeps a byte of 0x80 or more from being sign-extended. Nothing
// checks the bounds: the caller must know that at + 4 bytes are there.
std::uint32_t be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

struct Checksum {
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    bool operator==(const Checksum&) const = default;
};

// The log's running checksum over 8-byte steps; the magic's lowest bit says
// whether its words are read big-endian.
Checksum add(Checksum c, std::string_view data, bool big_endian) {
    at_rest::cipher_vfs::wal_checksum(big_endian, reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size() / 8 * 8), c.s0, c.s1);
    return c;
}

std::string io_text(const std::filesystem::path& path, int error) {
    return path.string() + ": " + std::generic_category().message(error);
}

std::expected<std::string, std::string> read_log(const std::filesystem::path& path) {
    // Never waited on: a FIFO swapped in at the log's name since it was looked
    // at is refused; nor read through a link, which leads to no log of this store.
    auto file = open_regular_file(path, wal_limit, LastLink::refuse);
    if (!file) {
        if (file.error().kind == NotRegularKind::too_large)
            return std::unexpected(fmt::format("{} is a log larger than the {} bytes a store's log can hold",
                                               path.string(), wal_limit));
        // The system's error comes first when there is one; with os_error 0 the refusal is about
        // what stands at the name, which describe() words.
        if (file.error().os_error != 0) return std::unexpected(io_text(path, file.error().os_error));
        return std::unexpected(path.string() + " is " + describe(file.error()));
    }
    auto read = read_opened_file(*file, wal_limit);
    if (!read && read.error().kind == NotRegularKind::too_large)
        return std::unexpected(fmt::format("{} grew past the {} bytes a store's log can hold while it was read",
                                           path.string(), wal_limit));
    // EIO stands in when no error number came back, since the text for 0 would read like success.
    if (!read) return std::unexpected(io_text(path, read.error().os_error ? read.error().os_error : EIO));
    return std::string(read->bytes.begin(), read->bytes.end());
}

}  // namespace

std::optional<std::int32_t> wal_page1_version(std::string_view wal) {
    if (wal.size() < wal_header_size) return std::nullopt;
    std::uint32_t magic = be32(wal, 0);
    if (magic != 0x377f0682 && magic != 0x377f0683) return std::nullopt;
    bool big_endian = (magic & 1) != 0;
    if (be32(wal, 4) != 3007000) return std::nullopt;
    std::uint32_t page_size = be32(wal, 8);
    // The mask test passes powers of two only: 4096 & 4095 is 0, while 5000 & 4999 is not.
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return std::nullopt;

    // Covers the header's first 24 bytes; the sum is stored in the last 8. running is not reset
    // afterwards, as each frame's checksum continues from the one before.
    Checksum running = add({}, wal.substr(0, 24), big_endian);
    if (running != Checksum{be32(wal, 24), be32(wal, 28)}) return std::nullopt;
    std::uint32_t salt1 = be32(wal, 16);
    std::uint32_t salt2 = be32(wal, 20);

    // held is the latest page 1 met in a valid frame, committed the latest one a commit has
    // sealed. Both are views into wal.
    std::optional<std::string_view> held;
    std::optional<std::string_view> committed;
    // A frame cut off at the end is left out. With 4096-byte pages, frames start at 32, 4152 and
    // 8272, so a log of 8000 bytes yields only the first.
    for (std::size_t at = wal_header_size; at + frame_header_size + page_size <= wal.size();
         at += frame_header_size + page_size) {
        std::uint32_t page = be32(wal, at);
        std::uint32_t db_size = be32(wal, at + 4);
        if (page == 0) break;
        // SQLite changes the salts when it restarts a log from the top, so a mismatch marks
        // leftovers of an earlier round.
        if (be32(wal, at + 8) != salt1 || be32(wal, at + 12) != salt2) break;
        std::string_view data = wal.substr(at + frame_header_size, page_size);
        running = add(running, wal.substr(at, 8), big_endian);
        running = add(running, data, big_endian);
        if (running != Checksum{be32(wal, at + 16), be32(wal, at + 20)}) break;
        if (page == 1) held = data;
        // A non-zero db_size marks a transaction's last frame. If page 1 arrives with 0 and page 5
        // follows with 9, page 1 counts from the second frame on; without that frame it stays
        // merely held.
        if (db_size != 0 && held) committed = held;
    }
    if (!committed || committed->size() < version_offset + 4) return std::nullopt;
    // The field is signed: 0xFFFFFFFF becomes -1, which open_with_key refuses as invalid.
    return static_cast<std::int32_t>(be32(*committed, version_offset));
}

std::expected<std::int64_t, std::string> read_plain_version(const std::filesystem::path& path) {
    std::error_code ec;
    // exists() answers false for a missing file and for a failed look alike; only ec tells them
    // apart.
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::unexpected(io_text(path, ec.value()));
        return 0;
    }
    std::filesystem::path wal_path = path;
    wal_path += "-wal";
    // Looks at the name itself, so even a dangling link counts as present and is refused by
    // read_log instead of passing for no log.
    if (std::filesystem::exists(std::filesystem::symlink_status(wal_path, ec))) {
        auto wal = read_log(wal_path);
        if (!wal) return std::unexpected(wal.error());
        if (auto version = wal_page1_version(*wal)) return *version;
    }

    auto head = db::read_file_head(path.string(), version_offset + 4);
    if (!head) return std::unexpected(path.string() + ": " + head.error().message);
    if (head->empty()) return 0;
    // Zero bytes is a new store, but 1 to 63 bytes cannot hold the field and is an error.
    if (head->size() != version_offset + 4)
        return std::unexpected(path.string() + ": the file is shorter than a database header");
    return static_cast<std::int32_t>(be32(*head, version_offset));
}

}  // namespace tolvar::schema
