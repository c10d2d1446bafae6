// Reading a file someone else may have put there, without ever blocking on
// it or holding more than asked: a FIFO, socket, device or folder at the path
// is refused, not waited on or read without end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar {

// Why a path gave no regular file to read.
enum class NotRegularKind : std::uint8_t {
    missing,     // nothing at the path (or a link to nothing, or links in a loop)
    folder,
    fifo,
    socket,
    device,      // a character or block device, /dev/zero among them
    other,
    too_large,   // a regular file past the reader's bound
    unreadable,  // the system refused the open or the read
    bad_name,    // the name holds a NUL byte, which no file's name can
    link,        // a link at a name judged without following one
};

struct NotRegular {
    NotRegularKind kind = NotRegularKind::unreadable;
    int os_error = 0;  // errno, for missing and unreadable
    friend bool operator==(const NotRegular&, const NotRegular&) = default;
};

// What was found, for a log line or an error's text: "a FIFO", "a folder",
// in our words for every kind and errno, so a reader says this, never the
// system's text for the errno.
std::string describe(const NotRegular& why);
// The kind as a word a page can look up and say in its own language:
// "fifo", "folder", "device", "socket", "too_large", ...
std::string_view kind_name(NotRegularKind kind);
// What a stat mode other than a regular file's is: folder, fifo, socket, device, other.
NotRegularKind kind_of_mode(unsigned mode);
// Whether something other than a file sits at the name, or the name can
// name no file (not missing, too large or unreadable): the refusal a person
// is told as "not a file".
bool is_not_a_file(NotRegularKind kind);

// Whether the open follows a link at the name's last part, or refuses it
// (unreadable, ELOOP): a file a person attaches is never read through a link.
enum class LastLink : std::uint8_t { follow, refuse };

// A regular file opened for reading. The open never blocks (O_NONBLOCK: a
// FIFO without a writer, a device, a terminal), what was opened is checked
// with fstat, and only then are reads set back to blocking. Owns the fd.
class RegularFile {
public:
    RegularFile(RegularFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(other.size_), mtime_ms_(other.mtime_ms_) {}
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int fd() const { return fd_; }
    // The size and the last change (ms since the epoch, 0 before it) fstat gave at the open.
    std::uint64_t size() const { return size_; }
    std::int64_t mtime_ms() const { return mtime_ms_; }
    // Gives the fd up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

    // Takes `fd`, opened without blocking, when fstat says it is a regular
    // file; closes it otherwise.
    static std::expected<RegularFile, NotRegular> checked(int fd);

private:
    explicit RegularFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t mtime_ms_ = 0;
};

// Opens `path` as a regular file of at most `limit` bytes, when given. A
// name holding a NUL byte is refused whole (bad_name), never cut short.
std::expected<RegularFile, NotRegular> open_regular_file(const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> limit = std::nullopt,
                                                         LastLink links = LastLink::follow);

// Opens `path` for reading and writing as a regular file, created empty when
// nothing is there, checked as above: for a file this program writes in its
// data folder that someone may have replaced (a download's part file), where
// a blocking open would wait on a FIFO for good. A link at the name is never
// written through: it is refused as what it leads to ("other" when that is a
// file).
std::expected<RegularFile, NotRegular> open_regular_file_to_write(const std::filesystem::path& path);
// The same for `name`, one part, inside the open folder `folder`.
std::expected<RegularFile, NotRegular> open_regular_file_to_write_in(int folder, const std::string& name);

// Writes `bytes` as the whole of the regular file at `path`, opened as
// above (created when absent, never a FIFO or device waited on or written
// into, nor a link written through); a failed write is unreadable with its errno.
std::expected<void, NotRegular> write_regular_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same for `name` inside the open folder `folder`.
std::expected<void, NotRegular> write_regular_file_in(int folder, const std::string& name,
                                                      std::span<const std::uint8_t> bytes);

// Whether `path` is a regular file, checked by opening it as above: for a
// path handed to another program (the engine opens model and projector by
// path), which must check it again itself.
std::expected<std::uint64_t, NotRegular> check_regular_file(const std::filesystem::path& path,
                                                            std::optional<std::uint64_t> limit = std::nullopt);

// The file's bytes when it is a regular file of at most limit bytes: opened
// as above and read up to limit + 1 bytes, so a file growing past the limit
// is refused too.
struct FileBytes {
    std::vector<std::uint8_t> bytes;
    std::int64_t mtime_ms = 0;
};
std::optional<FileBytes> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
std::expected<FileBytes, NotRegular> read_regular_file_or_why(const std::filesystem::path& path, std::uint64_t limit);
// The same read of a file already opened, from where it stands: for a
// caller that looked at the open's size or kind first and must not open the
// name again. Without a limit it reads to the end, however far.
std::expected<FileBytes, NotRegular> read_opened_file(const RegularFile& file,
                                                      std::optional<std::uint64_t> limit = std::nullopt);

// Opens `name`, one part, inside the open folder `folder` as above,
// refusing a link at it: for a writer that checks what it wrote through the
// folder it wrote into.
std::expected<RegularFile, NotRegular> open_regular_file_in(int folder, const std::string& name,
                                                            std::optional<std::uint64_t> limit = std::nullopt);

// Opens `rel`, a path of plain parts, under `folder` as above, through no
// link at any part: each folder on the way is opened from its parent's
// descriptor refusing a link, and the file itself refusing one. For a walk
// of a folder someone else may change while it runs (a folder inside it
// swapped for a link to elsewhere is not read through).
std::expected<RegularFile, NotRegular> open_regular_file_under(const std::filesystem::path& folder,
                                                               const std::filesystem::path& rel,
                                                               std::optional<std::uint64_t> limit = std::nullopt);
std::expected<FileBytes, NotRegular> read_regular_file_under(const std::filesystem::path& folder,
                                                             const std::filesystem::path& rel, std::uint64_t limit);

// Where a copy of a file stopped: at its source (what stood at the name:
// missing, a link, a FIFO, a file past the copy's bound, ...) or in making
// and filling the target (unreadable, its errno; "other" for a name already there).
struct CopyFailure {
    NotRegular why;
    bool at_source = true;
};

// Copies the open regular file `source` from its start (whatever its own
// position) into `name`, one part, made new inside the open folder `folder`
// (never over a name already there nor through a link), with the source's
// permission bits, flushed. At most `limit` bytes: a source that grew past
// it since the open is refused too_large, and the part made is removed.
std::expected<void, CopyFailure> copy_opened_file_in(const RegularFile& source, int folder, const std::string& name,
                                                     std::optional<std::uint64_t> limit = std::nullopt);

// Copies the regular file at `from` over `to`: the source opened as above
// refusing a link at its last part, the copy made as a new file beside `to`
// and renamed over it, so whatever stood at `to` (a link, a FIFO) is
// replaced, never written through or waited on.
std::expected<void, CopyFailure> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   std::optional<std::uint64_t> limit = std::nullopt);

// A regular file opened as above, read as a stream: for readers that walk a
// file by its parts (a WAV file's chunks, an export read in pieces) and
// must not open it again by name: open_regular_file first, then this.
class RegularFileStream : public std::istream {
public:
    explicit RegularFileStream(RegularFile file);
    RegularFileStream(const RegularFileStream&) = delete;
    RegularFileStream& operator=(const RegularFileStream&) = delete;
    std::uint64_t size() const { return buffer_.size(); }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(RegularFile file) : file_(std::move(file)) {}
        std::uint64_t size() const { return file_.size(); }

    protected:
        int_type underflow() override;
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

    private:
        RegularFile file_;
        char data_[65536];
    };
    Buffer buffer_;
};

}  // namespace tolvar
