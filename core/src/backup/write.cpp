/*
 * Writes the full export as one zip archive in a folder the user picked. The entries are built
 * first, then streamed into a ".part" file, synced, read back and checked, and only then renamed
 * to the final name, so a half-written archive does not appear under that name. Folder operations
 * after the opening go through one folder descriptor. Errors are turned into a fixed sentence for
 * the user, with the technical detail sent to stderr.
 */
#include "backup/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "backup/zip.h"
#include "barrier.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "regular_file.h"
#include "startup/disk_space.h"
#include "utf8.h"

namespace tolvar::backup::write {

namespace fs = std::filesystem;
using at_rest::FileError;

json::Value to_json(const ExportWritten& w) {
    json::Value out = json::Value::object();
    out["path"] = w.path;
    out["file_name"] = w.file_name;
    entries::add_counts(out, w.counts);
    out["size_bytes"] = w.size_bytes;
    out["repaired"] = memory::exports::repaired_json(w.repaired);
    out["left_out"] = memory::exports::repaired_json(w.left_out);
    return out;
}

// The step and system message go to stderr; the caller gets one of three fixed sentences. The step
// is printed with an explicit length because a string_view need not end in a null.
CoreError write_failure(std::string_view step, const FileError& error) {
    std::fprintf(stderr, "backup %.*s: %s\n", static_cast<int>(step.size()), step.data(), error.message.c_str());
    // Maps a system-category code to its portable condition, so the errno constants below can be
    // compared. A code with no generic equivalent, or no code at all, becomes 0 and gets the
    // general sentence.
    const auto condition = error.code.default_error_condition();
    const int code = error.code && condition.category() == std::generic_category() ? condition.value() : 0;
    if (code == EACCES || code == EPERM || code == EROFS)
        return CoreError::storage("Tolvar cannot write to that folder. Pick another folder and try again.");
    if (code == ENOSPC || code == EDQUOT)
        return CoreError::storage("There is not enough free space in that folder. Pick another folder and try again.");
    return CoreError::storage("Tolvar could not write to that folder. Pick another folder and try again.");
}

// The zip size limit is recognised by its text inside the error message, so the zip code must keep
// that text in what it reports. It is passed on because picking another folder, as write_failure
// advises, would not help.
CoreError archive_failure(std::string_view step, const FileError& error) {
    if (error.message.find(zip::too_large_text) != std::string::npos)
        return CoreError::storage(std::string(zip::too_large_text));
    return write_failure(step, error);
}

namespace {

FileError errno_error(int code) {
    std::error_code ec(code, std::generic_category());
    return FileError{ec.message(), ec};
}

// Keeps the number and message but files the code under the generic category, the one
// write_failure compares.
FileError fs_error(const std::error_code& ec) {
    return FileError{ec.message(), std::error_code(ec.value(), std::generic_category())};
}

// Links are not followed, so a link whose target is gone still counts as a taken name.
bool exists_any(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes the rename itself durable.
void sync_folder(int folder) {
    // Only an interrupted call is repeated. Another error ends the loop unreported; by then the
    // archive already has its final name.
    while (::fsync(folder) != 0 && errno == EINTR) {
    }
}

// Owns one descriptor and closes it on every way out. An explicit close returns the result, which
// the destructor has to ignore.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        if (fd_ < 0) return 0;
        const int r = ::close(fd_);
        // Forgotten even when close fails: the number may already belong to another open file, and
        // closing it again would hit that one. It also makes the destructor do nothing after an
        // explicit close.
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// The archive parses and every checksum holds, read where its parts lie:
// never held whole, however large the export.
Result<> verify(const RegularFile& archive) {
    if (auto checked = zip::check_stored(zip::Source(archive)); !checked)
        return std::unexpected(
            CoreError::storage(fmt::format("the export failed its own integrity check: {}", checked.error())));
    return {};
}

// Steps 7 to 11: everything that, when it fails, takes the ".part" file with it.
Result<> write_part(int fd, const entries::BuiltEntries& built, const Progress& progress, const Cancelled& cancelled,
                    std::vector<memory::exports::RepairedWording>& left_out) {
    zip::ZipWriter writer(fd);
    const auto total = static_cast<std::uint32_t>(built.entries.size());
    std::uint32_t done = 0;
    for (const auto& entry : built.entries) {
        // Skipped before the first entry, so the gate lies strictly between two parts.
        if (done > 0) failure_injection::gate_at("backup::export::between_parts");
        // Asked before each entry and once more after verification, so a cancel during the last
        // entry or the sync still stops the export before the rename.
        if (cancelled()) return std::unexpected(CoreError(errors::Cancelled{}));
        at_rest::FileResult<> added;
        if (const auto* bytes = std::get_if<entries::Bytes>(&entry.source)) {
            added = writer.add_stored(entry.name, *bytes);
        } else {
            const auto& file = std::get<entries::StoredFile>(entry.source);
            auto read = at_rest::read_protected_under(file.root, file.rel, file.limit);
            // The order of the three checks matters: a file over its limit gets its own typed
            // error, other read failures stop the export, and only a missing file falls through to
            // be left out.
            if (!read && read.error().too_large)
                return std::unexpected(CoreError(errors::DocumentTooLarge{file.limit, read.error().size}));
            if (!read && read.error().code != std::errc::no_such_file_or_directory)
                return std::unexpected(CoreError::storage(
                    fmt::format("could not read stored document {}: {}", entry.name, read.error().message)));
            // No copy on this device (one a paired device holds, one lost): an
            // empty file would restore as a document with no words.
            if (!read) {
                // A skipped document still advances the progress: with three entries and one
                // missing, the caller sees 1, 2 and 3 of 3.
                left_out.push_back({"source_document", file.id, "file", file.label});
                progress(++done, total);
                continue;
            }
            added = writer.add_stored(entry.name, *read);
        }
        if (!added) return std::unexpected(archive_failure("could not write a part", added.error()));
        progress(++done, total);
    }
    if (auto f = writer.finish(); !f) return std::unexpected(archive_failure("could not finish the archive", f.error()));
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete archive.
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(write_failure("could not sync the archive", errno_error(errno)));
    }
    // Read back through the descriptor written, not the name: the name may
    // lead elsewhere by now.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return std::unexpected(write_failure("could not re-read the archive for verification", errno_error(errno)));
    // The duplicate shares the file offset, so the rewind above holds for it too, and closing it
    // leaves fd open for the caller's size check and close.
    auto reread = RegularFile::checked(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!reread)
        return std::unexpected(
            write_failure("could not re-read the archive for verification", errno_error(reread.error().os_error)));
    TRY(verify(*reread));
    if (cancelled()) return std::unexpected(CoreError(errors::Cancelled{}));
    return {};
}

}  // namespace

Result<ExportWritten> export_everything(const inference::DataPaths& paths, const fs::path& destination,
                                        const Progress& progress, const Cancelled& cancelled) {
    startup::disk_space::RealSpaceProbe probe;
    // Only whether the free space can be measured counts here; if it cannot, the export stops
    // before a folder is created.
    if (!probe.available_bytes(destination)) return std::unexpected(CoreError(errors::SpaceUnverified{}));
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(write_failure("could not create the destination folder", fs_error(ec)));
    // The folder is opened once and every step after goes through it, so a
    // destination swapped for a link meanwhile is never written through.
    auto opened = durable_file::Folder::open(destination);
    if (!opened) return std::unexpected(write_failure("could not open the destination folder", fs_error(opened.error())));
    const int folder = opened->fd();

    auto built = TRY(entries::build_entries(paths));
    // Entered with the ids the built entries name, hence after building. The guard lives until the
    // function returns, so it spans the writing and the rename.
    auto guard = TRY(barrier::enter(built.ids));

    const std::string base = "tolvar-everything-" + built.date;
    std::string file_name;
    // The first name has no number and the next starts at 2: if base.zip and base-2.zip exist, n
    // reaches 3 and base-3.zip is taken.
    for (std::uint32_t n = 1;; ++n) {
        file_name = n == 1 ? base + ".zip" : fmt::format("{}-{}.zip", base, n);
        if (!exists_any(folder, file_name)) break;
    }
    const std::string part = file_name + ".part";

    // Every memory and chat in clear: readable by this user alone, and never
    // written through a link planted at the part's name (a part an earlier
    // run left is its own name, not a link's target, and goes first).
    ::unlinkat(folder, part.c_str(), 0);
    auto made = durable_file::create_new(part, 0600, folder);
    if (!made) return std::unexpected(write_failure("could not create the temp file", fs_error(made.error())));
    Fd fd(*made);
    auto written = write_part(fd.get(), built, progress, cancelled, built.left_out);
    struct stat st {};
    // The size is read while the descriptor is still open, and only for an archive that passed its
    // check.
    if (written && ::fstat(fd.get(), &st) != 0)
        written = std::unexpected(write_failure("could not read the export size", errno_error(errno)));
    // Closed by hand because close can be the first call to report a failed write. An earlier
    // error is kept over this one.
    const int closed = fd.close();
    if (written && closed != 0) written = std::unexpected(write_failure("could not sync the archive", errno_error(errno)));
    // Cancellation and a failed check also arrive here, so they remove the part file as a write
    // error does.
    if (!written) {
        ::unlinkat(folder, part.c_str(), 0);
        return std::unexpected(written.error());
    }
    // Both names lie in the same open folder, so the rename is a single step: a reader sees the
    // complete archive or none.
    if (::renameat(folder, part.c_str(), folder, file_name.c_str()) != 0)
        return std::unexpected(write_failure("could not move the export into place", errno_error(errno)));
    sync_folder(folder);
    // The path is made valid UTF-8 for the JSON result, so for a folder with other bytes in its
    // name it may differ from the real path.
    return ExportWritten{utf8::lossy((destination / file_name).string()), file_name, built.counts,
                         static_cast<std::uint64_t>(st.st_size), std::move(built.repaired),
                         std::move(built.left_out)};
}

}  // namespace tolvar::backup::write
