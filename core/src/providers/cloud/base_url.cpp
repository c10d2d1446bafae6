/*
 * Turns a typed or stored address into a BaseUrl, or into an invalid-setting error that names the
 * broken rule. The text checks run first, on the trimmed string, and egress::check_address then
 * judges the host. Both short entry points use the system lookup and differ in the stored flag
 * alone.
 */
#include "providers/cloud/base_url.h"

#include "privacy/receipt.h"
#include "utf8.h"

namespace tolvar::providers::cloud {
namespace {

constexpr std::string_view key = "baseUrl";
constexpr std::string_view need_https = "must start with https://";
constexpr std::string_view not_plain = "must be a plain address with no user, query or fragment";

CoreError refuse(std::string_view reason) { return CoreError::invalid_setting(key, reason); }

bool has_space_or_backslash(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = utf8::next_lossy(text, at);
        if (c == '\\' || utf8::is_white_space(c)) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    // Trimming takes valid UTF-8; anything else is refused later as it stands.
    if (utf8::is_valid(text)) text = utf8::trim(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_local_host(std::string_view host) {
    if (auto ip = egress::parse_ip(host)) return egress::is_own_network_ip(*ip);
    if (host.size() != 9) return false;
    // Setting bit 0x20 lowers an ASCII letter: 'L' (0x4C) compares as 'l' (0x6C). The length test
    // above keeps the index in range.
    for (std::size_t i = 0; i < 9; ++i)
        if ((host[i] | 0x20) != "localhost"[i]) return false;
    return true;
}

Result<BaseUrl> BaseUrl::parse_with(std::string_view text, const egress::Lookup& lookup, bool stored) {
    std::string_view url = trimmed(text);
    if (url.empty()) return std::unexpected(refuse(need_https));
    bool plain;
    std::string_view rest;
    if (url.size() > 8 && url.starts_with("https://")) plain = false, rest = url.substr(8);
    else if (url.starts_with("http://")) plain = true, rest = url.substr(7);
    else return std::unexpected(refuse(need_https));
    if (url.find_first_of("?#") != std::string_view::npos) return std::unexpected(refuse(not_plain));
    if (has_space_or_backslash(url)) return std::unexpected(refuse(not_plain));
    // The search for "@" stops at the first "/", so an "@" in the path is accepted.
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return std::unexpected(refuse(not_plain));

    auto checked = egress::check_address(url, lookup, stored ? egress::CheckMode::Stored : egress::CheckMode::Entry);
    if (!checked) {
        auto sentence = egress::address_refusal_sentence(checked.error(), "computer");
        return std::unexpected(refuse(sentence ? *sentence : "has no valid host"));
    }
    if (network_receipt::is_provider_host(checked->host))
        return std::unexpected(refuse("is an AI service; add a server you run yourself"));
    // Plain http that got this far counts as own network without a further test; https counts when
    // its host is an own-network IP or localhost.
    return BaseUrl{std::string(url), plain || is_local_host(checked->host)};
}

Result<BaseUrl> BaseUrl::parse(std::string_view text) { return parse_with(text, egress::system_lookup, false); }

Result<BaseUrl> BaseUrl::parse_stored(std::string_view text) { return parse_with(text, egress::system_lookup, true); }

}  // namespace tolvar::providers::cloud
