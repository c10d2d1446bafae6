#include "models/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "ascii.h"
#include "inference/verification.h"
#include "own_folder.h"
#include "regular_file.h"

namespace tolvar::models::part_file {

namespace fs = std::filesystem;

std::string_view reason_text(PartFault fault) {
    switch (fault) {
        case PartFault::disk_full: return "disk_full";
        case PartFault::not_a_file: return "not_a_file";
        case PartFault::file_error: break;
    }
    return "file_error";
}

namespace {
PartFault fault_of(int error) { return error == ENOSPC || error == EDQUOT ? PartFault::disk_full : PartFault::file_error; }
}  // namespace

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, PartFault> PartFile::open(bool resume) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    auto folder = own_folder::open_path(root_, path_.parent_path().lexically_relative(root_));
    if (!folder) return std::unexpected(PartFault::file_error);
    // Never waits on a FIFO or device planted at the part file's name.
    auto opened = open_regular_file_to_write_in(folder->fd(), path_.filename().string());
    if (!opened && is_not_a_file(opened.error().kind)) {
        found_ = opened.error().kind;
        return std::unexpected(PartFault::not_a_file);
    }
    if (!opened) return std::unexpected(fault_of(opened.error().os_error));
    fd_ = opened->release();
    if (resume) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return std::unexpected(fault_of(errno));
        position_ = static_cast<std::uint64_t>(end);
    } else {
        int r;
        do r = ::ftruncate(fd_, 0);
        while (r != 0 && errno == EINTR);
        if (r != 0) return std::unexpected(fault_of(errno));
        position_ = 0;
    }
    return position_;
}

std::expected<void, PartFault> PartFile::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(PartFault::file_error);
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 2'147'483'647);
        const ssize_t wrote = ::write(fd_, bytes.data(), piece);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(fault_of(errno));
        if (wrote == 0) return std::unexpected(PartFault::disk_full);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        position_ += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

PartCheck check_part(const fs::path& path, std::uint64_t size, std::string_view sha256) {
    // Sized and hashed through the one descriptor opened, never through a
    // link at the name: a name swapped after the size was taken (for a file
    // of a hundred gigabytes) is never what is hashed.
    auto file = open_regular_file(path, std::nullopt, LastLink::refuse);
    if (!file || file->size() != size) return PartCheck::wrong_size;
    auto hashed = inference::engine::hash_opened_file(file->fd());
    if (!hashed) return PartCheck::unreadable;
    return ascii::lower(hashed->sha256) == ascii::lower(sha256) ? PartCheck::good : PartCheck::wrong_digest;
}

std::optional<NotRegularKind> not_a_file_at(const fs::path& path) {
    auto checked = check_regular_file(path);
    if (!checked && is_not_a_file(checked.error().kind)) return checked.error().kind;
    return std::nullopt;
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
    // A part file is this program's own: a link at its name is none.
    auto file = open_regular_file(path, std::nullopt, LastLink::refuse);
    if (!file) return std::nullopt;
    return file->size();
}

bool has_size_under(const fs::path& data, const fs::path& rel, std::uint64_t size) {
    auto file = open_regular_file_under(data, rel);
    return file && file->size() == size;
}

bool has_size(const fs::path& path, std::uint64_t size) { return size_of(path) == size; }

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace tolvar::models::part_file
