#include "network/consent.h"

#include <array>

#include <fmt/format.h>

namespace tolvar::network {

std::string_view as_str(ConsentReason reason) {
    static constexpr std::array<std::string_view, 23> texts{
        "allowed once",
        "always allowed",
        "remembered permission",
        "no-ask mode",
        "person declined",
        "no answer",
        "blocked",
        "not on allow-list",
        "key refused",
        "paired device",
        "pairing code",
        "device not paired",
        "This kind of connection is not available yet.",
        "Local only is on, so this API was not called.",
        "Local only is on, so this code was not run with network.",
        "turned off in Settings",
        "not a public address",
        "nothing left to search",
        "chats and memory",
        "files",
        "forgets only",
        "sync off",
        "clock off",
    };
    return texts[static_cast<std::size_t>(reason)];
}

std::string_view name(RefusalKind kind) {
    static constexpr std::array<std::string_view, 5> names{"blocked", "declined", "expired", "host_not_allowed",
                                                           "ledger_unwritable"};
    return names[static_cast<std::size_t>(kind)];
}

namespace {
constexpr std::array<std::string_view, 4> decision_names{"allow_once", "always", "deny", "edit"};
}

std::string_view name(ConsentDecision decision) { return decision_names[static_cast<std::size_t>(decision)]; }

json::Parsed<ConsentDecision> decision_from_json(const json::Value& value) {
    auto index = json::read_unit_variant(value, decision_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<ConsentDecision>(*index);
}

json::Value request_json(const ConsentRequest& r) {
    json::Value j = json::Value::object();
    j["requestId"] = r.request_id;
    j["host"] = r.host;
    j["purpose"] = json_name(r.purpose);
    j["kind"] = r.profile ? "profile" : "connection";
    j["exactText"] = r.exact_text;
    j["editable"] = r.editable;
    j["masked"] = r.masked;
    j["waiting"] = r.waiting;
    j["threadId"] = r.thread_id ? json::Value(*r.thread_id) : json::Value(nullptr);
    return j;
}

json::Value settled_json(const std::string& request_id) { return json::Value{{"requestId", request_id}, {"settled", true}}; }

}  // namespace tolvar::network
