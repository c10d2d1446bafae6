// Network receipts: in plain words, what the app sent where during a period,
// built from the ledger rows of an export filter, the chats' send records and
// the masking records; as text, JSON, CSV and PDF.
//
// One rule: a receipt states the app's own record and is built once, then
// only read; a missing send or masking table means nothing was recorded, not
// a failure. The app never runs the verify command it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "network/ledger.h"

namespace tolvar::network_receipt {

using network::ExportFilter;
using network::NetworkEvent;

// Connections count only the tries that connected; the others (refused, or
// the server never reached) are counted apart and carry nothing that left.
struct DestinationLine {
    std::string host;
    std::uint64_t connections = 0, not_connected = 0;
    std::vector<std::string> purposes;
    std::vector<std::string> kinds;
    std::uint64_t bytes_out = 0, bytes_in = 0;
    std::vector<std::string> confirmed_texts;
};

struct ReceiptEntry {
    std::string host;
    std::int64_t at_ms = 0;
    std::string purpose, kind;
    std::uint64_t bytes_out = 0, bytes_in = 0;
    std::string result;
    // The record's own names beside the English words, so a page words the
    // line in its language.
    std::string purpose_name, category_name, outcome_name;
    bool not_asked = false;
};

struct CloudSendLine {
    std::string model;
    std::uint64_t memories_sent = 0;
    std::uint32_t private_held_back = 0;
    bool profile_sent = false;
};

struct AiServiceLine {
    std::string host;
    std::int64_t at_ms = 0;
};

struct Receipt {
    std::optional<std::int64_t> from_ms, to_ms;
    std::uint64_t connections = 0, not_connected = 0, bytes_out = 0, bytes_in = 0;
    std::vector<DestinationLine> destinations;
    std::vector<ReceiptEntry> entries;
    std::vector<CloudSendLine> cloud_sends;
    std::uint64_t ai_service_messages = 0, server_messages = 0;
    std::vector<std::string> server_hosts;
    std::vector<AiServiceLine> ai_service_rows;
    bool includes_text = false;
    std::uint32_t masked_items = 0;
    bool unmasked_sent = false;
    std::string generated_at;
    std::string verify_command;
};

// The words a receipt uses.
std::string_view purpose_word(network::NetPurpose purpose, std::string_view host);
std::string_view kind_word(network::NetCategory category, network::NetPurpose purpose);
std::string_view result_word(network::NetOutcome outcome, const std::optional<std::string>& detail);

// Well-known hosted AI chat services, by host or "*." suffix.
bool is_provider_host(std::string_view host);

// "lsof -nP -a -i -p APP[,ENGINE] -V"
std::string verify_command(std::uint32_t app_pid, std::optional<std::uint32_t> engine_pid);

// Rows oldest first.
Result<Receipt> build(db::Connection& conn, const std::vector<NetworkEvent>& rows, bool include_text,
                      const ExportFilter& filter);

std::string render_text(const Receipt& receipt);
json::Value receipt_json(const Receipt& receipt);

// Receipt files.
std::string render_csv(const std::vector<NetworkEvent>& rows);
std::string render_pdf(const Receipt& receipt);
// "2026-01-31T09:05:07Z" and "2026-01-31"; negative values read as 0.
std::string utc_time(std::int64_t ms);
std::string utc_date(std::int64_t ms);

}  // namespace tolvar::network_receipt
