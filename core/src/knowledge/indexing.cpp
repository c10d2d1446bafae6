// Walking a knowledge folder and indexing its files. Each file is read,
// hashed, extracted and embedded with the store unlocked; its rows are then
// written in one transaction that checks again whether it changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "db/tx.h"
#include "failure_injection.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/static_model.h"
#include "memory/ingest.h"
#include "ocr/ocr.h"
#include "memory/records.h"
#include "memory/vectors.h"
#include "pdf_text/page_reader.h"
#include "utf8.h"

namespace tolvar::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view file_insert =
    "INSERT INTO knowledge_file (id, folder_id, rel_path, size_bytes, mtime_ms, sha256, indexed_at) VALUES ((lower(hex("
    "randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', "
    "(abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))), ?1, ?2, ?3, ?4, ?5, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
constexpr std::string_view passage_insert =
    "INSERT INTO knowledge_passage (id, file_id, ordinal, text, context_prefix, model_id, vector) VALUES ((lower(hex("
    "randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', "
    "(abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))), ?1, ?2, ?3, NULL, ?4, "
    "?5) RETURNING id";
constexpr std::string_view file_lookup = "SELECT id FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2";

// Whether the row of this file holds these bytes; its time is brought up to date.
Result<bool> keep_if_unchanged(db::Connection& conn, std::string_view folder_id, std::string_view rel,
                               std::string_view sha, std::uint64_t size, std::int64_t mtime_ms) {
    auto id = TRY(conn.query_value<std::string>(file_lookup, folder_id, rel));
    if (!id) return false;
    auto same = TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM knowledge_file WHERE id = ?1 AND sha256 = ?2 AND size_bytes = ?3", *id, sha,
        static_cast<std::int64_t>(size)));
    if (same.value_or(0) < 1) return false;
    TRY(conn.execute("UPDATE knowledge_file SET mtime_ms = ?1 WHERE id = ?2", mtime_ms, *id));
    return true;
}

memory::OcrReader page_reader() {
    return [](std::span<const std::uint8_t> pdf, const pdf_text::PageProgress& on_page, pdf_text::Deadline deadline) {
        // No data folder here: the system's language data, when installed, reads the scans.
        return pdf_text::read_pages(ocr::page_reader({}), pdf, on_page, {}, deadline);
    };
}

FileSkip skip_of(const NotRegular& why) {
    if (is_not_a_file(why.kind)) return FileSkip::not_a_file;
    if (why.kind == NotRegularKind::too_large) return FileSkip::too_large;
    return FileSkip::unreadable;
}

// One rule for the walk and a single changed name alike: what sits at the
// name decides before its name does, so a FIFO called "notes.md" or "pipe"
// is not a file either way and is never opened.
FileSkip entry_skip(const fs::file_status& status, const fs::path& path) {
    if (!fs::is_regular_file(status)) return FileSkip::not_a_file;
    return format_for_path(path) ? FileSkip::none : FileSkip::not_read;
}

std::string_view reason_of(FileSkip why) {
    switch (why) {
        case FileSkip::not_a_file: return "not_a_file";
        case FileSkip::too_large: return "too_large";
        case FileSkip::unreadable: return "unreadable";
        case FileSkip::too_slow: return "too_slow";
        case FileSkip::read_later: return "read_later";
        default: return "not_read";
    }
}

// The name's skip row: kept with its reason, or gone once it was indexed.
// `refused` is the hash of bytes whose text could not be had, so the same
// bytes are not read again; any other skip is judged anew each time.
Result<> record_skip(db::Connection& conn, std::string_view folder_id, std::string_view rel, FileSkip why,
                     std::optional<std::string_view> refused = std::nullopt) {
    if (why == FileSkip::none) {
        TRY(conn.execute("DELETE FROM knowledge_skip WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        return {};
    }
    TRY(conn.execute("INSERT INTO knowledge_skip (folder_id, rel_path, reason, sha256) VALUES (?1, ?2, ?3, ?4) ON "
                     "CONFLICT (folder_id, rel_path) DO UPDATE SET reason = excluded.reason, sha256 = excluded.sha256",
                     folder_id, rel, reason_of(why), refused));
    return {};
}

// Why these very bytes were refused before, if they were: at this name, or
// at any other name of any folder, so a copy of a slow file is not read
// into the same failure again. A refusal found at another name is kept at
// this one too, so the folder's row counts it and names its reason.
Result<FileSkip> refused_before(db::Connection& conn, std::string_view folder_id, std::string_view rel,
                                std::string_view sha, std::uint64_t size, std::int64_t mtime_ms) {
    const auto here = TRY(conn.query_value<std::string>(
        "SELECT reason FROM knowledge_skip WHERE folder_id = ?1 AND rel_path = ?2 AND sha256 = ?3", folder_id, rel, sha));
    const auto reason = here ? here
                             : TRY(conn.query_value<std::string>(
                                   "SELECT reason FROM knowledge_skip WHERE sha256 = ?1 LIMIT 1", sha));
    if (!reason) return FileSkip::none;
    const FileSkip why = *reason == "too_slow" ? FileSkip::too_slow : FileSkip::unreadable;
    if (!here) {
        TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        TRY(conn.execute(file_insert, folder_id, rel, static_cast<std::int64_t>(size), mtime_ms, "unreadable"));
        TRY(record_skip(conn, folder_id, rel, why, sha));
    }
    return why;
}

// Whether a document's refusal belongs to its bytes: a missing reading model
// or reader, a stop, a reader stopped from outside or a clock run out on a
// busy computer says nothing of the file, which is read again next time.
bool refusal_of_the_bytes(const CoreError& error) {
    return !error.is<errors::OcrModelMissing>() && !error.is<errors::Cancelled>() && !memory::says_nothing_of_the_file(error);
}


// A name that is no longer a file that can be read: its old text is not
// searched any more, and the skip says why.
Result<FileSkip> left_out(db::ChatDb& db, std::string_view folder_id, std::string_view rel, FileSkip why) {
    TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
        TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        return record_skip(conn, folder_id, rel, why);
    }));
    return why;
}

}  // namespace

FileSkip skip_of_read(const CoreError& error) {
    if (memory::took_too_long(error)) return FileSkip::too_slow;
    return refusal_of_the_bytes(error) ? FileSkip::unreadable : FileSkip::read_later;
}

std::string relative_path(const fs::path& folder, const fs::path& file) {
    fs::path rel;
    if (lies_under(folder, file)) {
        auto f = file.begin();
        for (auto c = folder.begin(); c != folder.end() && !c->empty(); ++c) ++f;
        for (; f != file.end(); ++f)
            if (!f->empty()) rel /= *f;
    } else {
        rel = file;
    }
    std::string bytes = rel.native();
    std::replace(bytes.begin(), bytes.end(), '\\', '/');
    // A byte that is no character is kept as \xHH: two names that differ only
    // there stay two rows, and since no other name holds a backslash, none
    // can stand for another.
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next_lossy(bytes, at);
        const std::string_view read(bytes.data() + start, at - start);
        if (c != 0xFFFD || read == "\xEF\xBF\xBD") {
            text.append(read);
            continue;
        }
        for (char b : read) text += fmt::format("\\x{:02X}", static_cast<unsigned char>(b));
    }
    return text;
}

bool lies_under(const fs::path& folder, const fs::path& path) {
    auto p = path.begin();
    for (const auto& part : folder) {
        // A trailing separator gives an empty last component.
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

namespace {

fs::file_type type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISCHR(mode)) return fs::file_type::character;
    if (S_ISBLK(mode)) return fs::file_type::block;
    return fs::file_type::unknown;
}

}  // namespace

Walk walk_folder(const fs::path& root) {
    Walk out;
    // Each folder is opened from its parent's descriptor refusing a link: one
    // swapped for a link to elsewhere while the walk runs is not listed.
    struct Open {
        int fd;
        fs::path path;
    };
    std::vector<Open> stack;
    if (const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) stack.push_back({fd, root});
    std::size_t entries = 0;
    while (!stack.empty()) {
        Open dir = std::move(stack.back());
        stack.pop_back();
        DIR* listing = ::fdopendir(dir.fd);
        if (!listing) {
            ::close(dir.fd);
            continue;
        }
        bool full = false;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++entries > kWalkEntryLimit) {
                full = true;
                break;
            }
            struct stat st{};
            if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            const fs::path path = dir.path / entry->d_name;
            if (S_ISDIR(st.st_mode)) {
                const int fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) stack.push_back({fd, path});
                continue;
            }
            const FileSkip why = entry_skip(fs::file_status(type_of_mode(st.st_mode)), path);
            if (why == FileSkip::none) out.candidates.push_back(path);
            else out.skipped.emplace_back(path, why);
        }
        ::closedir(listing);
        if (full) {
            for (const auto& left : stack) ::close(left.fd);
            stack.clear();
        }
    }
    std::sort(out.candidates.begin(), out.candidates.end());
    return out;
}

Result<FileSkip> index_file(db::ChatDb& db, std::string_view folder_id, const fs::path& folder_path,
                            const fs::path& file_path, std::string_view model_id, engine::Embed* engine) {
    const std::string rel = relative_path(folder_path, file_path);
    std::error_code ec;
    const auto status = fs::symlink_status(file_path, ec);
    if (ec) return left_out(db, folder_id, rel, FileSkip::unreadable);
    if (const FileSkip why = entry_skip(status, file_path); why != FileSkip::none) return left_out(db, folder_id, rel, why);
    const auto format = format_for_path(file_path);
    // Opened without waiting, and checked again: the name may have changed
    // to a FIFO or a device since it was looked at, or a folder on its way to
    // a link out of the chosen folder, which is not gone through.
    auto file = read_regular_file_under(folder_path, file_path.lexically_relative(folder_path), format_limit(*format));
    if (!file) return left_out(db, folder_id, rel, skip_of(file.error()));
    const std::uint64_t size = file->bytes.size();
    const std::string sha = memory::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
    const auto kept = TRY(db.with_conn([&](db::Connection& conn) -> Result<std::optional<FileSkip>> {
        if (TRY(keep_if_unchanged(conn, folder_id, rel, sha, size, file->mtime_ms))) {
            TRY(record_skip(conn, folder_id, rel, FileSkip::none));
            return FileSkip::none;
        }
        // Refused as they are: passed over, the skip row kept as it was.
        if (const FileSkip before = TRY(refused_before(conn, folder_id, rel, sha, size, file->mtime_ms)); before != FileSkip::none) return before;
        return std::nullopt;
    }));
    if (kept) return *kept;

    auto text = memory::read_document_text(*format, file->bytes, memory::no_transcriber(), page_reader(), {});
    file->bytes = {};
    if (!text) {
        const FileSkip why = skip_of_read(text.error());
        const bool of_the_bytes = refusal_of_the_bytes(text.error());
        TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
            TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
            TRY(conn.execute(file_insert, folder_id, rel, static_cast<std::int64_t>(size), file->mtime_ms, "unreadable"));
            return record_skip(conn, folder_id, rel, why,
                               of_the_bytes ? std::optional<std::string_view>(sha) : std::nullopt);
        }));
        return why;
    }
    const auto refused = TRY(db.with_conn([](db::Connection& conn) { return refused_texts(conn); }));
    std::vector<std::pair<std::string, Embedded>> passages;
    for (auto& passage : split_paragraphs(utf8::lossy(text->text))) {
        auto vector = embed_with(passage, model_id, engine, refused);
        if (!vector) vector = Embedded{std::string(kFastModelId), db::Blob(memory::vectors::vector_bytes, 0)};
        passages.emplace_back(std::move(passage), std::move(*vector));
    }

    TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
        auto tx = TRY(db::Tx::immediate(conn));
        // Another writer may have stored the same bytes meanwhile.
        TRY(record_skip(conn, folder_id, rel, FileSkip::none));
        if (TRY(keep_if_unchanged(conn, folder_id, rel, sha, size, file->mtime_ms))) return tx.commit();
        TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        TRY(conn.execute(file_insert, folder_id, rel, static_cast<std::int64_t>(size), file->mtime_ms, sha));
        const auto id = TRY(conn.query_value<std::string>(file_lookup, folder_id, rel));
        if (!id) return std::unexpected(CoreError::storage("knowledge_file: the new row could not be read back"));
        std::int64_t ordinal = 0;
        for (const auto& [passage, vector] : passages) {
            const auto made = TRY(conn.query_value<std::string>(passage_insert, *id, ordinal++, passage, vector.model_id,
                                                                vector.vector));
            if (!made) return std::unexpected(CoreError::storage("knowledge_passage: the new row could not be read back"));
            TRY(keep_refusal(conn, *made, passage, vector, refused));
        }
        return tx.commit();
    }));
    return FileSkip::none;
}

Result<std::set<std::string, std::less<>>> index_walk(db::ChatDb& db, std::string_view folder_id, const fs::path& root,
                                                     const fs::path& dir, std::string_view rel, engine::Embed* engine,
                                                     bool hold_halfway) {
    const std::string model = TRY(db.with_conn([](db::Connection& conn) { return active_model_id(conn); }));
    const Walk walk = walk_folder(dir);
    std::set<std::string, std::less<>> present;
    for (const auto& candidate : walk.candidates) present.insert(relative_path(root, candidate));
    // The walk says anew what it leaves out under `rel`; the files it reads
    // keep or clear their own rows as they are read. A refusal of a file's
    // bytes stays while its name is there, so those bytes are not read again.
    TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
        auto tx = TRY(db::Tx::immediate(conn));
        std::vector<std::string> gone;
        TRY(conn.for_each("SELECT rel_path FROM knowledge_skip WHERE folder_id = ?1 AND sha256 IS NOT NULL AND (?2 = '' "
                          "OR rel_path = ?2 OR substr(rel_path, 1, length(?2) + 1) = ?2 || '/')",
                          [&](const db::Statement& s) {
                              if (!present.contains(s.text_view(0))) gone.push_back(s.text(0));
                          },
                          folder_id, rel));
        for (const auto& name : gone)
            TRY(conn.execute("DELETE FROM knowledge_skip WHERE folder_id = ?1 AND rel_path = ?2", folder_id, name));
        TRY(conn.execute("DELETE FROM knowledge_skip WHERE folder_id = ?1 AND sha256 IS NULL AND (?2 = '' OR rel_path = ?2 "
                         "OR substr(rel_path, 1, length(?2) + 1) = ?2 || '/')",
                         folder_id, rel));
        for (const auto& [path, why] : walk.skipped) TRY(record_skip(conn, folder_id, relative_path(root, path), why));
        return tx.commit();
    }));
    std::uint32_t indexed = 0;
    for (const auto& candidate : walk.candidates) {
        if (indexed >= kWalkFileLimit) {
            TRY(db.with_conn([&](db::Connection& conn) {
                return record_skip(conn, folder_id, relative_path(root, candidate), FileSkip::not_read);
            }));
            continue;
        }
        if (TRY(index_file(db, folder_id, root, candidate, model, engine)) == FileSkip::none) ++indexed;
        // Tests hold a large walk halfway, with the store unlocked.
        if (hold_halfway && indexed == kWalkFileLimit / 2) failure_injection::gate_at("knowledge::index_folder::halfway");
    }
    return present;
}

Result<Skipped> index_folder(db::ChatDb& db, std::string_view folder_id, const fs::path& folder_path,
                             engine::Embed* engine) {
    std::error_code ec;
    if (!fs::is_directory(folder_path, ec)) {
        TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
            TRY(mark_gone(conn, folder_id));
            TRY(get_folder(conn, folder_id));
            return {};
        }));
        return Skipped{};
    }
    const auto present = TRY(index_walk(db, folder_id, folder_path, folder_path, "", engine, true));
    // A folder added again: the rows of files no longer there (deleted, or
    // something that is no file put at their name) go, as a watched
    // folder's walk drops them; their passages no longer answer a search.
    TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
        std::vector<std::string> stale;
        TRY(conn.for_each("SELECT rel_path FROM knowledge_file WHERE folder_id = ?1",
                          [&](const db::Statement& s) {
                              if (present.contains(s.text_view(0))) return;
                              std::error_code sec;
                              if (!fs::is_regular_file(fs::symlink_status(folder_path / s.text(0), sec)))
                                  stale.push_back(s.text(0));
                          },
                          folder_id));
        for (const auto& rel : stale)
            TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        return {};
    }));
    return TRY(db.with_conn([&](db::Connection& conn) { return get_folder(conn, folder_id); })).skipped;
}

}  // namespace tolvar::knowledge
