/*
 * Opens, reads, writes and copies regular files through POSIX calls, and says by kind why anything
 * else was refused. The entry points that open by path or by folder and name meet in open_at,
 * which opens first and then has RegularFile::checked look at the descriptor, so what was checked
 * is what gets read. A RegularFile owns its descriptor and carries the size and time seen at
 * opening. Limits are tested on that size and again while reading or copying, since a file can
 * grow in between. copy_regular_file builds its copy under another name and renames it into place
 * once complete.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tolvar {

// A regular file's mode would come out as `other`, so callers ask S_ISREG first.
NotRegularKind kind_of_mode(unsigned mode) {
    if (S_ISDIR(mode)) return NotRegularKind::folder;
    if (S_ISFIFO(mode)) return NotRegularKind::fifo;
    if (S_ISSOCK(mode)) return NotRegularKind::socket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return NotRegularKind::device;
    return NotRegularKind::other;
}

// True where the name itself stands for something other than a file; missing, too_large and
// unreadable give false.
bool is_not_a_file(NotRegularKind kind) {
    switch (kind) {
        case NotRegularKind::folder:
        case NotRegularKind::fifo:
        case NotRegularKind::socket:
        case NotRegularKind::device:
        case NotRegularKind::other:
        case NotRegularKind::bad_name:
        case NotRegularKind::link: return true;
        default: return false;
    }
}

std::string describe(const NotRegular& why) {
    switch (why.kind) {
        // The system's own words for a missing name or a refused read
        // ("Too many levels of symbolic links", "Not a directory") never
        // reach a person: each is said here, once, for every reader.
        case NotRegularKind::missing:
            if (why.os_error == ELOOP) return "a link that leads round in a loop, to no file";
            if (why.os_error == ENOTDIR) return "no file: a part of its path is a file, not a folder";
            return "no file";
        case NotRegularKind::folder: return "a folder, not a file";
        case NotRegularKind::fifo: return "a FIFO, not a file";
        case NotRegularKind::socket: return "a socket, not a file";
        case NotRegularKind::device: return "a device, not a file";
        case NotRegularKind::other: return "not a regular file";
        case NotRegularKind::too_large: return "a file larger than it can be";
        case NotRegularKind::unreadable:
            if (why.os_error == EACCES || why.os_error == EPERM) return "a file Tolvar is not allowed to read";
            return "a file that cannot be read";
        case NotRegularKind::bad_name: return "a name holding a NUL byte, which no file can have";
        case NotRegularKind::link: return "a link, not a file";
    }
    // Reached only by a value outside the enum. With no default in the switch, a compiler's switch
    // warning can point at a kind added later.
    return "not a regular file";
}

std::string_view kind_name(NotRegularKind kind) {
    switch (kind) {
        case NotRegularKind::missing: return "missing";
        case NotRegularKind::folder: return "folder";
        case NotRegularKind::fifo: return "fifo";
        case NotRegularKind::socket: return "socket";
        case NotRegularKind::device: return "device";
        case NotRegularKind::other: return "other";
        case NotRegularKind::too_large: return "too_large";
        case NotRegularKind::unreadable: return "unreadable";
        case NotRegularKind::bad_name: return "bad_name";
        case NotRegularKind::link: return "link";
    }
    return "other";
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Leaves the other one at -1, so its destructor closes nothing and the descriptor has one
        // owner.
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        mtime_ms_ = other.mtime_ms_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<RegularFile, NotRegular> RegularFile::checked(int fd) {
    // Takes the descriptor over at once, so each early return below closes it. errno is copied
    // into the result before that close can change it.
    RegularFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(NotRegular{NotRegularKind::unreadable, errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular{kind_of_mode(st.st_mode), 0});
    // A regular file's reads never block anyway; the flag goes so that a
    // reader handed the fd sees the plain reads it expects.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The size is a snapshot from opening; later reads must not trust it as the final length.
    file.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Whole milliseconds, the rest cut off: 1 s and 2,999,999 ns gives 1002.
    const std::int64_t ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
    // A time before 1970 is given as 0.
    file.mtime_ms_ = ms > 0 ? ms : 0;
    return file;
}

namespace {

// Opens `name` under the folder `dir` (AT_FDCWD: as the name says), checked
// as the header says. A writer meets a link at the name as what it leads to,
// and refuses it whatever that is.
std::expected<RegularFile, NotRegular> open_at(int dir, const char* name, int how, LastLink links) {
    int fd;
    const bool nofollow = links == LastLink::refuse;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, so that it can be
        // opened and then refused by kind. O_NOCTTY keeps a terminal from becoming the process's
        // own. The mode counts only when O_CREAT makes the file, and the umask still cuts it.
        fd = ::openat(dir, name, how | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Kept before the fstatat calls below, which can overwrite errno.
        const int e = errno;
        // A socket cannot be opened at all, nor a FIFO without a reader for
        // writing (ENXIO), nor a folder for writing (EISDIR): name it for what
        // it is, with no system error beside it, which readers would give
        // instead ("No such device or address").
        struct stat st{};
        // This second look goes by name and may meet something newer than the open did. It only
        // picks the words for a failure and never lets a file through; if a regular file is there
        // now, the plain error stands.
        if ((e == ENXIO || e == EISDIR) && ::fstatat(dir, name, &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
            !S_ISREG(st.st_mode))
            return std::unexpected(NotRegular{kind_of_mode(st.st_mode), 0});
        // For a writer, a link to a folder is reported as a folder, while a link to a regular file
        // or to nothing is reported as `other`.
        if (e == ELOOP && nofollow && (how & O_ACCMODE) != O_RDONLY) {
            const bool leads = ::fstatat(dir, name, &st, 0) == 0;
            const auto kind = leads && !S_ISREG(st.st_mode) ? kind_of_mode(st.st_mode) : NotRegularKind::other;
            return std::unexpected(NotRegular{kind, 0});
        }
        // A reader refusing a link meets one as ELOOP: named as the link it
        // is, here once for every caller, never in the system's words.
        if (e == ELOOP && nofollow) return std::unexpected(NotRegular{NotRegularKind::link, 0});
        // Links that go round and never reach a file lead to nothing, as a
        // link to a missing name does.
        return std::unexpected(NotRegular{e == ENOENT || e == ENOTDIR || e == ELOOP ? NotRegularKind::missing
                                                                                    : NotRegularKind::unreadable, e});
    }
    // The descriptor belongs to `checked` from here on, whether it succeeds or not.
    return RegularFile::checked(fd);
}

std::expected<RegularFile, NotRegular> open_checked(const std::filesystem::path& path, int how,
                                                    std::optional<std::uint64_t> limit, LastLink links) {
    // The system reads a name up to its first NUL: "/a.json\0/b.json" would
    // open /a.json, a file nobody named.
    if (path.native().find('\0') != std::string::npos) return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    auto file = open_at(AT_FDCWD, path.c_str(), how, links);
    // A file of exactly `limit` bytes passes. On refusal the descriptor is closed as `file` goes
    // out of scope.
    if (file && limit && file->size() > *limit) return std::unexpected(NotRegular{NotRegularKind::too_large, 0});
    return file;
}

}  // namespace

std::expected<RegularFile, NotRegular> open_regular_file_in(int folder, const std::string& name,
                                                            std::optional<std::uint64_t> limit) {
    if (name.find('\0') != std::string::npos) return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    // The folder's descriptor stays the caller's and is not closed here.
    auto file = open_at(folder, name.c_str(), O_RDONLY, LastLink::refuse);
    if (file && limit && file->size() > *limit) return std::unexpected(NotRegular{NotRegularKind::too_large, 0});
    return file;
}

std::expected<RegularFile, NotRegular> open_regular_file_under(const std::filesystem::path& folder,
                                                               const std::filesystem::path& rel,
                                                               std::optional<std::uint64_t> limit) {
    if (folder.native().find('\0') != std::string::npos || rel.native().find('\0') != std::string::npos)
        return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    std::vector<std::string> parts;
    // Empty and "." parts are dropped, so "a//./b" becomes a and b.
    for (const auto& part : rel)
        if (!part.empty() && part != ".") parts.push_back(part.native());
    // A ".." could climb out of the folder and an absolute path would ignore it, so both are
    // refused, as is a path such as "." that leaves no part to open.
    if (parts.empty() || rel.is_absolute() || std::find(parts.begin(), parts.end(), "..") != parts.end())
        return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    int dir;
    // The top folder may itself be reached through a link; links are refused only beneath it.
    do dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0)
        return std::unexpected(NotRegular{errno == ENOENT || errno == ENOTDIR ? NotRegularKind::missing
                                                                               : NotRegularKind::unreadable, errno});
    // O_NOFOLLOW covers just the last part of a name, so each folder is opened on its own,
    // relative to the one before. For "a/b/c.txt" this opens a, then b, and leaves c.txt to
    // open_at; a single part skips the loop.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next;
        // A folder inside swapped for a link since the walk looked is not gone through.
        do next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (next < 0 && errno == EINTR);
        // Kept before fstatat and close, either of which can change errno.
        const int e = errno;
        // A link at a folder's name fails as ENOTDIR (or ELOOP): said as a link.
        struct stat st{};
        const bool link = next < 0 && (e == ENOTDIR || e == ELOOP) &&
                          ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        ::close(dir);
        // The parent is closed by now and no child was opened, so both returns here leave no
        // descriptor behind.
        if (link) return std::unexpected(NotRegular{NotRegularKind::link, 0});
        if (next < 0)
            return std::unexpected(NotRegular{e == ENOENT ? NotRegularKind::missing : NotRegularKind::unreadable, e});
        // The child takes the parent's place, so one folder is open at a time between rounds.
        dir = next;
    }
    // Needs `dir` still open for the lookup; the file's own descriptor stays valid after the
    // folder is closed.
    auto file = open_at(dir, parts.back().c_str(), O_RDONLY, LastLink::refuse);
    ::close(dir);
    if (file && limit && file->size() > *limit) return std::unexpected(NotRegular{NotRegularKind::too_large, 0});
    return file;
}

std::expected<FileBytes, NotRegular> read_regular_file_under(const std::filesystem::path& folder,
                                                             const std::filesystem::path& rel, std::uint64_t limit) {
    // The limit goes in twice: here it refuses by size before any byte is read, and in
    // read_opened_file it catches growth since.
    auto file = open_regular_file_under(folder, rel, limit);
    if (!file) return std::unexpected(file.error());
    return read_opened_file(*file, limit);
}

std::expected<RegularFile, NotRegular> open_regular_file(const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> limit, LastLink links) {
    return open_checked(path, O_RDONLY, limit, links);
}

std::expected<RegularFile, NotRegular> open_regular_file_to_write(const std::filesystem::path& path) {
    // Makes a missing file but leaves out O_TRUNC, so an existing one keeps its bytes until the
    // caller changes them.
    return open_checked(path, O_RDWR | O_CREAT, std::nullopt, LastLink::refuse);
}

std::expected<RegularFile, NotRegular> open_regular_file_to_write_in(int folder, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    return open_at(folder, name.c_str(), O_RDWR | O_CREAT, LastLink::refuse);
}

std::expected<void, NotRegular> write_regular_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (path.native().find('\0') != std::string::npos) return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    // With AT_FDCWD a relative path starts at the working directory, and an absolute one ignores
    // the folder argument.
    return write_regular_file_in(AT_FDCWD, path.native(), bytes);
}

std::expected<void, NotRegular> write_regular_file_in(int folder, const std::string& name,
                                                      std::span<const std::uint8_t> bytes) {
    if (name.find('\0') != std::string::npos) return std::unexpected(NotRegular{NotRegularKind::bad_name, 0});
    auto file = open_at(folder, name.c_str(), O_RDWR | O_CREAT, LastLink::refuse);
    if (!file) return std::unexpected(file.error());
    int r;
    // Emptied only after open_at has accepted the file, so something refused is never cut. The old
    // bytes are gone from here on: an error below leaves the file empty or partly written.
    do r = ::ftruncate(file->fd(), 0);
    while (r != 0 && errno == EINTR);
    if (r != 0) return std::unexpected(NotRegular{NotRegularKind::unreadable, errno});
    while (!bytes.empty()) {
        const ssize_t n = ::write(file->fd(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno and would repeat for ever, so it is reported as
        // EIO.
        if (n <= 0) return std::unexpected(NotRegular{NotRegularKind::unreadable, n < 0 ? errno : EIO});
        // A write may take fewer bytes than asked; the rest goes in the next round.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::uint64_t, NotRegular> check_regular_file(const std::filesystem::path& path,
                                                            std::optional<std::uint64_t> limit) {
    // The descriptor is closed on return, so the size describes that moment and does not bind a
    // later open.
    auto file = open_regular_file(path, limit);
    if (!file) return std::unexpected(file.error());
    return file->size();
}

std::expected<FileBytes, NotRegular> read_opened_file(const RegularFile& file, std::optional<std::uint64_t> limit) {
    FileBytes out;
    out.mtime_ms = file.mtime_ms();
    // One byte past the limit tells a file that grew while being read.
    const std::uint64_t most = limit && *limit < UINT64_MAX ? *limit + 1 : UINT64_MAX;
    // One byte more than the size lets the end show without growing the buffer: a 10-byte file
    // gets 11, the first read fills 10 and the next returns 0.
    out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size() + 1, most)));
    std::size_t have = 0;
    while (have < out.bytes.size()) {
        // Reads from the descriptor's current position, so a second call on the same RegularFile
        // goes on where this one stopped.
        const auto n = ::read(file.fd(), out.bytes.data() + have, out.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(NotRegular{NotRegularKind::unreadable, errno});
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (limit && have > *limit) return std::unexpected(NotRegular{NotRegularKind::too_large, 0});
        // Grows only when the file outran its reported size; a file reporting 0 goes through
        // buffers of 1, 3, 7 and 15 bytes. The cap of limit + 1 cannot stall the loop, because
        // filling it has already returned too_large.
        if (have == out.bytes.size()) out.bytes.resize(std::min<std::uint64_t>(most, out.bytes.size() * 2 + 1));
    }
    // Cuts off the spare bytes, so the size of `bytes` is what was really read.
    out.bytes.resize(have);
    return out;
}

std::expected<FileBytes, NotRegular> read_regular_file_or_why(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = open_regular_file(path, limit);
    if (!file) return std::unexpected(file.error());
    return read_opened_file(*file, limit);
}

std::optional<FileBytes> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Drops the reason: a missing file and one too large both come back as nothing.
    auto read = read_regular_file_or_why(path, limit);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::expected<void, CopyFailure> copy_opened_file_in(const RegularFile& source, int folder, const std::string& name,
                                                     std::optional<std::uint64_t> limit) {
    // The false marks a failure at the target; failures of the source leave that flag at its
    // default.
    auto at_target = [](int e) { return std::unexpected(CopyFailure{NotRegular{NotRegularKind::unreadable, e}, false}); };
    if (limit && source.size() > *limit) return std::unexpected(CopyFailure{NotRegular{NotRegularKind::too_large, 0}});
    if (name.find('\0') != std::string::npos) return std::unexpected(CopyFailure{NotRegular{NotRegularKind::bad_name, 0}, false});
    struct stat st{};
    if (::fstat(source.fd(), &st) != 0) return std::unexpected(CopyFailure{NotRegular{NotRegularKind::unreadable, errno}});
    int target;
    // O_EXCL refuses any name already there, links included, so this never writes over a file. The
    // source's permission bits are kept, less the umask, and the mask 0777 drops set-user-ID,
    // set-group-ID and sticky.
    do target = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    while (target < 0 && errno == EINTR);
    // Returns before the clean-up at the end, which must unlink only a file this call made.
    if (target < 0 && errno == EEXIST) return std::unexpected(CopyFailure{NotRegular{NotRegularKind::other, 0}, false});
    if (target < 0) return at_target(errno);
    std::optional<CopyFailure> failed;
    std::vector<char> buffer(1 << 16);
    std::uint64_t copied = 0;
    while (!failed) {
        // Reading at an explicit offset leaves the source's own position alone, so the same open
        // file can be copied again from its start.
        const ssize_t n = ::pread(source.fd(), buffer.data(), buffer.size(), static_cast<off_t>(copied));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = CopyFailure{NotRegular{NotRegularKind::unreadable, errno}};
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
        // Tested before the chunk is written, so the target never holds more than `limit` bytes.
        if (limit && copied > *limit) {
            failed = CopyFailure{NotRegular{NotRegularKind::too_large, 0}};
            break;
        }
        // Repeats until the whole chunk is out, as one write may take only part of it.
        for (ssize_t done = 0; done < n && !failed;) {
            const ssize_t w = ::write(target, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failed = CopyFailure{NotRegular{NotRegularKind::unreadable, w < 0 ? errno : EIO}, false};
            else done += w;
        }
    }
    // Brings the bytes to disk before success is reported, which copy_regular_file needs before
    // its rename.
    if (!failed && ::fsync(target) != 0) failed = CopyFailure{NotRegular{NotRegularKind::unreadable, errno}, false};
    // The close stands first in the condition so that it runs after a failure too; the first
    // failure is the one kept.
    if (::close(target) != 0 && !failed) failed = CopyFailure{NotRegular{NotRegularKind::unreadable, errno}, false};
    if (failed) {
        ::unlinkat(folder, name.c_str(), 0);
        return std::unexpected(*failed);
    }
    return {};
}

std::expected<void, CopyFailure> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   std::optional<std::uint64_t> limit) {
    auto source = open_regular_file(from, limit, LastLink::refuse);
    if (!source) return std::unexpected(CopyFailure{source.error()});
    // A target such as "dir/" names no file and is refused as a bad name.
    if (to.native().find('\0') != std::string::npos || !to.has_filename())
        return std::unexpected(CopyFailure{NotRegular{NotRegularKind::bad_name, 0}, false});
    // A bare "b.txt" has no parent, so the working directory is opened.
    const std::filesystem::path parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    int dir;
    do dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return std::unexpected(CopyFailure{NotRegular{NotRegularKind::unreadable, errno}, false});
    // Ours alone: anything left at it by an earlier copy that stopped goes first.
    const std::string name = to.filename().native();
    // The part file sits beside its target, so the rename stays within one folder: /a/b.txt is
    // built as /a/b.txt.copying.
    const std::string part = name + ".copying";
    ::unlinkat(dir, part.c_str(), 0);
    auto copied = copy_opened_file_in(*source, dir, part, limit);
    // The rename replaces an existing target in one step, so its name leads to the old file or to
    // the whole new one. errno is stored before the unlink can change it.
    if (copied && ::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
        copied = std::unexpected(CopyFailure{NotRegular{NotRegularKind::unreadable, errno}, false});
        ::unlinkat(dir, part.c_str(), 0);
    }
    // Asks for the rename itself to reach the disk; the result is not looked at, since the copy is
    // already in place.
    if (copied) ::fsync(dir);
    ::close(dir);
    return copied;
}

// The base is built before buffer_ exists, so it starts with no buffer, which marks the stream
// bad. Setting the buffer in the body also clears that state.
RegularFileStream::RegularFileStream(RegularFile file) : std::istream(nullptr), buffer_(std::move(file)) {
    rdbuf(&buffer_);
}

RegularFileStream::Buffer::int_type RegularFileStream::Buffer::underflow() {
    // Characters still waiting are served first; reading now would overwrite them.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
        n = ::read(file_.fd(), data_, sizeof data_);
    } while (n < 0 && errno == EINTR);
    // A failed read ends the stream just as the end of the file does, so a reader of the stream
    // cannot tell the two apart.
    if (n <= 0) return traits_type::eof();
    setg(data_, data_, data_ + n);
    return traits_type::to_int_type(*gptr());
}

RegularFileStream::Buffer::pos_type RegularFileStream::Buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                                       std::ios_base::openmode which) {
    // The buffer serves reading only, so a seek without `in` fails.
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    // What is buffered and not yet read sits past the fd's own position.
    if (dir == std::ios_base::cur) off -= egptr() - gptr();
    // If 100 bytes were buffered and 30 taken, the descriptor stands at 100 with 70 unread; asking
    // for the current place seeks by -70 and answers 30.
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(file_.fd(), static_cast<off_t>(off), whence);
    // A failed seek leaves both the buffer and the position as they were.
    if (at < 0) return pos_type(off_type(-1));
    // Emptied so that the next read comes from the new place. Merely asking for the position does
    // this too: the unread bytes are dropped and read again.
    setg(data_, data_, data_);
    return pos_type(static_cast<off_type>(at));
}

RegularFileStream::Buffer::pos_type RegularFileStream::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace tolvar
