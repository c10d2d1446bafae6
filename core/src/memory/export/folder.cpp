/*
 * Writes a snapshot of the memory store as a dated folder of plain files and tracks the work in an
 * operation row. export_cancellable drives it: it starts the row and takes the snapshot, writes
 * the files to a temporary folder inside the destination, reads them back, and only then renames
 * the folder, stamps its name into the main file and writes the audit event. The row's step moves
 * from writing to verified, renamed and audited, then the row is cleared. Helpers that work inside
 * the folder take open descriptors, which stay good across the rename.
 */
#include "memory/export/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "at_rest/protected_files.h"
#include "barrier.h"
#include "db/sql_ids.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "memory/documents.h"
#include "memory/export/snapshot.h"
#include "memory/records.h"
#include "regular_file.h"
#include "startup/interrupted_operations.h"
#include "utf8.h"

namespace tolvar::memory::exports {

namespace fs = std::filesystem;
namespace ops = startup::interrupted_operations;

json::Value to_json(const ExportOutcome& o) {
    return {{"export_id", o.export_id},     {"destination", o.destination}, {"memories", o.memories},
            {"versions", o.versions},       {"documents", o.documents},     {"commitments", o.commitments},
            {"size_bytes", o.size_bytes},   {"repaired", repaired_json(o.repaired)},
            {"left_out", repaired_json(o.left_out)}};
}

// The file and folder names are filled in by position from the constants the writer uses, so the
// text follows them if they change. The format version is a literal here and has to be changed
// along with the default in ExportSnapshot.
std::string readme_text() {
    return fmt::format(
        "# Tolvar export\n"
        "\n"
        "Format version: {0}\n"
        "\n"
        "This folder is a complete, human-readable backup of everything you approved in Tolvar. It is **not "
        "encrypted** — anyone with this folder can read it.\n"
        "\n"
        "## Files\n"
        "\n"
        "- `{1}` — the whole approved store as UTF-8 JSON.\n"
        "- `{2}/` — one file per source document, named by its document id, byte-identical to Tolvar's stored copy.\n"
        "- `{3}` — this file.\n"
        "\n"
        "## `{1}` fields\n"
        "\n"
        "- `format_version` — this schema's version.\n"
        "- `export_id` — this export's own id (also how Tolvar recognises it).\n"
        "- `folder_name` — this folder's own name, as Tolvar saved it.\n"
        "- `generated_at` — when the export was made (UTC).\n"
        "- `memories[]` — every approved memory: `id`, `kind`, `status`, `current_version_id`, `created_at`, "
        "`use_in_answers` (false = private, kept out of answers; a file without it reads as true), and `versions[]`.\n"
        "- `versions[]` — every version: `id`, `content`, `origin_kind`, `origin_ref`, `supersedes_version_id`, "
        "`effective_from`, `created_at`, `retired_at`, and — only for a memory released from a held-back item — a "
        "content-free `release_ancestry` (`released_from_candidate_id`, `released_at`) that never carries the "
        "held-back content.\n"
        "- `corrections[]` — every correction event: `id`, `memory_id`, `prior_version_id`, `actor`, `reason`, "
        "`occurred_at`.\n"
        "- `documents[]` — source-document metadata: `id`, `content_hash`, `origin`, `corpus_class`, `sensitivity`, "
        "`ingested_at`; the bytes are in `{2}/`.\n"
        "- `commitments[]` — every commitment: `id`, `what`, `to_whom`, `direction` (`i_owe` = I owe them, "
        "`owed_to_me` = they owe me; a file without it reads as `i_owe`), `due_date`, `status`, `origin`, "
        "`recorded_at`, `repeat`, `series_id`, and its `note`.\n"
        "- `person_aliases[]` — spellings you said are the same person: `alias` (the one shown under the other), "
        "`canonical`, `created_at`. Omitted when there are none.\n"
        "- `links[]` — each commitment's memory links: `id`, `commitment_id`, `memory_version_id`, `status`, "
        "`created_at`, `retired_at`.\n"
        "- `history[]` — each commitment's field changes: `id`, `commitment_id`, `field`, `old_value`, `new_value`, "
        "`changed_by`, `changed_at`.\n"
        "\n"
        "Rejected and held-back items, the audit trail, and forgotten items are not included. Restoring an export is "
        "not a Tolvar feature in this release.\n",
        "1", main_file, documents_folder, readme_file);
}

// The export's own id is part of the name, so two exports to one destination work in different
// temporary folders.
std::string temp_folder_name(std::string_view export_id) {
    return fmt::format("{}{}.tmp", folder_prefix, export_id);
}

// The system's own message goes to stderr with the context; the returned error carries only one of
// three sentences meant for the person.
CoreError user_write_error(std::string_view context, std::error_code error) {
    std::fputs(fmt::format("export {}: {}\n", context, error.message()).c_str(), stderr);
    // An error number means an errno only in these two categories. A code of any other category
    // becomes 0 and gets the general message.
    const int e = error.category() == std::system_category() || error.category() == std::generic_category()
                      ? error.value()
                      : 0;
    if (e == EPERM || e == EACCES || e == EROFS)
        return CoreError::storage("Tolvar cannot write to that folder. Pick another folder and try again.");
    if (e == ENOSPC)
        return CoreError::storage("There is not enough free space in that folder. Pick another folder and try again.");
    return CoreError::storage("Tolvar could not write to that folder. Pick another folder and try again.");
}

namespace {

// Tries the plain dated name first, then adds a number from 2 up: with 2024-05-01 and 2024-05-01-2
// both taken, the result ends in 2024-05-01-3. That makes 10000 names for one prefix and date
// before it gives up.
Result<std::string> free_name(std::string_view prefix, std::string_view date,
                              const std::function<bool(const std::string&)>& taken) {
    const std::string base = fmt::format("{}{}", prefix, date);
    if (!taken(base)) return base;
    for (int n = 2; n <= 10000; ++n) {
        auto candidate = fmt::format("{}-{}", base, n);
        if (!taken(candidate)) return candidate;
    }
    return std::unexpected(CoreError::storage("too many same-day exports to find a free name"));
}

}  // namespace

// Anything at the name holds it, a link to nothing among them.
Result<std::string> free_folder_name_in(int folder, std::string_view prefix, std::string_view date) {
    return free_name(prefix, date, [folder](const std::string& name) {
        struct stat st {};
        return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    });
}

// Works by path and follows links, so a link whose target is gone leaves the name free here, while
// free_folder_name_in counts it as taken.
Result<fs::path> free_folder_name(const fs::path& destination, std::string_view prefix, std::string_view date) {
    auto name = free_name(prefix, date, [&](const std::string& n) {
        struct stat st {};
        return ::stat((destination / n).c_str(), &st) == 0;  // follows links: a link to anything holds the name
    });
    if (!name) return std::unexpected(name.error());
    return destination / *name;
}

// Packs the id and the counts into one string. For id x with two memories of one and three
// versions, five documents and no commitments it gives
// x;memories=2;versions=4;documents=5;commitments=0.
std::string audit_entity_id(const ExportSnapshot& s) {
    std::uint64_t versions = 0;
    for (const auto& m : s.memories) versions += m.versions.size();
    return fmt::format("{};memories={};versions={};documents={};commitments={}", s.export_id, s.memories.size(),
                       versions, s.documents.size(), s.commitments.size());
}

namespace {

// Every file under the open folder, each folder on the way opened from its
// parent's descriptor, never through a link.
Result<std::uint64_t> folder_size_in(int folder) {
    auto failed = [](int e) {
        return std::unexpected(CoreError::storage("could not size export: " + std::error_code(e, std::system_category()).message()));
    };
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and the
    // caller's stays open. A duplicate shares its read position with the original, which is why
    // the listing is rewound before it is read.
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Kept before close, which may set errno itself.
        const int e = errno;
        ::close(fd);
        return failed(e);
    }
    std::uint64_t total = 0;
    // Subfolders are only noted during the listing and walked once it has ended.
    std::vector<std::string> folders;
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // A link counts with its own size, not its target's. Folders add only what lies in them: a
        // 100 byte file beside a subfolder holding 50 bytes gives 150.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            ::closedir(dir);
            return failed(e);
        }
        if (S_ISDIR(st.st_mode))
            folders.emplace_back(name);
        else
            total += static_cast<std::uint64_t>(st.st_size);
    }
    // From here a failure replaces the total and breaks out of the loop instead of returning, so
    // that closedir is still reached. The listing must stay open until then, because the
    // subfolders are opened from its descriptor.
    Result<std::uint64_t> out = total;
    for (const auto& name : folders) {
        auto inner = durable_file::Folder::open_in(fd, name);
        if (!inner) {
            out = failed(inner.error().value());
            break;
        }
        auto size = folder_size_in(inner->fd());
        if (!size) {
            out = std::unexpected(size.error());
            break;
        }
        *out += *size;
    }
    ::closedir(dir);
    return out;
}

}  // namespace

Result<std::uint64_t> folder_size(const fs::path& folder) {
    auto opened = durable_file::Folder::open(folder);
    if (!opened)
        return std::unexpected(CoreError::storage("could not size export: " + opened.error().message()));
    return folder_size_in(opened->fd());
}

// The date comes from SQLite's clock in UTC. A failed query or a null gives 1970-01-01, so a
// folder can still be named.
std::string today_utc(db::Connection& conn) {
    auto date = conn.query_value<std::string>("SELECT strftime('%Y-%m-%d', 'now')");
    if (!date || !*date) return "1970-01-01";
    return **date;
}

namespace {

// A file of the export's folder, inside the folder opened as `folder`: made
// new, so a name planted there is replaced, never written through.
std::error_code write_file_in(int folder, const std::string& name, std::string_view bytes, bool sync) {
    // Nothing at the name is the usual case and no error. A folder at the name cannot be unlinked,
    // so the write stops there with that error.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return {errno, std::system_category()};
    auto made = durable_file::create_new(name, 0600, folder);
    if (!made) return made.error();
    const int fd = *made;
    std::error_code ec = durable_file::write_all(fd, bytes);
    // The first error wins: a failed write skips the flush, and the close below runs in every case
    // but reports its own error only when nothing failed before it.
    if (!ec && sync && ::fsync(fd) != 0) ec = {errno, std::system_category()};
    if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
    return ec;
}

// Opens the parent folder and hands on the last part of the path, so files named by path are made
// the same way as those named within an open folder.
std::error_code write_file(const fs::path& path, std::string_view bytes, bool sync) {
    auto folder = durable_file::Folder::open(path.parent_path());
    if (!folder) return folder.error();
    return write_file_in(folder->fd(), path.filename().string(), bytes, sync);
}

}  // namespace

// syncfs flushes the whole file system that holds the folder, so it may also wait for writes that
// have nothing to do with the export.
std::error_code sync_file_system(int folder) {
    if (::syncfs(folder) != 0) return {errno, std::system_category()};
    return {};
}

// One flush of the file system under folder for every file written there:
// the writes go out together instead of one file's wait after another.
std::error_code sync_file_system(const fs::path& folder) {
    auto opened = durable_file::Folder::open(folder);
    if (!opened) return opened.error();
    return sync_file_system(opened->fd());
}

// Returns success only after the file's bytes were flushed. This covers the file alone; its entry
// in the folder needs a flush of the folder.
std::error_code write_synced_file(const fs::path& path, std::string_view bytes) { return write_file(path, bytes, true); }
// Does not flush. A caller that writes many files can follow them with one sync_file_system.
std::error_code write_private_file(const fs::path& path, std::string_view bytes) { return write_file(path, bytes, false); }
std::error_code write_private_file_in(int folder, const std::string& name, std::string_view bytes) {
    return write_file_in(folder, name, bytes, false);
}

namespace {

// The whole file in one read into a string of its size; a FIFO or a folder
// put at its name is refused, not waited on, and one past its kind's bound
// named so, never read.
Result<std::string> read_plain_in(int folder, const std::string& name, std::uint64_t limit) {
    auto failed = [](int e) { return std::unexpected(CoreError::storage(std::error_code(e, std::system_category()).message())); };
    auto file = open_regular_file_in(folder, name, limit);
    if (!file) {
        // The size bound is told apart first so that the message can name the limit. After it come
        // system errors, then things at the name that are no regular file.
        if (file.error().kind == NotRegularKind::too_large)
            return std::unexpected(CoreError::storage(fmt::format("found a file past the {} bytes it can hold", limit)));
        if (file.error().os_error != 0) return failed(file.error().os_error);
        return std::unexpected(CoreError::storage("found " + describe(file.error())));
    }
    std::string out(static_cast<std::size_t>(file->size()), '\0');
    std::size_t done = 0;
    // One read may return less than was asked: a 10 byte file may come as 4 bytes and then 6. An
    // interrupted read is tried again, and an early end means the file has shrunk since it was
    // opened.
    while (done < out.size()) {
        const ssize_t n = ::read(file->fd(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes that were never filled when the file ended early.
    out.resize(done);
    return out;
}

// mkdir -p with 0700 for what it makes; errno kept.
std::error_code make_folders(const fs::path& path) {
    // Builds the path up part by part: /a/b/ tries /a and then /a/b, skipping the root and the
    // empty part that a trailing slash leaves.
    fs::path so_far;
    for (const auto& part : path) {
        so_far /= part;
        if (so_far == so_far.root_path() || part.empty()) continue;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
    }
    // mkdir's "already exists" is accepted above for anything at the name, a plain file too, so
    // the end of the path is checked here. stat follows links, so a link to a folder is accepted
    // as the destination. An empty path makes nothing and fails here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {errno, std::system_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

// A folder made inside the open folder `parent` (or found there, when it is
// a folder and no link) and opened from it.
std::expected<durable_file::Folder, std::error_code> make_folder_in(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
    return durable_file::Folder::open_in(parent, name);
}

// The temporary folder, made and written inside the open destination: every
// file reached from the descriptor of the folder it sits in.
Result<durable_file::Folder> write_temp_folder(int destination, const fs::path& stored_documents,
                                               const std::string& id, const ExportSnapshot& s,
                                               const CancelCheck& cancel, std::vector<std::string>& lost) {
    // A failure in this function leaves what was written so far; the caller removes the temporary
    // folder by its name.
    auto temp = make_folder_in(destination, temp_folder_name(id));
    if (!temp) return std::unexpected(user_write_error("could not create the temp export folder", temp.error()));
    auto docs = make_folder_in(temp->fd(), std::string(documents_folder));
    if (!docs) return std::unexpected(user_write_error("could not create the documents folder", docs.error()));
    const std::string main = encode_export_file(s);
    if (failure_injection::fail_at("memory::export::temp_write"))
        return std::unexpected(CoreError::storage("the destination write failed (injected mid-write)"));
    // Files are written without a flush of their own. The single flush after the loop covers them
    // all.
    if (auto ec = write_file_in(temp->fd(), std::string(main_file), main, false))
        return std::unexpected(user_write_error("could not write the main export file", ec));
    if (auto ec = write_file_in(temp->fd(), std::string(readme_file), readme_text(), false))
        return std::unexpected(user_write_error("could not write the README", ec));
    for (const auto& doc : s.documents) {
        // Asked before each document, so a cancelled export finishes at most the copy in hand.
        if (cancel && cancel()) return std::unexpected(CoreError(errors::Cancelled{}));
        // The bound depends on the document's origin, and verify_written applies the same one to
        // the exported copy.
        const std::uint64_t limit = stored_copy_limit(doc.origin);
        // Through no link at the copies' folder or a copy's name: the data
        // folder's own files only.
        auto stored = at_rest::read_protected_under(stored_documents.parent_path(),
                                                    stored_documents.filename() / doc.id, limit);
        // Only a view into the buffer held by stored, so it has to be used within this turn of the
        // loop. It stays empty for a missing copy, which is what gets written then.
        std::string_view bytes;
        if (!stored && stored.error().too_large) {
            return std::unexpected(CoreError(errors::DocumentTooLarge{limit, stored.error().size}));
        } else if (stored) {
            bytes = {reinterpret_cast<const char*>(stored->data()), stored->size()};
        } else if (stored.error().code == std::errc::no_such_file_or_directory) {
            // A lost copy must not fail this and every later export: it goes
            // out empty, and its id is said once.
            std::fputs(fmt::format("export: stored document {} is missing; exported empty\n", doc.id).c_str(), stderr);
            // verify_written needs this list: an empty file would not match the hash in the
            // document's record, so it has to know which copies are meant to be empty.
            lost.push_back(doc.id);
        } else {
            return std::unexpected(
                CoreError::storage(fmt::format("could not read stored document {}: {}", doc.id, stored.error().message)));
        }
        if (auto ec = write_file_in(docs->fd(), doc.id, bytes, false))
            return std::unexpected(user_write_error("could not write an exported document", ec));
    }
    // The contents are flushed first, then the entries of the documents folder, then those of the
    // temporary folder. All of it comes before the rename, so the final name is not given to a
    // folder whose files are still waiting to be written.
    if (auto ec = sync_file_system(temp->fd())) return std::unexpected(user_write_error("could not write an exported document", ec));
    if (auto ec = durable_file::sync_folder(docs->fd()))
        return std::unexpected(user_write_error("could not write an exported document", ec));
    if (auto ec = durable_file::sync_folder(temp->fd())) return std::unexpected(user_write_error("could not write the README", ec));
    // The caller goes on using this descriptor for the check, the stamp and the size, also after
    // the folder has its final name.
    return std::move(*temp);
}

// Read back through the folder written, never its name: the name may lead
// elsewhere by now.
Result<> verify_written(int folder, const ExportSnapshot& s, const std::vector<std::string>& lost) {
    // Checks both halves of the export: the main file must decode to the same snapshot, and each
    // document copy must match its record.
    auto bytes = read_plain_in(folder, std::string(main_file), main_file_limit);
    if (!bytes) return std::unexpected(CoreError::storage("verification could not read the main file: " + bytes.error().message()));
    auto decoded = decode_export_file(*bytes);
    if (!decoded) return std::unexpected(CoreError::storage("verification could not parse the main file: " + decoded.error().text()));
    // Which rows were repaired or left out is said to the person, never written.
    decoded->repaired = s.repaired;
    decoded->left_out = s.left_out;
    // The comparison covers every snapshot member. One added later must be encoded and decoded, or
    // copied over as the two lists above are, or every export that fills it fails here.
    if (!(*decoded == s)) return std::unexpected(CoreError::storage("verification: the written export does not match the snapshot"));
    auto docs = durable_file::Folder::open_in(folder, std::string(documents_folder));
    if (!docs) return std::unexpected(CoreError::storage("verification could not open the documents folder: " + docs.error().message()));
    for (const auto& doc : s.documents) {
        auto copy = read_plain_in(docs->fd(), doc.id, stored_copy_limit(doc.origin));
        if (!copy)
            return std::unexpected(CoreError::storage(
                fmt::format("verification could not read exported document {}: {}", doc.id, copy.error().message())));
        const bool was_lost = std::find(lost.begin(), lost.end(), doc.id) != lost.end();
        // A lost document passes only if its copy is empty; any other passes only if the SHA-256
        // of its copy equals the recorded content hash.
        if (was_lost ? !copy->empty() : sha256_hex(*copy) != doc.content_hash)
            return std::unexpected(CoreError::storage(fmt::format("verification: document {} hash does not match its record", doc.id)));
    }
    return {};
}

// Results are ignored because the caller already has the error that matters. The row is marked
// failed before it is cleared, so if only the clearing fails the row still shows how the export
// ended.
void abandon_operation(db::ChatDb& store, const std::string& row) {
    (void)store.with_conn([&](db::Connection& c) -> Result<> {
        (void)ops::update_step(c, row, "failed");
        (void)ops::clear(c, row);
        return {};
    });
}

// A step that cannot be recorded does not stop the export; the row then keeps the step before it.
void record_step(db::ChatDb& store, const std::string& row, std::string_view step) {
    (void)store.with_conn([&](db::Connection& c) -> Result<> {
        (void)ops::update_step(c, row, step);
        return {};
    });
}

// Component by component: a trailing or doubled separator makes no difference.
bool same_folder(fs::path a, fs::path b) {
    // A normal path that ends in a separator has no file name, so its parent is taken: /a//b/
    // becomes /a/b/ and then /a/b, equal to /a/b. This compares text only, so a link and the
    // folder it leads to count as different.
    auto normal = [](fs::path p) {
        p = p.lexically_normal();
        return p.has_filename() || !p.has_parent_path() ? p : p.parent_path();
    };
    return normal(std::move(a)) == normal(std::move(b));
}

// Clears rows an earlier export to this destination left at "audited": its
// folder is finished, and a new export is what the person asked for now.
Result<> clear_audited(db::Connection& c, const std::string& destination) {
    auto open = ops::list_open(c);
    if (!open) return std::unexpected(CoreError::from_sqlite(open.error()));
    for (const auto& op : *open) {
        // Rows of other operations, and exports that stopped at any other step, are left alone.
        if (op.operation_type != ops::OperationType::export_ || op.last_completed_step != "audited") continue;
        // The entity id has the form id|dest=path, as export_cancellable writes it. The cut is at
        // the first bar, and a UUID holds none, so a bar inside the path stays part of the path.
        auto bar = op.entity_id.find('|');
        if (bar == std::string::npos) continue;
        std::string_view rest = std::string_view(op.entity_id).substr(bar + 1);
        if (!rest.starts_with("dest=")) continue;
        // Five is the length of dest= just matched.
        rest.remove_prefix(5);
        if (rest.empty()) continue;
        if (rest == destination || same_folder(fs::path(rest), fs::path(destination)))
            (void)ops::clear(c, op.id);
    }
    return {};
}

}  // namespace

std::error_code make_private_folders(const fs::path& path) { return make_folders(path); }

namespace {

// `folder` is the finished folder's descriptor, `name` its name now.
Result<> stamp_folder_name_in(int folder, const std::string& name) {
    // The name is about to be stored in a UTF-8 JSON file, so bytes that are not valid UTF-8 are
    // refused before anything is read or written.
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::unexpected(CoreError::storage("the chosen export folder name is not usable text"));
    // Works from the file on disk and not from a snapshot in memory, so stamp_folder_name can do
    // the same with nothing but a path.
    auto bytes = read_plain_in(folder, std::string(main_file), main_file_limit);
    if (!bytes)
        return std::unexpected(CoreError::storage("could not read the finished export for its folder stamp: " + bytes.error().message()));
    auto decoded = decode_export_file(*bytes);
    if (!decoded)
        return std::unexpected(CoreError::storage("the finished export does not parse for its folder stamp: " + decoded.error().text()));
    // Only this member changes. The repaired and left-out lists are empty after decoding, which
    // costs nothing because the encoder does not write them.
    decoded->folder_name = name;
    if (auto placed = durable_file::place_in(folder, std::string(main_file), encode_export_file(*decoded)); !placed)
        return std::unexpected(CoreError::storage(
            (placed.error().step == durable_file::Failure::Step::write ? "could not write the folder stamp: "
                                                                       : "could not land the folder stamp: ") +
            placed.error().code.message()));
    return {};
}

}  // namespace

Result<> stamp_folder_name(const fs::path& folder) {
    auto opened = durable_file::Folder::open(folder);
    if (!opened) return std::unexpected(CoreError::storage("could not open the finished export: " + opened.error().message()));
    // A path with a trailing slash has an empty file name and is refused by the name check, so the
    // folder has to be passed without one.
    return stamp_folder_name_in(opened->fd(), folder.filename().string());
}

Result<ExportOutcome> export_cancellable(db::ChatDb& store, const inference::DataPaths& paths,
                                         const std::string& destination, const CancelCheck& cancel) {
    struct Started {
        std::string id, row;
        ExportSnapshot snapshot;
        // Lives as long as started does, to the end of the function, so it is held while the
        // documents are copied, checked, renamed and audited.
        barrier::ReaderGuard guard;
    };
    auto started = store.with_conn([&](db::Connection& c) -> Result<Started> {
        // Runs before this export has a row, so only rows of earlier exports can be cleared.
        TRY(clear_audited(c, destination));
        auto id = c.query_value<std::string>(fmt::format("SELECT {}", db::uuid_v4_sql));
        if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
        if (!*id) return std::unexpected(CoreError::storage("no export id"));
        // The row exists before the snapshot is taken, so every failure from here on has to end
        // it. clear_audited relies on the form of this entity id.
        auto row = ops::start(c, ops::OperationType::export_, fmt::format("{}|dest={}", **id, destination), "writing");
        if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
        // Does the work of abandon_operation on the connection at hand, since this already runs
        // inside with_conn.
        auto abandon = [&] {
            (void)ops::update_step(c, *row, "failed");
            (void)ops::clear(c, *row);
        };
        auto snap = snapshot(paths.db, **id);
        if (!snap) {
            abandon();
            return std::unexpected(snap.error());
        }
        // The ids to enter come from the snapshot, so this can only follow it.
        auto guard = barrier::enter(exported_ids(*snap));
        if (!guard) {
            abandon();
            return std::unexpected(guard.error());
        }
        return Started{**id, *row, std::move(*snap), std::move(*guard)};
    });
    if (!started) return std::unexpected(started.error());
    const auto& [id, row, snap, guard] = *started;
    const fs::path dest(destination);
    const std::string temp_name = temp_folder_name(id);
    // Stays -1 until the destination is open. fail sees the later value because it captures by
    // reference, and temp_made must be false until then.
    int folder = -1;
    // The one way out for errors up to the rename: removes the temporary folder if there may be
    // one, ends the row and passes the error on.
    auto fail = [&](CoreError error, bool temp_made) -> Result<ExportOutcome> {
        if (temp_made) durable_file::remove_tree_in(folder, temp_name);
        abandon_operation(store, row);
        return std::unexpected(std::move(error));
    };

    // Cancelling here leaves the destination untouched, as not even its folder has been made.
    if (cancel && cancel()) return fail(CoreError(errors::Cancelled{}), false);
#ifdef TOLVAR_TEST_HOOKS
    if (const char* at = std::getenv("TOLVAR_FAIL_AT"); at && std::string_view(at) == "memory::export::write")
        return fail(CoreError::storage("the destination write failed (injected)"), false);
#endif
    if (auto ec = make_folders(dest)) return fail(user_write_error("could not create the destination folder", ec), false);
    // The folder is opened once and every step after goes through it, so a
    // destination swapped for a link meanwhile is never written through, and
    // what a failure leaves is removed from the folder it was written in.
    auto chosen = durable_file::Folder::open(dest);
    if (!chosen) return fail(user_write_error("could not open the destination folder", chosen.error()), false);
    folder = chosen->fd();
    std::vector<std::string> lost;
    auto written = write_temp_folder(folder, paths.source_documents, id, snap, cancel, lost);
    // Passes true for any failure in the writing, since it may have stopped with the folder half
    // filled.
    if (!written) return fail(written.error(), true);
    if (auto verified = verify_written(written->fd(), snap, lost); !verified) return fail(verified.error(), true);
    record_step(store, row, "verified");
    failure_injection::kill_at("memory::export::after_write");
    failure_injection::pause_at("memory::export::mid_write");
    failure_injection::kill_at("memory::export::before_rename");
    // The last point at which a cancel is heeded. After the rename the export is carried through.
    if (cancel && cancel()) return fail(CoreError(errors::Cancelled{}), true);

    // The date is read now and not at the start, so an export that runs past midnight UTC bears
    // the date on which it was finished.
    const std::string date = store.with_conn([](db::Connection& c) -> Result<std::string> { return today_utc(c); })
                                 .value_or("1970-01-01");
    auto final_name = free_folder_name_in(folder, folder_prefix, date);
    if (!final_name) return fail(final_name.error(), true);
    // Both names lie in the same open folder, so the move is one step and the final name never
    // shows a half-written export.
    if (::renameat(folder, temp_name.c_str(), folder, final_name->c_str()) != 0)
        return fail(user_write_error("could not move the export into place", {errno, std::system_category()}), true);
    (void)durable_file::sync_folder(folder);
    record_step(store, row, "renamed");
    failure_injection::kill_at("memory::export::after_rename");
    const fs::path final_path = dest / *final_name;

    // The descriptor still leads to the folder under its new name. Errors from here on return
    // without fail: the finished folder stays, and the row keeps the last step recorded.
    TRY(stamp_folder_name_in(written->fd(), *final_name));
    TRY(store.with_conn([&](db::Connection& c) -> Result<> { return write_audit_event(c, "export", "export", audit_entity_id(snap)); }));
    // The step clear_audited looks for. If the process ends before the row is cleared below, the
    // next export to the same destination clears it.
    record_step(store, row, "audited");
    failure_injection::kill_at("memory::export::after_audit");
    (void)store.with_conn([&](db::Connection& c) -> Result<> {
        (void)ops::clear(c, row);
        return {};
    });

    ExportOutcome out;
    out.export_id = id;
    // A path may hold bytes that are not UTF-8, so the reported one is made valid text and may
    // differ from the real path in those places.
    out.destination = utf8::lossy(final_path.string());
    out.memories = snap.memories.size();
    for (const auto& m : snap.memories) out.versions += m.versions.size();
    out.documents = snap.documents.size();
    out.commitments = snap.commitments.size();
    // Measured after the stamp, so the added folder name is counted. The export is already
    // complete, so a failed measurement reports 0 instead of an error.
    out.size_bytes = folder_size_in(written->fd()).value_or(0);
    out.repaired = snap.repaired;
    out.left_out = snap.left_out;
    return out;
}

}  // namespace tolvar::memory::exports
