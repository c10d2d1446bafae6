/*
 * Runs a JSON table of addresses through BaseUrl::parse_with twice, first as typed and then as
 * stored, and compares the outcomes as text. verdict flattens the real result and expected
 * flattens the table's answer into the same shape, so a single comparison covers the URL, the
 * own-network flag, the key and the reason. The lookup is answered from names in the same JSON,
 * which keeps real name resolution out of the test and lets it count the calls.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/cloud/base_url.h"

namespace tolvar::providers::cloud {
namespace {

nlohmann::json read_cases() {
    std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/cloud/address_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

std::string verdict(const Result<BaseUrl>& got) {
    if (got) return fmt::format("ok {} own={}", got->url, got->on_own_network);
    const auto* refusal = got.error().as<errors::InvalidSetting>();
    if (!refusal) return "other " + got.error().message();
    return fmt::format("{}: {}", refusal->key, refusal->reason);
}

std::string expected(const nlohmann::json& want) {
    // The key is fixed here, so a refusal under another setting key fails even when its reason
    // matches.
    if (want.contains("reason")) return "baseUrl: " + want["reason"].get<std::string>();
    return fmt::format("ok {} own={}", want["url"].get<std::string>(), want["own"].get<bool>());
}

TEST(BaseUrl, SharedCaseTableForTypedAndStoredAddresses) {
    auto doc = read_cases();
    std::map<std::string, std::vector<std::string>> names = doc["resolver"];
    int lookups = 0;
    egress::Lookup lookup = [&](const std::string& host, std::uint16_t) -> std::optional<std::vector<egress::IpAddress>> {
        ++lookups;
        auto it = names.find(host);
        // A host the table does not name gives no answer at all, which differs from a name with an
        // empty address list.
        if (it == names.end()) return std::nullopt;
        std::vector<egress::IpAddress> out;
        for (const auto& a : it->second) out.push_back(*egress::parse_ip(a));
        return out;
    };
    ASSERT_GT(doc["cases"].size(), 30u);
    for (const auto& c : doc["cases"]) {
        std::string address = c["address"];
        EXPECT_EQ(verdict(BaseUrl::parse_with(address, lookup, false)), expected(c["want"])) << address;
        int before = lookups;
        // A case without its own stored answer must get the same verdict in both passes.
        const auto& stored_want = c.contains("stored") ? c["stored"] : c["want"];
        EXPECT_EQ(verdict(BaseUrl::parse_with(address, lookup, true)), expected(stored_want)) << address;
        EXPECT_EQ(lookups, before) << "a stored address is never looked up: " << address;
    }
}

TEST(BaseUrl, LocalHostIsAnOwnIpLiteralOrLocalhost) {
    // Names are judged by their text: LOCALHOST matches in capitals, but nas.local and localhost.
    // with its dot do not. fd7a:115c:a1e0::1 is refused although it lies in the private fc00::/7
    // range.
    for (auto [host, want] : std::vector<std::pair<std::string_view, bool>>{
             {"127.0.0.1", true}, {"192.168.0.9", true}, {"::1", true}, {"LOCALHOST", true},
             {"nas.local", false}, {"8.8.8.8", false}, {"fd7a:115c:a1e0::1", false}, {"localhost.", false}})
        EXPECT_EQ(is_local_host(host), want) << host;
}

}  // namespace
}  // namespace tolvar::providers::cloud
