#include "network/vocab.h"

#include "ascii.h"

#include <fmt/format.h>

#include <utility>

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
constexpr std::array<std::string_view, net_outcome_count> outcome_names{"allowed", "denied", "asked_and_confirmed"};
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

// Decodes one UTF-8 code point at text[i]; a broken sequence counts as one
// byte that is not white space.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return cp;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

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
        if (!is_white_space(next_code_point(text, i))) return false;
    return true;
}

}  // namespace tolvar::network
