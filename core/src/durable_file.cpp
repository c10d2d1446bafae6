/*
 * Writes bytes to a temporary file, flushes it and renames it over the target, then flushes the
 * folder that holds the name. There are two writers: replace uses a predictable temporary name and
 * write_temporary, while place opens the parent folder and hands over to place_in, which uses a
 * random name and reads the bytes back before the rename. Both build on create_new, write_all and
 * sync_fd, and remove their temporary when a step up to the rename fails. Errors travel through
 * errno, so each failing call's code is taken before a clean-up call can overwrite it.
 */
#include "durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/random.h"
#include "failure_injection.h"

namespace tolvar::durable_file {

namespace fs = std::filesystem;

namespace {

// Has to run straight after the failing call, since a later system call may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A flush interrupted by a signal is started again; other errors go back to the caller at once.
std::error_code sync_fd(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? std::error_code{} : last_error();
}

}  // namespace

// One write may take fewer bytes than offered, so the view shrinks by what was taken: of 10 bytes
// with 4 written, the next round offers the last 6. Empty input succeeds without a write.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        // Zero bytes taken with bytes still to go counts as an error; going round again could loop
        // forever.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// On failure the temporary may still be there; replace removes it.
std::error_code write_temporary(const fs::path& temporary, std::string_view bytes, const Options& options) {
    // A temporary left by a crash would keep its own mode through a
    // truncating open; it is removed, and the new one made afresh.
    if (::unlinkat(options.folder, temporary.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    auto made = create_new(temporary, options.mode, options.folder);
    if (!made) return made.error();
    const int fd = *made;
    std::error_code ec = write_all(fd, bytes);
    if (!options.kill_before_sync.empty()) failure_injection::kill_at(options.kill_before_sync);
    // The first error is the one kept: the flush is skipped if the write failed.
    if (!ec) ec = failure_injection::fail_at("durable_file::replace::sync") ? std::make_error_code(std::errc::io_error) : sync_fd(fd);
    // close stands first in the condition so that it runs even after an earlier error, and its own
    // error counts only when there was none before.
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

// The whole file from its start, compared with what was meant.
std::error_code reads_back(int fd, std::string_view bytes) {
    // One byte longer than expected, so that a file with extra content shows up: for 5 expected
    // bytes the buffer holds 6, and reading 6 fails the length test below. pread takes its own
    // offset, so it starts at 0 although the writing left the descriptor at the end.
    std::string back(bytes.size() + 1, '\0');
    std::size_t got = 0;
    while (got < back.size()) {
        const ssize_t n = ::pread(fd, back.data() + got, back.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != bytes.size() || std::string_view(back.data(), got) != bytes) return std::make_error_code(std::errc::io_error);
    return {};
}

}  // namespace

std::expected<int, std::error_code> create_new(const fs::path& path, mode_t mode, int folder) {
    int fd;
    // Opened for reading as well as writing because place_in reads the bytes back through this
    // same descriptor.
    do fd = ::openat(folder, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

std::expected<void, Failure> place_in(int folder, const std::string& name, std::string_view bytes, mode_t mode) {
    auto suffix = engine::random_hex(8);
    if (!suffix) return std::unexpected(Failure{Failure::Step::write, suffix.error()});
    const std::string temporary = "." + name + "." + *suffix + ".tmp";
    auto made = create_new(temporary, mode, folder);
    // Returns without an unlink: if the name was already taken, the file there belongs to someone
    // else.
    if (!made) return std::unexpected(Failure{Failure::Step::write, made.error()});
    const int fd = *made;
    std::error_code ec = write_all(fd, bytes);
    if (!ec) ec = failure_injection::fail_at("durable_file::replace::sync") ? std::make_error_code(std::errc::io_error) : sync_fd(fd);
    // Checked before the rename, so a mismatch leaves the file at `name` untouched.
    if (!ec) ec = reads_back(fd, bytes);
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(Failure{Failure::Step::write, ec});
    }
    const bool fail_rename = failure_injection::fail_at("durable_file::replace::rename");
    // An injected failure short-circuits the test, so the real rename does not run and errno has
    // no meaning; hence the two sources for the code below.
    if (fail_rename || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        ec = fail_rename ? std::make_error_code(std::errc::io_error) : last_error();
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(Failure{Failure::Step::rename, ec});
    }
    // By now the new file is in place and the temporary's name is gone. A failure here means the
    // new bytes are visible but the rename may not survive a crash.
    if (auto synced = sync_fd(folder)) return std::unexpected(Failure{Failure::Step::rename, synced});
    return {};
}

std::expected<Folder, std::error_code> Folder::open(const fs::path& path) {
    int fd;
    // The parent path of a bare file name such as "notes.txt" is empty, which stands for the
    // current folder.
    do fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return Folder(fd);
}

std::expected<Folder, std::error_code> Folder::open_in(int parent, const std::string& name) {
    int fd;
    do fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return Folder(fd);
}

std::expected<std::vector<std::string>, std::error_code> names_in(int folder) {
    // closedir closes the descriptor it was given, so the listing works on a copy and the caller's
    // stays open.
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const auto error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    // The copy shares the original's place in the listing: from the start.
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; clearing errno first is what lets the
    // check after the loop tell them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return std::unexpected(std::error_code(e, std::generic_category()));
    return names;
}

void remove_tree_in(int folder, const std::string& name) {
    // Files and links go here. A folder is refused with EISDIR or EPERM, depending on the system,
    // and is handled below; other errors, a missing name among them, end the attempt silently.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    auto opened = Folder::open_in(folder, name);
    if (!opened) return;
    // The names are collected before the first removal, so deleting entries does not disturb a
    // running listing. Each level of nesting keeps one descriptor open until its children are
    // done.
    if (auto names = names_in(opened->fd()))
        for (const auto& n : *names) remove_tree_in(opened->fd(), n);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

Folder::~Folder() {
    // A moved-from Folder holds -1 and has nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Failure> place(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto folder = Folder::open(path.parent_path());
    if (!folder) return std::unexpected(Failure{Failure::Step::write, folder.error()});
    return place_in(folder->fd(), path.filename().string(), bytes, mode);
}

std::error_code sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const std::error_code ec = sync_fd(fd);
    ::close(fd);
    return ec;
}

std::error_code sync_folder(int folder) { return sync_fd(folder); }

std::error_code rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return sync_folder(to.parent_path());
}

std::expected<void, Failure> replace(const fs::path& path, std::string_view bytes, const Options& options) {
    // For "dir/a.json" the default is "dir/a.json.tmp", and a temporary_name of "x" gives "dir/x".
    // Staying in the same folder matters because a rename cannot cross file systems.
    const fs::path temporary = options.temporary_name.empty()
                                   ? fs::path(path.string() + ".tmp")
                                   : path.parent_path() / fs::path(std::string(options.temporary_name));
    const int folder = options.folder;
    if (auto ec = write_temporary(temporary, bytes, options)) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(Failure{Failure::Step::write, ec});
    }
    const bool fail_rename = failure_injection::fail_at("durable_file::replace::rename");
    if (fail_rename || ::renameat(folder, temporary.c_str(), folder, path.c_str()) != 0) {
        const std::error_code ec = fail_rename ? std::make_error_code(std::errc::io_error) : last_error();
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(Failure{Failure::Step::rename, ec});
    }
    // With AT_FDCWD there is no folder descriptor to flush, so the parent is opened by its path.
    if (auto ec = folder == AT_FDCWD ? sync_folder(path.parent_path()) : sync_fd(folder))
        return std::unexpected(Failure{Failure::Step::rename, ec});
    return {};
}

}  // namespace tolvar::durable_file
