/*
 * Turns recorded network events into a receipt of what left the device, where it went and why, and
 * writes that receipt as plain text or JSON. build goes over the same rows several times: totals
 * by host, chat messages, details from optional tables, then one entry per row. The word functions
 * turn enum values into the phrases shown, with the host, purpose or detail at hand where the
 * phrase depends on it. Both writers read only the finished Receipt and not the database, so
 * whatever they show must be set in build first. A failed database read ends build with an error,
 * not with a receipt that has gaps.
 */
#include "privacy/receipt.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "egress/address.h"
#include "feedback/files.h"
#include "inference/qualified_model.h"

namespace tolvar::network_receipt {
namespace {

using network::NetCategory;
using network::NetOutcome;
using network::NetPurpose;


// Keeps the order in which values were first seen. The search is linear, which suits the short
// lists of one receipt.
template <class T>
void add_once(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A negative number from the database becomes 0. A plain cast would turn -1 into
// 18446744073709551615.
std::uint64_t clamp(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// `empty` stands in only when there are no items at all: "a" and "b" with ", " give "a, b", and an
// empty list gives `empty` alone.
std::string joined(const std::vector<std::string>& items, std::string_view separator, std::string_view empty) {
    if (items.empty()) return std::string(empty);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Zero takes the plural, so a host with failed tries only reads "0 connections".
std::string_view noun(std::uint64_t n) { return n == 1 ? "connection" : "connections"; }

// `sql` must select a single integer. No row or a null counts as no table, while a failed query is
// an error. build asks this first because preparing a statement on a table that does not exist
// fails in SQLite.
Result<bool> has_table(db::Connection& conn, std::string_view sql) {
    auto exists = conn.query_value<std::int64_t>(sql);
    if (!exists) return std::unexpected(CoreError(exists.error()));
    return exists->value_or(0) != 0;
}

}  // namespace

// The host matters for cloud_provider alone, where it decides between an AI service and a server
// the user added. build groups a destination's reasons by these words, so two purposes with the
// same word would show as one.
std::string_view purpose_word(NetPurpose purpose, std::string_view host) {
    switch (purpose) {
        case NetPurpose::model_download: return "model download";
        case NetPurpose::update_check: return "Update check";
        case NetPurpose::internet_search: return "internet search";
        case NetPurpose::cloud_provider: return is_provider_host(host) ? "sent by an earlier version" : "your server";
        case NetPurpose::support_ticket: return "support ticket";
        case NetPurpose::local_api: return "local apps";
        case NetPurpose::device_link: return "device link";
        case NetPurpose::device_sync: return "sync with your devices";
        case NetPurpose::mcp_server: return "tool server";
        case NetPurpose::openapi_call: return "imported API";
        case NetPurpose::code_call: return "code";
        case NetPurpose::web_search: return "web search";
        case NetPurpose::page_fetch: return "page fetch";
        case NetPurpose::connections: return "connections";
        case NetPurpose::schedules: return "schedules";
        case NetPurpose::webhook: return "webhook";
        case NetPurpose::crash_report: return "Crash report";
    }
    // Reached only by a value without a case above. The switch has no default, so compilers that
    // warn about unhandled enumerators can point out a new purpose that still needs its word.
    return "";
}

// The purpose refines two categories: `none` towards a cloud_provider is a server test, and
// `query_text` in a support ticket is the support message instead of a search.
std::string_view kind_word(NetCategory category, NetPurpose purpose) {
    switch (category) {
        case NetCategory::none: return purpose == NetPurpose::cloud_provider ? "a test of your server" : "nothing";
        case NetCategory::file_request: return "a file request";
        case NetCategory::query_text:
            return purpose == NetPurpose::support_ticket ? "your support message" : "search text you confirmed";
        case NetCategory::chat_text: return "your chat text";
        case NetCategory::tool_call: return "the arguments of a tool call you approved";
        case NetCategory::event_notice: return "an event notice";
        case NetCategory::own_devices: return "your chats and memory, between your own devices";
    }
    return "";
}

// Decides in build whether a row adds to connections and bytes or only to the failed tries. A new
// outcome counts as a failed try until it is named here.
bool connected(NetOutcome outcome) {
    return outcome == NetOutcome::allowed || outcome == NetOutcome::asked_and_confirmed;
}

// The detail changes the word for `allowed` only and must match exactly. build compares with the
// same string for an entry's not_asked flag, so the two must change together.
std::string_view result_word(NetOutcome outcome, const std::optional<std::string>& detail) {
    switch (outcome) {
        case NetOutcome::allowed: return detail && *detail == "no-ask mode" ? "not asked" : "allowed";
        case NetOutcome::denied: return "refused";
        case NetOutcome::asked_and_confirmed: return "asked, allowed";
        case NetOutcome::not_connected: return "tried, did not connect";
    }
    return "";
}

// Reduces a recorded host to its bare name before the lookup: " Example.COM.:443 " is trimmed,
// loses ":443", then the final dot, and is looked up as "example.com".
bool is_provider_host(std::string_view raw) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto trim = [&](std::string_view s) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        return s;
    };
    std::string_view host = trim(raw);
    // In a bracketed IPv6 address the colons belong to the address, so it is not cut. Elsewhere
    // the first colon starts the port, and without one the whole text stays. The port must go
    // before the dots, because a trailing dot stands in front of it.
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string lowered = network::ascii_lower(host);
    // The namespace is needed here: without it the function would call itself. A host with nothing
    // left after trimming is no provider.
    return !lowered.empty() && egress::is_provider_host(lowered);
}

// In lsof, -a joins the -i and -p conditions; without it the command would list every process's
// network files as well. With pids 120 and 121 the selection becomes "-p 120,121".
std::string verify_command(std::uint32_t app_pid, std::optional<std::uint32_t> engine_pid) {
    if (engine_pid) return fmt::format("lsof -nP -a -i -p {},{} -V", app_pid, *engine_pid);
    return fmt::format("lsof -nP -a -i -p {} -V", app_pid);
}

// The filter's bounds are only copied into the receipt; no row is dropped by them here, so `rows`
// must already fit the period. With include_text false, no confirmed search text enters the
// receipt.
Result<Receipt> build(db::Connection& conn, const std::vector<NetworkEvent>& rows, bool include_text,
                      const ExportFilter& filter) {
    Receipt r;
    r.from_ms = filter.from_ms;
    r.to_ms = filter.to_ms;
    for (const auto& row : rows) {
        std::string purpose(purpose_word(row.purpose, row.host));
        std::string kind(kind_word(row.category, row.purpose));
        // Hosts are compared as recorded, so two spellings of one host get separate lines.
        auto line = std::find_if(r.destinations.begin(), r.destinations.end(),
                                 [&](const DestinationLine& d) { return d.host == row.host; });
        if (line == r.destinations.end()) {
            // Inserting can move the whole vector, so `line` must take the iterator that insert
            // returns; the old one would be invalid.
            line = r.destinations.insert(r.destinations.end(), DestinationLine{row.host});
        }
        // Added before the outcome is checked, so a host with failed tries only still shows why it
        // was tried. What left is added further down, for real connections only.
        add_once(line->purposes, purpose);
        // A try that was refused or never reached its server is no
        // connection, and nothing of it left.
        if (!connected(row.outcome)) {
            ++line->not_connected;
            ++r.not_connected;
            continue;
        }
        ++r.connections;
        ++line->connections;
        add_once(line->kinds, kind);
        line->bytes_out += row.bytes_out;
        line->bytes_in += row.bytes_in;
        if (include_text && row.confirmed_text) {
            add_once(line->confirmed_texts, *row.confirmed_text);
            // Set when a text is really included, not when it was merely asked for, so the notice
            // in the text form appears only if there is something to announce.
            r.includes_text = true;
        }
        // Raised in the same step as the line's own bytes, so the totals equal the sums over the
        // destinations.
        r.bytes_out += row.bytes_out;
        r.bytes_in += row.bytes_in;
    }
    // Busiest host first, equal counts by host name. Each host has one line, so the order does not
    // depend on the order of the rows.
    std::stable_sort(r.destinations.begin(), r.destinations.end(), [](const auto& a, const auto& b) {
        return a.connections != b.connections ? a.connections > b.connections : a.host < b.host;
    });

    for (const auto& row : rows) {
        // Only chat text counts as a message: a test of the server sends none.
        if (row.purpose != NetPurpose::cloud_provider || row.category != NetCategory::chat_text ||
            row.outcome == NetOutcome::denied)
            continue;
        // Each message to an AI service keeps its own row with its time, so the count equals the
        // length of that list. For added servers only the distinct hosts are kept beside the
        // count.
        if (is_provider_host(row.host)) {
            r.ai_service_rows.push_back({row.host, row.at_ms});
            ++r.ai_service_messages;
        } else {
            add_once(r.server_hosts, row.host);
            ++r.server_messages;
        }
    }
    std::sort(r.server_hosts.begin(), r.server_hosts.end());

    if (TRY(has_table(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN "
                            "('cloud_send', 'cloud_send_memory'))"))) {
        // Looks up the send record that belongs to each row's ledger event. A row without one is
        // skipped, so cloud_sends can be shorter than the number of server messages.
        for (const auto& row : rows) {
            if (row.purpose != NetPurpose::cloud_provider || is_provider_host(row.host)) continue;
            auto stmt = conn.prepare(
                "SELECT c.model, c.profile_sent, c.private_held_back, (SELECT COUNT(*) FROM cloud_send_memory m "
                "WHERE m.message_id = c.message_id) FROM cloud_send c WHERE c.ledger_event_id = ?1");
            if (!stmt) return std::unexpected(CoreError(stmt.error()));
            if (auto bound = stmt->bind_all(row.id); !bound) return std::unexpected(CoreError(bound.error()));
            auto found = stmt->step();
            if (!found) return std::unexpected(CoreError(found.error()));
            if (!*found) continue;
            // Made non-negative here and capped at UINT32_MAX before it is narrowed below;
            // otherwise 4294967296 would wrap to 0 and hide what was held back.
            std::uint64_t held = clamp(stmt->int64(2));
            // The fields do not follow the column order of the query: column 0 is the model, 3 the
            // memories sent, 2 the items held back and 1 the profile flag.
            r.cloud_sends.push_back({stmt->text(0), clamp(stmt->int64(3)),
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(held, UINT32_MAX)),
                                     stmt->int64(1) != 0});
        }
    }

    r.generated_at = TRY(feedback::now_stamps(conn)).utc;

    if (TRY(has_table(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                            "'outbound_mask')"))) {
        // Summed in 64 bits over all rows and capped once at the end, so the total cannot wrap in
        // the narrower field.
        std::uint64_t masked = 0;
        for (const auto& row : rows) {
            auto read = conn.for_each(
                "SELECT masked_items, unmasked FROM outbound_mask WHERE ledger_event_id = ?1",
                [&](db::Statement& m) {
                    // An event may have several mask records, and all of them count. Negative
                    // counts are left out, so they cannot lower the sum.
                    if (m.int64(0) >= 0) masked += static_cast<std::uint64_t>(m.int64(0));
                    // Never reset to false: a single unmasked record marks the whole receipt.
                    if (m.int64(1) != 0) r.unmasked_sent = true;
                },
                row.id);
            if (!read) return std::unexpected(CoreError(read.error()));
        }
        r.masked_items = static_cast<std::uint32_t>(std::min<std::uint64_t>(masked, UINT32_MAX));
    }

    // One entry per row in the order given, failed tries included. Each carries the words for
    // people beside the names of the enum values, so a reader of the JSON need not parse the
    // phrases.
    for (const auto& row : rows)
        r.entries.push_back({row.host, row.at_ms, std::string(purpose_word(row.purpose, row.host)),
                             std::string(kind_word(row.category, row.purpose)), row.bytes_out, row.bytes_in,
                             std::string(result_word(row.outcome, row.detail)), std::string(network::json_name(row.purpose)),
                             std::string(network::name(row.category)), std::string(network::name(row.outcome)),
                             row.outcome == NetOutcome::allowed && row.detail && *row.detail == "no-ask mode"});

    // Uses the process ids of this moment, so the command fits only while these processes are
    // running.
    r.verify_command = verify_command(static_cast<std::uint32_t>(::getpid()), inference::engine_pid());
    return r;
}

// Times before 1970 are shown as 1970-01-01T00:00:00Z, and milliseconds are cut off, not rounded.
// For 90061999 the day is 1970-01-02 and 3661 whole seconds remain, which gives
// 1970-01-02T01:01:01Z.
std::string utc_time(std::int64_t ms) {
    using namespace std::chrono;
    sys_time<milliseconds> at{milliseconds(std::max<std::int64_t>(ms, 0))};
    sys_days day = floor<days>(at);
    year_month_day ymd(day);
    auto secs = duration_cast<seconds>(at - day).count();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                       secs / 60 % 60, secs % 60);
}

// The first ten characters are the date, which holds for years of four digits.
std::string utc_date(std::int64_t ms) { return utc_time(ms).substr(0, 10); }

std::string render_text(const Receipt& r) {
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("Tolvar network receipt");
    line("Generated: " + r.generated_at);
    std::string days;
    // The end is exclusive, so one millisecond is taken off to name the last day covered: 0 to
    // 172800000 ends at midnight on 3 January 1970 and reads "1970-01-01 to 1970-01-02".
    if (r.from_ms && r.to_ms && *r.to_ms > *r.from_ms) days = utc_date(*r.from_ms) + " to " + utc_date(*r.to_ms - 1);
    else if (r.from_ms) days = "from " + utc_date(*r.from_ms) + " onward";
    else if (r.to_ms) days = "up to " + utc_date(*r.to_ms - 1);
    else days = "all recorded history";
    line("Days covered: " + days);
    line(fmt::format("Total: {} {}, sent {} bytes, received {} bytes", r.connections, noun(r.connections), r.bytes_out,
                     r.bytes_in));
    if (r.not_connected != 0)
        line(fmt::format("Tries that did not connect: {} (refused, or the server was not reached)", r.not_connected));
    if (r.includes_text) line("This receipt includes the text of searches you confirmed.");
    if (r.masked_items != 0)
        line(fmt::format("Personal data masked: {} {}. The values stay on this device.", r.masked_items,
                         r.masked_items == 1 ? "item" : "items"));
    if (r.unmasked_sent) line("Personal data sent unmasked (you turned that on).");
    line("");
    // Printed for zero too, unlike the optional lines above, so the receipt states outright that
    // nothing was sent there.
    line(fmt::format("Chat messages sent to AI services: {}", r.ai_service_messages));
    if (r.ai_service_messages != 0) {
        for (const auto& row : r.ai_service_rows)
            line(fmt::format("- {}, {}: sent by an earlier version", row.host, utc_date(row.at_ms)));
        line("This should never happen. Please contact support.");
    }
    line(fmt::format("Chat messages sent to servers you added: {} ({})", r.server_messages,
                     joined(r.server_hosts, ", ", "none")));
    line("");
    line("Destinations");
    for (const auto& d : r.destinations) {
        line(fmt::format("- {}: {} {}, sent {} bytes, received {} bytes", d.host, d.connections, noun(d.connections),
                         d.bytes_out, d.bytes_in));
        line("    Reasons: " + joined(d.purposes, ", ", "none"));
        if (d.not_connected != 0)
            line(fmt::format("    Did not connect: {} {}", d.not_connected, d.not_connected == 1 ? "try" : "tries"));
        line("    What left: " + joined(d.kinds, ", ", "nothing"));
        // Separated by semicolons, because a search text may itself contain commas.
        if (!d.confirmed_texts.empty()) line("    Search text: " + joined(d.confirmed_texts, "; ", ""));
    }
    // The section is left out when no send record was found, which includes a database without
    // those tables.
    if (!r.cloud_sends.empty()) {
        line("");
        line("Chats answered by servers you added");
        for (const auto& c : r.cloud_sends)
            line(fmt::format("- model {}: {} memor{}, profile {}, {} held back", c.model, c.memories_sent,
                             c.memories_sent == 1 ? "y" : "ies", c.profile_sent ? "sent" : "not sent",
                             c.private_held_back));
    }
    line("");
    line("Your chats, memories and documents are never part of a receipt, except the");
    line("search text you confirmed and chose to include. This file states the app's own");
    line("record; the operating system can check it independently.");
    return out;
}

// Every key is written whatever the receipt holds, so a reader can tell an empty value from a
// missing one. The key names are what readers depend on and are separate from the field names.
json::Value receipt_json(const Receipt& r) {
    // An open bound becomes null, not 0, since 0 is a real time.
    auto optional = [](const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    // Starts from an array, so an empty list is written as [].
    auto strings = [](const std::vector<std::string>& items) {
        json::Value a = json::Value::array();
        for (const auto& s : items) a.push_back(s);
        return a;
    };
    json::Value j = json::Value::object();
    j["fromMs"] = optional(r.from_ms);
    j["toMs"] = optional(r.to_ms);
    j["connections"] = r.connections;
    j["notConnected"] = r.not_connected;
    j["bytesOut"] = r.bytes_out;
    j["bytesIn"] = r.bytes_in;
    j["destinations"] = json::Value::array();
    for (const auto& d : r.destinations) {
        json::Value o = json::Value::object();
        o["host"] = d.host;
        o["connections"] = d.connections;
        o["notConnected"] = d.not_connected;
        o["purposes"] = strings(d.purposes);
        o["kinds"] = strings(d.kinds);
        o["bytesOut"] = d.bytes_out;
        o["bytesIn"] = d.bytes_in;
        o["confirmedTexts"] = strings(d.confirmed_texts);
        j["destinations"].push_back(o);
    }
    j["entries"] = json::Value::array();
    for (const auto& e : r.entries) {
        json::Value o = json::Value::object();
        o["host"] = e.host;
        o["atMs"] = e.at_ms;
        // "purpose", "kind" and "result" hold the words shown to people; "purposeName", "category"
        // and "outcome" below hold the enum names, which suit comparisons better.
        o["purpose"] = e.purpose;
        o["kind"] = e.kind;
        o["bytesOut"] = e.bytes_out;
        o["bytesIn"] = e.bytes_in;
        o["result"] = e.result;
        o["purposeName"] = e.purpose_name;
        o["category"] = e.category_name;
        o["outcome"] = e.outcome_name;
        o["notAsked"] = e.not_asked;
        j["entries"].push_back(o);
    }
    j["cloudSends"] = json::Value::array();
    for (const auto& c : r.cloud_sends) {
        json::Value o = json::Value::object();
        o["model"] = c.model;
        o["profileSent"] = c.profile_sent;
        o["privateHeldBack"] = c.private_held_back;
        o["memoriesSent"] = c.memories_sent;
        j["cloudSends"].push_back(o);
    }
    j["aiServiceMessages"] = r.ai_service_messages;
    j["serverMessages"] = r.server_messages;
    j["serverHosts"] = strings(r.server_hosts);
    j["aiServiceRows"] = json::Value::array();
    for (const auto& a : r.ai_service_rows) {
        json::Value o = json::Value::object();
        o["host"] = a.host;
        o["atMs"] = a.at_ms;
        j["aiServiceRows"].push_back(o);
    }
    j["includesText"] = r.includes_text;
    j["maskedItems"] = r.masked_items;
    j["unmaskedSent"] = r.unmasked_sent;
    j["generatedAt"] = r.generated_at;
    j["verifyCommand"] = r.verify_command;
    return j;
}

}  // namespace tolvar::network_receipt
