#include "backup/restore.h"
#include "backup/restore_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "at_rest/protected_files.h"
#include "backup/zip.h"
#include "db/tx.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "memory/document_search.h"
#include "own_folder.h"
#include "regular_file.h"
#include "speech/file.h"
#include "utf8.h"

namespace tolvar::backup::restore {

namespace fs = std::filesystem;

json::Value to_json(const ImportCounts& c) {
    json::Value out = json::Value::object();
    out["memories"] = c.memories;
    out["chats"] = c.chats;
    out["messages"] = c.messages;
    out["commitments"] = c.commitments;
    out["documents"] = c.documents;
    out["assistants"] = c.assistants;
    out["people"] = c.people;
    out["schedules"] = c.schedules;
    out["skipped_existing"] = c.skipped_existing;
    json::Value passed = json::Value::array();
    for (const auto& what : c.passed_over.named) passed.push_back(what);
    if (c.passed_over.more > 0) passed.push_back(fmt::format("and {} more", c.passed_over.more));
    out["passed_over"] = std::move(passed);
    json::Value items = json::Value::array();
    for (const auto& item : c.passed_over.items)
        items.push_back(json::Value{{"kind", item.kind}, {"name", item.name}, {"why", item.why}});
    out["passed_over_items"] = std::move(items);
    out["passed_over_more"] = c.passed_over.more;
    return out;
}

void PassedOver::note(PassedItem item, std::string what) {
    if (std::find(named.begin(), named.end(), what) != named.end()) return;
    if (named.size() < max_named) {
        named.push_back(std::move(what));
        items.push_back(std::move(item));
    } else {
        ++more;
    }
}

namespace {

CoreError refusal(std::string sentence) { return CoreError::storage(std::move(sentence)); }

// The copies written, taken back from the folder they were written in.
struct Written {
    std::optional<durable_file::Folder> folder;
    std::vector<std::string> names;
};

void remove_all(const Written& written) {
    for (const auto& name : written.names) ::unlinkat(written.folder->fd(), name.c_str(), 0);
}

// A document forgotten here since the backup was made: its copy must not
// come back onto the disk either.
Result<bool> document_forgotten(db::Connection& conn, const std::string& id) {
    auto found = conn.query_value<std::int64_t>(
        "SELECT 1 FROM deletion_record WHERE entity_type = 'source_document' AND entity_id = ?1 UNION ALL "
        "SELECT 1 FROM source_document WHERE id = ?1 AND state = 'deleted' LIMIT 1",
        id);
    if (!found) return std::unexpected(CoreError::from_sqlite(found.error()));
    return found->has_value();
}

// A file past the most a backup can be, whether it was so at its open or
// grew past it while it was read: the same file fails the same way.
CoreError file_too_large() {
    return errors::BackupUnreadable{
        BackupFault::file_too_large,
        fmt::format("this backup file is larger than a backup can be ({} MB), so nothing was restored.",
                    zip::max_total_bytes >> 20),
        zip::max_total_bytes};
}

// The archive, opened once: checked by what the open finds, without
// blocking (a FIFO or device named as the archive is refused at once, never
// waited on or read without end), then read from that same open where its
// parts lie, never held whole.
Result<RegularFile> open_archive(const fs::path& archive) {
    auto found = open_regular_file(archive, zip::max_total_bytes);
    if (!found) {
        switch (found.error().kind) {
            case NotRegularKind::missing: return std::unexpected(refusal("the backup file could not be found."));
            case NotRegularKind::too_large: return std::unexpected(file_too_large());
            case NotRegularKind::unreadable:
                return std::unexpected(refusal(
                    fmt::format("could not open the backup file: {}", std::strerror(found.error().os_error))));
            default: return std::unexpected(CoreError(errors::NotAFile{found.error().kind}));
        }
    }
    failure_injection::gate_at("backup::restore::archive_opened");
    return std::move(*found);
}

CoreError unreadable_archive(const zip::Refusal& refused, bool zip_signature) {
    const auto fault = refused.why == zip::Refusal::Why::too_large ? BackupFault::too_large
                       : zip_signature                             ? BackupFault::damaged
                                                                   : BackupFault::not_archive;
    return errors::BackupUnreadable{fault, fmt::format("this backup file could not be read: {}", refused.text)};
}

// The archive's documents this store holds already, which keep what they have.
Result<std::set<std::string, std::less<>>> documents_held(db::Connection& conn,
                                                          const std::vector<exports::ExportDocument>& documents) {
    std::set<std::string, std::less<>> held;
    for (const auto& record : documents)
        if (TRY(conn.query_value<std::int64_t>("SELECT 1 FROM source_document WHERE id = ?1", record.id)))
            held.insert(record.id);
    return held;
}

// A restored document is found by its words as one read here is: its
// passages are built from its stored copy by the reader and bounds an ingest
// uses. One whose copy is not there or cannot be read again (a recording, a
// PDF of pictures, a damaged file, a document the archive's device only had
// from a paired one) is named.
Result<> index_restored_documents(db::Connection& conn, const fs::path& stored_copies,
                                  const std::vector<exports::ExportDocument>& documents,
                                  const std::set<std::string, std::less<>>& held_before, ImportCounts& counts) {
    for (const auto& record : documents) {
        if (held_before.contains(record.id)) continue;
        std::optional<std::string> origin;
        TRY(conn.for_each("SELECT origin FROM source_document d WHERE id = ?1 AND state = 'ingested' AND NOT EXISTS "
                          "(SELECT 1 FROM document_passage p WHERE p.source_document_id = d.id)",
                          [&](const db::Statement& s) { origin = s.text(0); }, record.id));
        if (!origin) continue;
        auto text = speech::file::is_audio_file_name(*origin)
                        ? Result<std::string>(std::unexpected(CoreError(errors::DocumentReadFailed{"a recording"})))
                        : memory::document_search::stored_copy_text(stored_copies, record.id, *origin);
        // A copy its device did not hold travels as an empty file.
        if (!text || utf8::trim(*text).empty()) {
            counts.passed_over.note({"source_document", record.id, std::string(passed_why::not_searchable)},
                                    fmt::format("document {}: its words could not be read again from its file, so "
                                                "search does not find it",
                                                record.id));
            continue;
        }
        auto tx = TRY(db::Tx::immediate(conn));
        TRY(memory::document_search::index_document_passages(conn, record.id, *text));
        TRY(tx.commit());
    }
    return {};
}

}  // namespace

Result<ImportCounts> restore_everything(db::Connection& conn, const inference::DataPaths& paths,
                                        const fs::path& archive, const Progress& progress) {
    auto file = open_archive(archive);
    if (!file) return std::unexpected(file.error());
    const zip::Source source(*file);
    // Past the bound as it stands now, grown so since the open too.
    if (source.size() > zip::max_total_bytes) return std::unexpected(file_too_large());
    // Every ZIP record begins "PK": a file without it was never an archive.
    std::array<std::uint8_t, 2> signature{};
    const bool zip_signature = source.read(0, signature) && signature[0] == 'P' && signature[1] == 'K';
    auto listed = zip::list_zip_safe(source);
    if (!listed) return std::unexpected(unreadable_archive(listed.error(), zip_signature));
    // Every entry is checked before anything is touched, a chunk at a time;
    // the documents are read again one at a time as each is written.
    for (const auto& entry : *listed)
        if (auto checked = zip::check_entry(source, entry); !checked)
            return std::unexpected(unreadable_archive(checked.error(), zip_signature));

    std::map<std::string, std::string, std::less<>> files;
    std::map<std::string, zip::Located, std::less<>> documents;
    constexpr std::string_view documents_prefix = "documents/";
    for (auto& entry : *listed) {
        if (entry.name.starts_with(documents_prefix)) {
            std::string id = entry.name.substr(documents_prefix.size());
            if (!safe_document_id(id))
                return std::unexpected(errors::BackupUnreadable{
                    BackupFault::damaged, fmt::format("the backup contains an unsafe document identifier: {}", id)});
            documents.emplace(std::move(id), std::move(entry));
        } else {
            auto data = zip::read_entry(source, entry);
            if (!data) return std::unexpected(unreadable_archive(data.error(), zip_signature));
            files.emplace(entry.name, std::string(data->begin(), data->end()));
        }
    }
    listed = {};
    bool marker = false;
    if (auto it = files.find("README.md"); it != files.end())
        marker = it->second.starts_with("# Tolvar:");
    auto backup = TRY(read_backup_files(files, marker));

    const std::size_t document_records = backup.memories ? backup.memories->documents.size() : 0;
    ProgressCount count{progress, 0, static_cast<std::uint32_t>(7 + document_records)};
    count.step();

    Written written;
    if (document_records > 0) {
        auto folder = own_folder::open(paths.source_documents);
        if (!folder)
            return std::unexpected(refusal(fmt::format("could not prepare the documents folder: {}", folder.error().message())));
        written.folder.emplace(std::move(*folder));
        const int dir = written.folder->fd();
        for (const auto& record : backup.memories->documents) {
            struct stat existing {};
            auto forgotten = document_forgotten(conn, record.id);
            if (!forgotten) {
                remove_all(written);
                return std::unexpected(forgotten.error());
            }
            if (!*forgotten && ::fstatat(dir, record.id.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
                if (auto it = documents.find(record.id); it != documents.end()) {
                    auto data = zip::read_entry(source, it->second);
                    if (!data) {
                        remove_all(written);
                        return std::unexpected(unreadable_archive(data.error(), zip_signature));
                    }
                    if (auto w = at_rest::write_protected_synced_in(dir, record.id, *data); !w) {
                        remove_all(written);
                        return std::unexpected(
                            refusal(fmt::format("could not restore document {}: {}", record.id, w.error().message)));
                    }
                    written.names.push_back(record.id);
                }
            }
            count.step();
        }
    }
    const auto held_before = TRY(documents_held(conn, backup.memories ? backup.memories->documents
                                                                      : std::vector<exports::ExportDocument>{}));
    auto merged = merge(conn, backup, count);
    if (!merged) {
        remove_all(written);
        return merged;
    }
    // A copy whose record the merge left out would lie on the disk with no
    // record to show or forget it by.
    for (const auto& name : written.names)
        if (auto held = conn.query_value<std::int64_t>("SELECT 1 FROM source_document WHERE id = ?1", name);
            held && !held->has_value())
            ::unlinkat(written.folder->fd(), name.c_str(), 0);
    if (document_records > 0)
        TRY(index_restored_documents(conn, paths.source_documents, backup.memories->documents, held_before, *merged));
    return merged;
}

}  // namespace tolvar::backup::restore
