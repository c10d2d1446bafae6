// The ledger's vocabularies: why a connection was made (NetPurpose), what
// kind of data went out (NetCategory), how it ended (NetOutcome), the consent
// modes and the list ranges, with their stored and JSON names.
//
// One rule: the database holds the stored names and only those; the front
// end sees the JSON names, which differ in one place ("open_api_call").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace tolvar::network {

enum class NetPurpose : std::uint8_t {
    model_download,
    update_check,
    internet_search,
    cloud_provider,
    support_ticket,
    local_api,
    device_link,
    device_sync,
    mcp_server,
    openapi_call,
    code_call,
    web_search,
    page_fetch,
    connections,
    schedules,
    webhook,
    crash_report,
};
inline constexpr std::size_t net_purpose_count = 17;

enum class NetCategory : std::uint8_t { none, file_request, query_text, chat_text, tool_call, event_notice, own_devices };
inline constexpr std::size_t net_category_count = 7;

// not_connected: the request was let through but never left this computer
// (no connection was made, so nothing was sent).
enum class NetOutcome : std::uint8_t { allowed, denied, asked_and_confirmed, not_connected };
inline constexpr std::size_t net_outcome_count = 4;

enum class ConsentMode : std::uint8_t { always_ask, ask_once, never_ask };
inline constexpr std::size_t consent_mode_count = 3;

enum class ListRange : std::uint8_t { session, week, all };
inline constexpr std::size_t list_range_count = 3;

const std::array<NetPurpose, net_purpose_count>& all_purposes();

std::string_view stored_name(NetPurpose purpose);
std::string_view json_name(NetPurpose purpose);
std::string_view name(NetCategory category);
std::string_view name(NetOutcome outcome);
std::string_view name(ConsentMode mode);
std::string_view name(ListRange range);

// Exact, case-sensitive matches of the stored names; nullopt for anything else.
std::optional<NetPurpose> purpose_from_stored(std::string_view text);
std::optional<NetCategory> category_from_name(std::string_view text);
std::optional<NetOutcome> outcome_from_name(std::string_view text);
std::optional<ConsentMode> mode_from_name(std::string_view text);

// JSON readers: a string holding the name, or a one-member object whose key
// is the name and whose value is null. Anything else is refused with
// "unknown variant `x`, expected one of …" or "invalid type: …, expected
// string or map". Purposes are read by their JSON names.
json::Parsed<NetPurpose> purpose_from_json(const json::Value& value);
json::Parsed<NetOutcome> outcome_from_json(const json::Value& value);
json::Parsed<ListRange> range_from_json(const json::Value& value);
json::Parsed<ConsentMode> mode_from_json(const json::Value& value);

// Hosts are lowered in ASCII only: every byte outside A-Z stays as it is.
std::string ascii_lower(std::string_view text);

// True when text is empty or holds only Unicode white space (UTF-8).
bool is_blank(std::string_view text);

}  // namespace tolvar::network
