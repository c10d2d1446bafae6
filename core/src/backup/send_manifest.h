// The send manifest of one cloud chat turn: what went to the chat server,
// as sizes and hashes only, written with the turn's ledger row so the person
// can audit a send.
//
// One rule: one transaction per manifest; never the text itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::send_manifest {

struct MemorySent {
    std::string memory_id;
    std::string version_id;
    std::uint64_t bytes = 0;
    std::string hash;
};

// One memory line of a request, as the memory block wrote it.
using MemoryDigest = MemorySent;

// "- " and the content with every line feed read as a space.
std::string memory_line(std::string_view content);

struct Manifest {
    std::string message_id;
    std::string provider_id;
    std::string model;
    std::uint64_t system_bytes = 0;
    std::string system_hash;
    std::optional<std::string> system_version;
    bool profile_sent = false;
    std::uint64_t profile_bytes = 0;
    std::optional<std::string> profile_hash;
    std::uint64_t private_held_back = 0;
    std::vector<std::string> history_turn_ids;
    std::uint64_t history_tokens = 0;
    std::vector<std::string> withheld_turn_ids;
    std::vector<MemorySent> memories;
};

// The cloud_send row and one cloud_send_memory row per memory, in one
// transaction; an earlier send of the same reply (a retry) is replaced.
Result<> insert(db::Connection& conn, const Manifest& manifest, const std::string& ledger_event_id,
                const std::string& host, std::int64_t at_ms);
// The byte counts of the event's row once the send is over.
Result<> set_bytes(db::Connection& conn, const std::string& ledger_event_id, std::uint64_t bytes_out,
                   std::uint64_t bytes_in);

// The record of the latest send of a reply, as the page reads it, or null
// when none was kept. Each memory says whether it is as it was sent, edited
// since, or forgotten (then without its id and fingerprint).
Result<json::Value> record_json(db::Connection& conn, std::string_view message_id);

}  // namespace tolvar::send_manifest
