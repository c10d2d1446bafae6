// The folder rows: adding (and reviving) a folder, reading the list, the
// watch flag, and applying one file event.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "db/tx.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "utf8.h"

namespace tolvar::knowledge {

namespace fs = std::filesystem;

namespace {

// Columns are read by position in folder_of: 0 to 4 are the folder's own fields, 5 the file count,
// 6 the total of skips, 7 to 11 the skips by reason. Adding or moving a column here means changing
// folder_of too. File rows whose sha256 is 'unreadable' are left out of the count. Callers append
// their own clause, which must begin with a space and use the alias f.
constexpr std::string_view folder_select =
    "SELECT f.id, f.name, f.path, f.watching, f.gone, (SELECT count(*) FROM knowledge_file k WHERE k.folder_id = f.id "
    "AND k.sha256 <> 'unreadable'), (SELECT count(*) FROM knowledge_skip s WHERE s.folder_id = f.id), (SELECT count(*) "
    "FROM knowledge_skip s WHERE s.folder_id = f.id AND s.reason = 'not_a_file'), (SELECT count(*) FROM knowledge_skip s "
    "WHERE s.folder_id = f.id AND s.reason = 'too_large'), (SELECT count(*) FROM knowledge_skip s WHERE s.folder_id = "
    "f.id AND s.reason = 'unreadable'), (SELECT count(*) FROM knowledge_skip s WHERE s.folder_id = f.id AND s.reason = "
    "'too_slow'), (SELECT count(*) FROM knowledge_skip s WHERE s.folder_id = f.id AND s.reason = 'read_later') FROM "
    "knowledge_folder f";

std::uint32_t count_at(const db::Statement& s, int column) { return static_cast<std::uint32_t>(s.int64(column)); }

KnowledgeFolder folder_of(const db::Statement& s) {
    return {s.text(0), s.text(1), s.text(2), s.int64(3) != 0, s.int64(4) != 0, count_at(s, 5),
            Skipped{count_at(s, 6), count_at(s, 7), count_at(s, 8), count_at(s, 9), count_at(s, 10), count_at(s, 11)}};
}

// The error_code form does not throw: a path that is missing or cannot be examined answers false,
// just as a plain file does. Links are followed, so a link to a directory counts as one.
bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Why a picked name gives no folder, in the refusal's words.
std::string cannot_add(const fs::path& path) {
    // Asks the system again only to learn the reason: errno tells a loop of links (ELOOP) from
    // every other failure, which gets the general text.
    struct stat st{};
    if (!path.empty() && ::stat(path.c_str(), &st) != 0 && errno == ELOOP) return std::string(kLinkLoopText);
    return std::string(kCannotAddText);
}

// Resolves links in the part of the path that exists and tidies the rest by text, so a file
// already deleted still gets a path comparable with its folder's. With /a a link to /b, a deleted
// /a/notes/x.md becomes /b/notes/x.md.
fs::path real_or_same(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

// Rows of the file at rel and of every file under it (a directory's), and
// the skips of those names.
Result<> delete_under(db::Connection& conn, std::string_view folder_id, std::string_view rel) {
    // The prefix is compared with substr, not LIKE, so % and _ in a file name stand for
    // themselves. The added '/' keeps neighbours apart: for rel "a" the first two characters of
    // "a/b.md" are "a/" and match, while those of "ab.md" are "ab" and do not.
    TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND (rel_path = ?2 OR substr(rel_path, 1, "
                     "length(?2) + 1) = ?2 || '/')",
                     folder_id, rel));
    TRY(conn.execute("DELETE FROM knowledge_skip WHERE folder_id = ?1 AND (rel_path = ?2 OR substr(rel_path, 1, "
                     "length(?2) + 1) = ?2 || '/')",
                     folder_id, rel));
    return {};
}

// A directory that appeared (or came back) under the folder: its files are
// indexed, and rows under it whose file is no longer there go.
Result<> walk_subfolder(db::ChatDb& db, const KnowledgeFolder& folder, const fs::path& root, const fs::path& dir,
                        std::string_view rel, engine::Embed* engine) {
    // The walk comes first because its answer, the relative paths found on disk, is what the rows
    // are then held against. If it fails, TRY returns before any row is removed here.
    const auto present = TRY(index_walk(db, folder.id, root, dir, rel, engine, false));
    return db.with_conn([&](db::Connection& conn) -> Result<> {
        // Names are collected first and deleted after the SELECT has finished, so the table is not
        // changed while it is being read. An empty rel selects every file row of the folder.
        std::vector<std::string> stale;
        // A file's row where a folder now stands goes too.
        TRY(conn.for_each("SELECT rel_path FROM knowledge_file WHERE folder_id = ?1 AND (?2 = '' OR rel_path = ?2 OR "
                          "substr(rel_path, 1, length(?2) + 1) = ?2 || '/')",
                          [&](const db::Statement& s) {
                              if (!present.contains(s.text_view(0))) stale.push_back(s.text(0));
                          },
                          folder.id, rel));
        for (const auto& path : stale)
            TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder.id, path));
        return {};
    });
}

}  // namespace

// Clearing watching along with setting gone makes rewalk_folder and apply_file_event return early
// for this folder. The row and its file rows stay, so add_folder can revive it under the same id.
// An id that matches no row is not an error.
Result<> mark_gone(db::Connection& conn, std::string_view folder_id) {
    TRY(conn.execute("UPDATE knowledge_folder SET gone = 1, watching = 0 WHERE id = ?1", folder_id));
    return {};
}

Result<KnowledgeFolder> get_folder(db::Connection& conn, std::string_view folder_id) {
    std::optional<KnowledgeFolder> found;
    TRY(conn.for_each(std::string(folder_select) + " WHERE f.id = ?1",
                      [&](const db::Statement& s) { found = folder_of(s); }, folder_id));
    if (!found) return std::unexpected(CoreError::storage("no knowledge folder with id " + std::string(folder_id)));
    return std::move(*found);
}

json::Value to_json(const KnowledgeFolder& f) {
    // Members print in the order they are set here, as json::Value keeps insertion order.
    json::Value out = json::Value::object();
    out["folderId"] = f.id;
    out["name"] = f.name;
    out["path"] = f.path;
    out["watching"] = f.watching;
    out["gone"] = f.gone;
    out["fileCount"] = f.file_count;
    out["skipped"] = f.skipped.total;
    // Of those, the ones left out for a reason the page names; the rest are
    // of kinds that are not read.
    out["skippedBy"] = json::Value{{"notAFile", f.skipped.not_a_file},
                                   {"tooLarge", f.skipped.too_large},
                                   {"unreadable", f.skipped.unreadable},
                                   {"tooSlow", f.skipped.too_slow},
                                   {"readLater", f.skipped.read_later}};
    return out;
}

Result<std::vector<KnowledgeFolder>> list_folders(db::Connection& conn) {
    // Reading the list can also write: each folder not yet marked gone is checked on disk, and one
    // that is no longer a directory is marked before the list is selected, so the answer already
    // shows it. A folder marked gone is not checked again here, even if its directory is back.
    std::vector<std::pair<std::string, std::string>> live;
    TRY(conn.for_each("SELECT id, path FROM knowledge_folder WHERE gone = 0",
                      [&](const db::Statement& s) { live.emplace_back(s.text(0), s.text(1)); }));
    for (const auto& [id, path] : live)
        if (!is_dir(path)) TRY(mark_gone(conn, id));
    std::vector<KnowledgeFolder> out;
    // Newest first; rowid settles the order of folders added at the same instant.
    TRY(conn.for_each(std::string(folder_select) + " ORDER BY f.added_at DESC, f.rowid DESC",
                      [&](const db::Statement& s) { out.push_back(folder_of(s)); }));
    return out;
}

Result<KnowledgeFolder> set_watch(db::Connection& conn, std::string_view folder_id, bool watching, bool allowed) {
    // Without allowed the flag is stored as off, whatever was asked for. The count is of rows
    // matched, so setting the value a folder already has still counts as 1, and 0 means no such
    // id.
    const int changed = TRY(conn.execute("UPDATE knowledge_folder SET watching = ?1 WHERE id = ?2", watching && allowed, folder_id));
    if (changed == 0) return std::unexpected(CoreError::storage(std::string(kNotInListText)));
    return get_folder(conn, folder_id);
}

Result<AddedFolder> add_folder(db::ChatDb& db, std::string_view picked, bool watching, engine::Embed* engine) {
    fs::path path(picked);
    // The system reads a name up to its first NUL, which would add a folder nobody named.
    if (picked.empty() || picked.find('\0') != std::string_view::npos)
        return std::unexpected(CoreError::storage(std::string(kCannotAddText)));
    if (!is_dir(path)) return std::unexpected(CoreError::storage(cannot_add(path)));
    // "notes/" names the folder notes, as "notes" does.
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    // The folder's own name is shown as it reads, never turned round or broken.
    const std::string last = utf8::is_valid(path.filename().native()) ? utf8::shown(path.filename().native()) : "";
    // "/" has no last part, and a name that is not UTF-8 was emptied above, so both are shown as
    // "Folder".
    const std::string name = (last.empty() || last == "." || last == "..") ? "Folder" : last;
    std::error_code ec;
    // The row is keyed by the resolved path, so picking one folder directly and again through a
    // link finds the same row. The name above still comes from the path as picked.
    const fs::path real = fs::canonical(path, ec);
    const std::string stored = utf8::lossy((ec ? path : real).native());

    const std::string id = TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<std::string> {
        // Lookup and write share one transaction, so two adds of the same path cannot both find it
        // absent and insert it twice.
        auto tx = TRY(db::Tx::immediate(conn));
        auto existing = TRY(conn.query_value<std::string>("SELECT id FROM knowledge_folder WHERE path = ?1", stored));
        if (existing) {
            // A known path keeps its id and added_at, so its file rows stay attached and its place
            // in the list does not move; only the name, watch flag and gone mark change.
            TRY(conn.execute("UPDATE knowledge_folder SET name = ?2, watching = ?3, gone = 0 WHERE id = ?1", *existing,
                             name, watching));
        } else {
            // The id is a random version 4 UUID in lower case: substr(…, 2) drops one of four hex
            // digits to make room for the fixed 4 and for the variant digit, one of 8, 9, a or b.
            TRY(conn.execute(
                "INSERT INTO knowledge_folder (id, path, name, watching, gone, added_at) VALUES ((lower(hex(randomblob(4)) "
                "|| '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', "
                "(abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))), ?1, ?2, ?3, "
                "0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                stored, name, watching));
            // SQLite made the id inside the INSERT, so it has to be read back by path.
            existing = TRY(conn.query_value<std::string>("SELECT id FROM knowledge_folder WHERE path = ?1", stored));
            if (!existing) return std::unexpected(CoreError::storage("knowledge_folder: the new row could not be read back"));
        }
        TRY(tx.commit());
        return std::move(*existing);
    }));
    // Indexing starts after the commit, so if it fails the caller gets the error but the folder's
    // row remains.
    const Skipped skipped = TRY(index_folder(db, id, fs::path(stored), engine));
    AddedFolder out;
    // The row holds the walk's counts: the list says what this answer says.
    out.folder = TRY(db.with_conn([&](db::Connection& conn) { return get_folder(conn, id); }));
    out.skipped = skipped;
    return out;
}

Result<> rewalk_folder(db::ChatDb& db, std::string_view folder_id, engine::Embed* engine) {
    const auto folder = TRY(db.with_conn([&](db::Connection& conn) { return get_folder(conn, folder_id); }));
    if (folder.gone || !folder.watching) return {};
    if (!is_dir(folder.path)) return db.with_conn([&](db::Connection& conn) { return mark_gone(conn, folder_id); });
    const fs::path root(folder.path);
    // Root as the directory and an empty rel make this a walk of the whole folder, dropping file
    // rows whose file has gone.
    return walk_subfolder(db, folder, root, root, "", engine);
}

Result<> apply_file_event(db::ChatDb& db, std::string_view folder_id, const fs::path& path, bool deleted,
                          engine::Embed* engine) {
    const auto folder = TRY(db.with_conn([&](db::Connection& conn) { return get_folder(conn, folder_id); }));
    if (folder.gone || !folder.watching) return {};
    if (!is_dir(folder.path)) return db.with_conn([&](db::Connection& conn) { return mark_gone(conn, folder_id); });
    // Containment is judged on the real paths: a link out of the folder, or
    // ".." in a path the page sent, leads to no row.
    const fs::path root = real_or_same(folder.path);
    // A relative path is taken from the folder's root, not from the process's working directory.
    const fs::path target = real_or_same(path.is_absolute() ? path : root / path);
    // An empty relative path is the folder itself, which has no row of its own among the files.
    if (!lies_under(root, target) || relative_path(root, target).empty()) return {};
    const std::string rel = relative_path(root, target);
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    // What is on disk counts as well as the event: a change reported for a file that has since
    // vanished falls through to the delete below, as does one whose status cannot be read.
    if (!deleted && !ec && fs::exists(status)) {
        if (fs::is_directory(status)) return walk_subfolder(db, folder, root, target, rel, engine);
        const std::string model = TRY(db.with_conn([](db::Connection& conn) { return active_model_id(conn); }));
        TRY(index_file(db, folder.id, root, target, model, engine));
        return {};
    }
    // Whether the vanished name was a file or a directory can no longer be seen, so delete_under
    // covers both.
    return db.with_conn([&](db::Connection& conn) { return delete_under(conn, folder.id, rel); });
}

}  // namespace tolvar::knowledge
