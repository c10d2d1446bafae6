// Restoring an everything export: the file checked and read with the safe
// reader, its JSON files read into the types below, missing documents
// written, then one transaction that only adds what is not there yet.
//
// One rule: nothing is written until every file has been read and checked;
// when the database step fails, the documents this call wrote go again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistants/records.h"
#include "chat/records.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "json.h"
#include "memory/export/records.h"
#include "schedules/records.h"
#include "sync/kept_stamps.h"

namespace tolvar::backup::restore {

namespace exports = memory::exports;

// One item a restore left out, as keys a page words in its own language:
// its kind (the table of the record, as an export names a repaired row;
// "file" or "member" for a part of the archive), what names it (an id, a
// name, or its place in its list) and why, one of the words below.
struct PassedItem {
    std::string kind;
    std::string name;
    std::string why;
    bool operator==(const PassedItem&) const = default;
};
namespace passed_why {
inline constexpr std::string_view unknown = "unknown";          // this version does not read it
inline constexpr std::string_view not_unicode = "not_unicode";  // a text in it is not Unicode
inline constexpr std::string_view removed = "removed";          // removed here since the backup was made
inline constexpr std::string_view refused = "refused";          // a check of this store refuses it
inline constexpr std::string_view incomplete = "incomplete";    // it lacks what it needs (a name, a time)
inline constexpr std::string_view no_room = "no_room";          // its list here is full
inline constexpr std::string_view elsewhere = "elsewhere";      // it names another record than the one it is in
inline constexpr std::string_view absent = "absent";            // a record it names is not here
inline constexpr std::string_view not_searchable = "not_searchable";  // its words cannot be read again
}  // namespace passed_why

// What a restore leaves out, named in its answer: files and members this
// version does not know, and records the app's own checks refuse; each in
// the restore's own words (for the tool and a log) and as keys. At most
// `max_named` are named; the rest are counted.
struct PassedOver {
    static constexpr std::size_t max_named = 50;
    std::vector<std::string> named;
    std::vector<PassedItem> items;  // named's items as keys, in its order
    std::uint64_t more = 0;
    void note(PassedItem item, std::string what);
    // Equal by what they say: the keys are the same notes' other form.
    bool operator==(const PassedOver& other) const { return named == other.named && more == other.more; }
};

struct ImportCounts {
    std::uint64_t memories = 0;
    std::uint64_t chats = 0;
    std::uint64_t messages = 0;
    std::uint64_t commitments = 0;
    std::uint64_t documents = 0;
    std::uint64_t assistants = 0;
    std::uint64_t people = 0;
    std::uint64_t schedules = 0;
    std::uint64_t skipped_existing = 0;
    PassedOver passed_over;
    bool operator==(const ImportCounts&) const = default;
};

json::Value to_json(const ImportCounts& counts);

// The reader's text for a message's three list texts when they are absent.
std::string default_empty_json_array();

// The columns sync carries for a memory that its export record does not:
// kept as the archive holds them, so a device that holds the memory already
// sees the same row. An archive from before names none, and the restore
// derives them as any new memory's are. Its source is not among them: every
// device takes it from the current version.
struct MemoryTimes {
    std::optional<std::string> recorded_at;
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_to;
    std::optional<std::string> superseded_by;
};

struct MemoriesEnvelope {
    std::string format;
    std::vector<exports::ExportMemory> memories;
    std::map<std::string, MemoryTimes, std::less<>> memory_times;  // by memory id
    std::vector<exports::ExportCorrection> corrections;
    std::vector<exports::ExportDocument> documents;
    std::vector<exports::ExportPersonAlias> person_aliases;
};

// Who a message was written under and whether it forked a sibling, as sync
// carries them: kept as the archive holds them, so a device that holds the
// message already sees the same row.
struct Authorship {
    std::optional<std::string> parent_id;
    std::optional<std::string> fork;
};

// A thread and every message of it; the private flag is read, never restored.
// An archive from before tags kept their own times names none.
struct RestoredThreadEntry {
    chat::Thread thread;
    std::vector<chat::Message> messages;
    std::map<std::string, std::string, std::less<>> tag_made_at;  // by the tag as listed
    std::map<std::string, Authorship, std::less<>> authorship;    // by message id
    // The flags sync carries that a message's record leaves out: that no
    // memory covered an answer, and that it was a comparison's answer.
    struct Flags {
        std::optional<bool> no_covering_memory;
        std::optional<bool> compare_answer;
    };
    std::map<std::string, Flags, std::less<>> flags;  // by message id
};

struct CommitmentsEnvelope {
    std::string format;
    std::vector<exports::ExportCommitment> commitments;
};

struct BackupRead {
    std::optional<MemoriesEnvelope> memories;
    std::optional<std::vector<RestoredThreadEntry>> chats;
    std::optional<CommitmentsEnvelope> commitments;
    std::vector<exports::ExportPersonAlias> people;  // memories.json's first, then people.json's
    std::vector<assistants::Assistant> assistants;
    std::vector<schedules::Schedule> schedules;
    // The lane stamps the exporting store held; none in an archive from
    // before they were written, or from a store with sync off.
    sync::kept_stamps::Stamps stamps;
    PassedOver passed_over;
};

using Progress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// The running count of a restore's progress reports.
struct ProgressCount {
    const Progress& report;
    std::uint32_t done;
    std::uint32_t total;
    void step() { report(++done < total ? done : total, total); }
};

// Not empty, ".", "..", nor holding a slash, backslash, NUL or colon.
bool safe_document_id(std::string_view id);

// The one transaction of a restore; the caller holds the connection's lock.
Result<ImportCounts> merge(db::Connection& conn, const BackupRead& backup, ProgressCount& progress);

Result<ImportCounts> restore_everything(db::Connection& conn, const inference::DataPaths& paths,
                                        const std::filesystem::path& archive, const Progress& progress);

}  // namespace tolvar::backup::restore
