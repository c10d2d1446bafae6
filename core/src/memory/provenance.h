// memory::provenance: the reads behind a memory's detail — its validated
// version history, where each wording came from, the quoted source wording,
// its label, and the commitments that rely on a version.
//
// One rule: a chain that is not one straight line from a single root, or a
// chain that loops, is a StorageFailure, never shown; every read that hands
// out wording holds the reader barrier while it reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::memory {

struct MemoryVersion {
    std::string version_id;
    std::string memory_id;
    std::string content;  // "" once Forget emptied it
    MemoryKind kind{};
    std::string effective_from;
    std::optional<std::string> retired_at;
    bool is_current = false;
};
json::Value to_json(const MemoryVersion& version);

struct Provenance {
    std::optional<std::string> origin;
    std::optional<std::string> source_span;
    std::optional<std::string> released_from;
    std::optional<std::string> correction_id;
    friend bool operator==(const Provenance&, const Provenance&) = default;
};
json::Value to_json(const Provenance& provenance);

struct MemoryDetail {
    MemoryVersion version;
    Provenance provenance;
    std::string source;
    std::optional<std::string> quote;
    bool use_in_answers = true;
};
// Members in order; "quote" only when there is one.
json::Value to_json(const MemoryDetail& detail);

// The chain from the root to the newest version, checked (no barrier).
Result<std::vector<MemoryVersion>> validated_history(db::Connection& conn, std::string_view memory_id);
// The same under the reader barrier for the memory.
Result<std::vector<MemoryVersion>> history(db::Connection& conn, std::string_view memory_id);

// Where the version's wording first came from, following corrections back;
// a loop in the chain is a StorageFailure naming the version.
Result<Provenance> provenance_of(db::Connection& conn, std::string_view version_id);
Result<Provenance> provenance(db::Connection& conn, std::string_view version_id);
// The wording the source proposed, or nothing (never an error).
std::optional<std::string> quote_of(db::Connection& conn, std::string_view version_id);

Result<MemoryDetail> open_detail(db::Connection& conn, std::string_view memory_id);

// Commitments with a live link ('active' or 'manual') to the version, by id.
Result<std::vector<std::string>> relies_on(db::Connection& conn, std::string_view version_id);

// "Remembered by you", "Brought from …", "From chat: …", "From a photo in
// chat: …" or "From document: …".
Result<std::string> source_label(db::Connection& conn, const Provenance& provenance);
// The chat's title, or nothing when it is blank or still the automatic one.
Result<std::optional<std::string>> chat_title(db::Connection& conn, std::string_view message_id);

}  // namespace tolvar::memory
