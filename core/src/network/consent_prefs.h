// What the person decided about network use: the main consent mode, the
// per-purpose overrides, block-all, keeping confirmed search text, two notes
// of the front end, and the remembered permissions (one host, one purpose).
//
// One rule: the no-ask mode never applies to chat text sent to a chat
// server, to search queries or to page fetches (effective_mode lowers it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "network/vocab.h"

namespace tolvar::network {

struct NetworkPrefs {
    ConsentMode consent_mode = ConsentMode::ask_once;
    std::map<NetPurpose, ConsentMode> per_purpose;  // ordered by NetPurpose order
    bool keep_search_text = false;
    bool block_all = false;
    bool never_ask_confirmed = false;
    bool records_start_seen = false;

    friend bool operator==(const NetworkPrefs&, const NetworkPrefs&) = default;
};

struct PurposeModePatch {
    NetPurpose purpose{};
    std::optional<ConsentMode> mode;  // absent removes the override
};

struct NetworkPrefsPatch {
    std::optional<ConsentMode> consent_mode;
    std::optional<PurposeModePatch> per_purpose;
    std::optional<bool> keep_search_text;
    std::optional<bool> block_all;
    std::optional<bool> never_ask_confirmed;
    std::optional<bool> records_start_seen;
};

struct NetworkGrant {
    std::string host;
    NetPurpose purpose{};
    std::int64_t granted_ms = 0;

    friend bool operator==(const NetworkGrant&, const NetworkGrant&) = default;
};

ConsentMode effective_mode(const NetworkPrefs& prefs, NetPurpose purpose);
// Purposes whose requests are asked about every time: no mode silences them.
bool never_silent(NetPurpose p);

// JSON forms exchanged with the front end.
json::Value prefs_json(const NetworkPrefs& prefs);
json::Value grants_json(const std::vector<NetworkGrant>& grants);
json::Parsed<PurposeModePatch> purpose_mode_patch_from_json(const json::Value& value);
// The arguments of the preference change: "consentMode", "perPurpose",
// "keepSearchText", "blockAll", "neverAskConfirmed", "recordsStartSeen".
json::Parsed<NetworkPrefsPatch> prefs_patch_from_json(const json::Value& value);

}  // namespace tolvar::network
