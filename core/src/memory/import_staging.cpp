/*
 * Collects an uploaded export chunk by chunk into one file per import id, then hands it to a
 * StagingFile that deletes it when destroyed. Chunk 0 sweeps the folder and forgets earlier
 * counts, so starting one import ends any other still being staged; later chunks must arrive in
 * order, checked under chunks_mutex. The last two functions serve extraction: windows cuts a text
 * into pieces, and shift_into turns spans found within a piece into offsets in the whole text.
 */
#include "memory/import_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "durable_file.h"
#include "own_folder.h"
#include "regular_file.h"

namespace tolvar::memory::import_staging {

namespace fs = std::filesystem;

namespace {

// How many chunks each staged import has taken in this run. The staging
// folder is swept at every start, so nothing staged outlives this count.
std::mutex chunks_mutex;
// The value is the index of the next chunk expected. The transparent comparator lets find take a
// string_view without building a string.
std::map<std::string, std::uint64_t, std::less<>> chunks_taken;

// The id becomes a file name, so it is held to 1 to 64 lower-case letters, digits and hyphens:
// with no slash or dot it cannot name anything outside the folder.
Result<> check_id(std::string_view id) {
    const bool ok = !id.empty() && id.size() <= 64 &&
                    std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    if (!ok) return std::unexpected(CoreError(errors::InvalidChatOperation{"bad import id"}));
    return {};
}

CoreError write_failed(int error) {
    return CoreError::storage(fmt::format("could not write the import copy: {}", std::error_code(error, std::system_category()).message()));
}

// Deletes the part file as well as building the error. Callers erase the import's count first, so
// a further chunk is told the import is not started.
CoreError too_large(int folder, const std::string& name) {
    ::unlinkat(folder, name.c_str(), 0);
    return CoreError(errors::DocumentReadFailed{"export larger than 2 GB"});
}

std::string part_name(std::string_view id) { return fmt::format("{}.part", id); }

// The staging folder, made when missing, opened from the data folder's
// descriptor refusing a link at it: a staged export is personal text in the
// clear, and goes nowhere else.
Result<durable_file::Folder> open_staging(const inference::DataPaths& paths) {
    auto folder = own_folder::open(staging_folder(paths));
    if (!folder) return std::unexpected(write_failed(folder.error().value()));
    return std::move(*folder);
}

Result<> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop carries on from what was taken and
        // retries after a signal.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(write_failed(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

fs::path staging_folder(const inference::DataPaths& paths) { return paths.root / "import-staging"; }

Result<std::uint64_t> append_chunk(const inference::DataPaths& paths, std::string_view import_id, std::uint64_t index,
                                   std::string_view bytes) {
    TRY(check_id(import_id));
    const std::string name = part_name(import_id);
    // Held for the whole call, so checking the index, writing and advancing the count act as one
    // step. The mutex is not recursive: sweep can be called below because it does not lock it,
    // while discard could not.
    std::lock_guard lock(chunks_mutex);
    // Opened without waiting on what sits at the name, checked to be a file,
    // never written through a link: the staging folder is the data folder's.
    auto refused = [](const NotRegular& why) {
        if (is_not_a_file(why.kind)) return CoreError(errors::NotAFile{why.kind});
        return write_failed(why.os_error ? why.os_error : EIO);
    };
    std::expected<RegularFile, NotRegular> opened = std::unexpected(NotRegular{});
    if (index == 0) TRY(sweep(paths));
    auto folder = TRY(open_staging(paths));
    if (index == 0) {
        chunks_taken.clear();
        ::fchmod(folder.fd(), 0700);
        opened = open_regular_file_to_write_in(folder.fd(), name);
        if (!opened) return std::unexpected(refused(opened.error()));
        if (::fchmod(opened->fd(), 0600) != 0 || ::ftruncate(opened->fd(), 0) != 0)
            return std::unexpected(write_failed(errno));
    } else {
        auto taken = chunks_taken.find(import_id);
        struct stat st {};
        // An import needs both its count and its file. StagingFile deletes the file but leaves the
        // count, so a count without a file is dropped here and the import has to begin again at
        // chunk 0.
        if (taken == chunks_taken.end() || ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (taken != chunks_taken.end()) chunks_taken.erase(taken);
            return std::unexpected(CoreError(errors::InvalidChatOperation{"import not started"}));
        }
        // After chunks 0 and 1 the count is 2: a repeated 1 or an early 3 is refused, and the
        // count stays at 2 for the right chunk.
        if (taken->second != index)
            return std::unexpected(CoreError(errors::InvalidChatOperation{
                fmt::format("chunk {} out of order: chunk {} is next", index, taken->second)}));
        opened = open_regular_file_to_write_in(folder.fd(), name);
        if (!opened) return std::unexpected(refused(opened.error()));
        // Tested before writing, so an oversized chunk never reaches the disk. Chunk 0 skips this
        // test and relies on the one after the write.
        if (opened->size() + bytes.size() > max_bytes) {
            chunks_taken.erase(std::string(import_id));
            return std::unexpected(too_large(folder.fd(), name));
        }
        // Each call opens the file afresh, so without this seek the chunk would overwrite the
        // beginning.
        if (::lseek(opened->fd(), 0, SEEK_END) < 0) return std::unexpected(write_failed(errno));
    }
    const int fd = opened->fd();
    auto written = write_all(fd, bytes);
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    // Saved before the file is let go, since that may change errno.
    const int e = errno;
    opened = std::unexpected(NotRegular{});
    if (!written) return std::unexpected(written.error());
    if (!sized) return std::unexpected(write_failed(e));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) {
        chunks_taken.erase(std::string(import_id));
        return std::unexpected(too_large(folder.fd(), name));
    }
    chunks_taken[std::string(import_id)] = index + 1;
    return size;
}

// Does not look for the file itself; a missing one shows up when open() is called.
Result<StagingFile> StagingFile::claim(const inference::DataPaths& paths, std::string_view import_id) {
    TRY(check_id(import_id));
    auto folder = TRY(open_staging(paths));
    return StagingFile(std::move(folder), part_name(import_id));
}

std::expected<RegularFile, NotRegular> StagingFile::open() const { return open_regular_file_in(folder_->fd(), name_); }

StagingFile::~StagingFile() {
    if (folder_) ::unlinkat(folder_->fd(), name_.c_str(), 0);
}

Result<> discard(const inference::DataPaths& paths, std::string_view import_id) {
    TRY(check_id(import_id));
    {
        std::lock_guard lock(chunks_mutex);
        chunks_taken.erase(std::string(import_id));
    }
    auto folder = TRY(open_staging(paths));
    // A file already gone counts as discarded, so calling this twice is no error.
    if (::unlinkat(folder.fd(), part_name(import_id).c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(write_failed(errno));
    return {};
}

Result<std::uint64_t> sweep(const inference::DataPaths& paths) {
    // Not made here: a start with nothing staged leaves no folder behind.
    auto folder = own_folder::open_existing(staging_folder(paths));
    if (!folder) {
        if (folder.error() == std::errc::no_such_file_or_directory) return std::uint64_t{0};
        return std::unexpected(write_failed(folder.error().value()));
    }
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and the
    // folder's own stays usable for the deletions.
    const int fd = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(write_failed(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(write_failed(e));
    }
    // Names are gathered first and deleted after the listing is closed, so the directory does not
    // change while it is being read.
    std::vector<std::string> entries;
    // readdir returns null both at the end and on error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name);
        errno = 0;
    }
    const int listed = errno;
    ::closedir(dir);
    if (listed != 0) return std::unexpected(write_failed(listed));
    std::uint64_t removed = 0;
    for (const auto& entry : entries) {
        // An entry that vanished meanwhile is skipped uncounted. Any other failure, such as a
        // subdirectory, ends the sweep with the remaining entries in place.
        if (::unlinkat(folder->fd(), entry.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            return std::unexpected(write_failed(errno));
        }
    }
    return removed;
}

// Returns [start, end) byte pairs that cover the text without gap or overlap; an empty text gives
// none.
std::vector<std::pair<std::size_t, std::size_t>> windows(std::string_view text, std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t start = 0;
    while (start < text.size()) {
        if (text.size() - start <= size) {
            out.emplace_back(start, text.size());
            break;
        }
        std::size_t cut = start + size;
        while (cut > start && cut < text.size() && continuation(cut)) --cut;
        // Reached when size is smaller than the character at start. With size 2 and a three-byte
        // character the cut falls back to start, then moves forward to start + 3, so the loop
        // still advances.
        if (cut <= start) {
            cut = start + 1;
            while (cut < text.size() && continuation(cut)) ++cut;
        }
        // Prefers to end just after the last blank line. With size 10, "Hello\n\nworld again" has
        // its blank line at 5, so the window is 0 to 7 and the next begins at "world". One at
        // position 0 is ignored, as it would give a window of two newlines.
        const auto blank = text.substr(start, cut - start).rfind("\n\n");
        const std::size_t end = blank != std::string_view::npos && blank > 0 ? start + blank + 2 : cut;
        out.emplace_back(start, end);
        start = end;
    }
    return out;
}

namespace {

// Takes one leading plus sign, then digits to the very end; "12a", "-3" and values past 64 bits
// give none.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(sum);
}

}  // namespace

// With offset 6000 the span "12:40" becomes "6012:6040". A candidate whose span is not two numbers
// around a colon is dropped and added to discarded_count.
void shift_into(inference::ExtractionOutput& result, std::uint64_t offset, inference::ExtractionOutput&& window) {
    std::uint64_t bad = 0;
    for (auto& candidate : window.candidates) {
        const std::string_view span = candidate.source_span;
        const auto colon = span.find(':');
        std::optional<std::uint64_t> start, end;
        if (colon != std::string_view::npos) {
            start = decimal(span.substr(0, colon));
            end = decimal(span.substr(colon + 1));
        }
        if (!start || !end) {
            ++bad;
            continue;
        }
        // span views the string replaced here, so it must not be read after this line.
        candidate.source_span = fmt::format("{}:{}", *start + offset, *end + offset);
        result.candidates.push_back(std::move(candidate));
    }
    result.discarded_count = saturating_add(saturating_add(result.discarded_count, window.discarded_count), bad);
    window.candidates.clear();
}

}  // namespace tolvar::memory::import_staging
