#include "network/vocab.h"

#include "ascii.h"

#include <fmt/format.h>

#include <utility>

#include "utf8.h"

namespace tolvar::network {

namespace {

constexpr std::array<std::string_view, net_purpose_count> purpose_stored{
    "model_download", "update_check", "internet_search", "cloud_provider", "support_ticket", "local_api",
    "device_link",    "device_sync",  "mcp_server",      "openapi_call",   "code_call",      "web_search",
    "page_fetch",     "connections",  "schedules",       "webhook",        "crash_report",
};
constexpr std::array<std::string_view, net_category_count> category_names{
    "none", "file_request", "query_text", "chat_text", "tool_call", "event_notice", "own_devices",
};
constexpr std::array<std::string_view, net_outcome_count> outcome_names{"allowed", "denied", "asked_and_confirmed",
                                                                          "not_connected"};
constexpr std::array<std::string_view, consent_mode_count> mode_names{"always_ask", "ask_once", "never_ask"};
constexpr std::array<std::string_view, list_range_count> range_names{"session", "week", "all"};

template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

template <class E, std::size_t N>
json::Parsed<E> read_variant(const json::Value& value, const std::array<std::string_view, N>& names) {
    auto index = json::read_unit_variant(value, names);
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
}

constexpr std::array<std::string_view, net_purpose_count> purpose_json = [] {
    auto names = purpose_stored;
    names[static_cast<std::size_t>(NetPurpose::openapi_call)] = "open_api_call";
    return names;
}();

}  // namespace

const std::array<NetPurpose, net_purpose_count>& all_purposes() {
    static const auto list = [] {
        std::array<NetPurpose, net_purpose_count> out{};
        for (std::size_t i = 0; i < net_purpose_count; ++i) out[i] = static_cast<NetPurpose>(i);
        return out;
    }();
    return list;
}

std::string_view stored_name(NetPurpose p) { return purpose_stored[static_cast<std::size_t>(p)]; }
std::string_view json_name(NetPurpose p) { return purpose_json[static_cast<std::size_t>(p)]; }
std::string_view name(NetCategory c) { return category_names[static_cast<std::size_t>(c)]; }
std::string_view name(NetOutcome o) { return outcome_names[static_cast<std::size_t>(o)]; }
std::string_view name(ConsentMode m) { return mode_names[static_cast<std::size_t>(m)]; }
std::string_view name(ListRange r) { return range_names[static_cast<std::size_t>(r)]; }

std::optional<NetPurpose> purpose_from_stored(std::string_view t) { return find_name<NetPurpose>(purpose_stored, t); }
std::optional<NetCategory> category_from_name(std::string_view t) { return find_name<NetCategory>(category_names, t); }
std::optional<NetOutcome> outcome_from_name(std::string_view t) { return find_name<NetOutcome>(outcome_names, t); }
std::optional<ConsentMode> mode_from_name(std::string_view t) { return find_name<ConsentMode>(mode_names, t); }

json::Parsed<NetPurpose> purpose_from_json(const json::Value& v) { return read_variant<NetPurpose>(v, purpose_json); }
json::Parsed<NetOutcome> outcome_from_json(const json::Value& v) { return read_variant<NetOutcome>(v, outcome_names); }
json::Parsed<ListRange> range_from_json(const json::Value& v) { return read_variant<ListRange>(v, range_names); }
json::Parsed<ConsentMode> mode_from_json(const json::Value& v) { return read_variant<ConsentMode>(v, mode_names); }

std::string ascii_lower(std::string_view text) { return ascii::lower(text); }

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size())
        if (!utf8::is_white_space(utf8::next_lossy(text, i))) return false;
    return true;
}

}  // namespace tolvar::network
