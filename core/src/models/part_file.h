// models::part_file: the part file a model download writes into, and the
// check a finished one must pass before it is put in place (exact size first,
// then SHA-256, hex compared ignoring letter case). Shared by the stores that
// fetch single model files outside the catalogue's download manager.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "regular_file.h"

namespace tolvar::models::part_file {

// not_a_file: a FIFO, folder, socket or device sits at the part file's name
// (what it is: PartFile::found), which no retry mends until it is removed.
enum class PartFault : std::uint8_t { disk_full, file_error, not_a_file };
// "disk_full", "file_error" or "not_a_file".
std::string_view reason_text(PartFault fault);

class PartFile {
public:
    // `path` lies inside the data folder `root`; each open takes its folder
    // from root's descriptor refusing a link at any part (file_error), so a
    // folder swapped for a link since the last open is never written through.
    PartFile(std::filesystem::path root, std::filesystem::path path) : root_(std::move(root)), path_(std::move(path)) {}
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Opens (a file opened before is closed first), creating it; a resume
    // continues at its end, a fresh start empties it. Answers the position.
    std::expected<std::uint64_t, PartFault> open(bool resume);
    // The whole piece, in writes the system takes, retried when interrupted.
    std::expected<void, PartFault> write(std::string_view bytes);
    std::uint64_t position() const { return position_; }
    // What sat at the name when open failed with not_a_file.
    NotRegularKind found() const { return found_; }

private:
    std::filesystem::path root_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t position_ = 0;
    NotRegularKind found_ = NotRegularKind::other;
};

enum class PartCheck : std::uint8_t { good, wrong_size, wrong_digest, unreadable };
PartCheck check_part(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// What sits at the name when it is no file (a FIFO, folder, socket or
// device), so a download can stop before it asks for anything.
std::optional<NotRegularKind> not_a_file_at(const std::filesystem::path& path);

// The file's size, or none when it is absent or unreadable.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path);
// Regular and exactly that size.
bool has_size(const std::filesystem::path& path, std::uint64_t size);
// The same for an installed file `rel` under the data folder `data`, reached
// through no link at any folder on the way or at its name, as every file of
// the data folder is read: one behind a link is not installed.
bool has_size_under(const std::filesystem::path& data, const std::filesystem::path& rel, std::uint64_t size);
void remove_quietly(const std::filesystem::path& path);

}  // namespace tolvar::models::part_file
