// The records a memory export carries out of the store, each with a stream
// writer into the export file's pretty layout, a reader of its object or
// array form and, where the everything export needs one, a value writer whose
// objects list their members in byte order of the keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "memory/export/json_io.h"

namespace tolvar::memory::exports {

// Filled from the candidate row that a version's origin_ref names. The version holds none when no
// such row is found.
struct CandidateSource {
    std::string source_document_id;
    std::string source_span;
    bool operator==(const CandidateSource&) const = default;
};

// Set only when the candidate row names another candidate it was released from.
struct ReleaseAncestry {
    std::string released_from_candidate_id;
    std::string released_at;  // empty when the release time was not recorded
    bool operator==(const ReleaseAncestry&) const = default;
};

// The snapshot code fills this by position in a braced list. Nearly all members are strings, so
// swapping two of the same type would still compile and put values under the wrong keys.
struct ExportVersion {
    std::string id;
    std::string memory_id;
    std::optional<std::string> content;
    std::string origin_kind;
    // Looked up as a candidate id when the snapshot is taken, whatever origin_kind says.
    std::optional<std::string> origin_ref;
    std::optional<std::string> supersedes_version_id;
    std::string effective_from;
    std::string created_at;
    std::optional<std::string> retired_at;
    std::optional<ReleaseAncestry> release_ancestry;
    std::optional<CandidateSource> origin_source;
    bool operator==(const ExportVersion&) const = default;
};

struct ExportMemory {
    std::string id;
    std::string kind;
    std::string status;
    // If the version named here has to be left out of the snapshot, the whole memory is left out
    // with it.
    std::optional<std::string> current_version_id;
    std::string created_at;
    bool use_in_answers = true;
    // The snapshot drops a memory that ends up with no versions, though the reader accepts an
    // empty list.
    std::vector<ExportVersion> versions;
    bool operator==(const ExportMemory&) const = default;
};

struct ExportDocument {
    std::string id;
    std::string content_hash;
    std::string origin;
    std::string corpus_class;
    std::string sensitivity;
    std::string ingested_at;
    bool operator==(const ExportDocument&) const = default;
};

// Also built by position, so new members belong at the end unless the snapshot code changes too. A
// link to a version that was left out is not exported.
struct ExportLink {
    std::string id;
    std::string memory_version_id;
    std::string status;
    std::string created_at;
    std::optional<std::string> retired_at;
    bool operator==(const ExportLink&) const = default;
};

struct ExportCommitmentHistory {
    std::string id;
    std::string field;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    std::string changed_by;
    std::string changed_at;
    bool operator==(const ExportCommitmentHistory&) const = default;
};

// What a commitment that names no direction reads as: one the person owes.
std::string default_direction();

// Unlike the other records, the snapshot fills this one member by member by name, so the order
// here can change without misplacing values.
struct ExportCommitment {
    std::string id;
    std::optional<std::string> what;
    std::optional<std::string> to_whom;
    std::optional<std::string> due_date;
    std::string status;
    std::string origin;
    std::string recorded_at;
    std::optional<std::string> note;  // the stored JSON text, carried unparsed
    std::string direction = default_direction();
    std::optional<std::string> repeat;
    std::optional<std::string> series_id;
    std::vector<ExportLink> links;
    std::vector<ExportCommitmentHistory> history;
    bool operator==(const ExportCommitment&) const = default;
};

struct ExportCorrection {
    std::string id;
    std::string memory_id;
    std::string prior_version_id;
    std::string actor;
    std::optional<std::string> reason;
    std::string occurred_at;
    bool operator==(const ExportCorrection&) const = default;
};

// Equality compares the texts exactly, while the snapshot compares names through text::name_key,
// so two unequal aliases can still share a key.
struct ExportPersonAlias {
    std::string alias;
    std::string canonical;
    std::string created_at;
    bool operator==(const ExportPersonAlias&) const = default;
};

struct ExportExtractionRun {
    std::string id;
    std::string source_document_id;
    std::string extractor_version;
    std::string model_id;
    std::string run_at;
    std::string status;
    std::optional<std::string> ended_at;
    bool operator==(const ExportExtractionRun&) const = default;
};

// Declares the stream writer and the reader for one record. The R* parameter keeps the readers
// distinct, as they otherwise differ only in what they return.
#define TOLVAR_EXPORT_RECORD(R)                \
    void write_json(PrettyWriter& out, const R& record); \
    Read<R> read_json(Cursor& in, R*);

// A new record needs a line here and, if it is to have a value form, its own to_json_value
// declaration further down.
TOLVAR_EXPORT_RECORD(CandidateSource)
TOLVAR_EXPORT_RECORD(ReleaseAncestry)
TOLVAR_EXPORT_RECORD(ExportVersion)
TOLVAR_EXPORT_RECORD(ExportMemory)
TOLVAR_EXPORT_RECORD(ExportDocument)
TOLVAR_EXPORT_RECORD(ExportLink)
TOLVAR_EXPORT_RECORD(ExportCommitmentHistory)
TOLVAR_EXPORT_RECORD(ExportCommitment)
TOLVAR_EXPORT_RECORD(ExportCorrection)
TOLVAR_EXPORT_RECORD(ExportPersonAlias)
TOLVAR_EXPORT_RECORD(ExportExtractionRun)
#undef TOLVAR_EXPORT_RECORD

// One record: read_json<ExportMemory>(cursor).
template <class R>
Read<R> read_json(Cursor& in) {
    // The null pointer carries only the type and is never dereferenced.
    return read_json(in, static_cast<R*>(nullptr));
}

// A JSON array of records; anything else is refused as "a sequence".
template <class R>
Read<std::vector<R>> read_list(Cursor& in) {
    if (in.peek() != '[') return std::unexpected(in.invalid_type("a sequence"));
    if (auto o = in.open(); !o) return std::unexpected(o.error());
    std::vector<R> list;
    // An empty array is settled before the loop, which begins by reading a record and would
    // otherwise meet the closing bracket.
    if (in.peek() == ']') {
        in.consume();
        in.close();
        return list;
    }
    while (true) {
        auto item = read_json<R>(in);
        if (!item) return std::unexpected(item.error());
        list.push_back(std::move(*item));
        // For two records this yields false after the first and true after the second. The closing
        // bracket is already taken by then, so only the empty case above calls consume.
        auto end = in.next_or_end(']');
        if (!end) return std::unexpected(end.error());
        if (*end) break;
    }
    in.close();
    return list;
}

template <class R>
void write_list(PrettyWriter& out, const std::vector<R>& list) {
    out.begin_array();
    for (const auto& r : list) write_json(out, r);
    out.end_array();
}

// Extraction runs have no overload here, so passing a list of them to the template below does not
// compile.
json::Value to_json_value(const CandidateSource& record);
json::Value to_json_value(const ReleaseAncestry& record);
json::Value to_json_value(const ExportVersion& record);
json::Value to_json_value(const ExportMemory& record);
json::Value to_json_value(const ExportDocument& record);
json::Value to_json_value(const ExportLink& record);
json::Value to_json_value(const ExportCommitmentHistory& record);
json::Value to_json_value(const ExportCommitment& record);
json::Value to_json_value(const ExportCorrection& record);
json::Value to_json_value(const ExportPersonAlias& record);

template <class R>
json::Value to_json_value(const std::vector<R>& list) {
    // Starting from an explicit array makes an empty list come out as an empty array rather than
    // null.
    json::Value array = json::Value::array();
    for (const auto& r : list) array.push_back(to_json_value(r));
    return array;
}

}  // namespace tolvar::memory::exports
