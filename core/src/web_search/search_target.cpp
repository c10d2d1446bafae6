#include "web_search/search_target.h"

#include "egress/address.h"
#include "settings/text_rules.h"

namespace tolvar::web_search {

std::expected<SearchTarget, egress::FetchError> search_target(std::optional<std::string_view> endpoint) {
    if (!endpoint || settings::text::is_blank(*endpoint)) {
        auto host = egress::https_host(default_endpoint);
        return SearchTarget{std::string(default_endpoint), host ? host->first : std::string()};
    }
    std::string_view url = settings::text::trim(*endpoint);
    auto checked = egress::check_address(url, egress::system_lookup, egress::CheckMode::Fetch);
    if (!checked) return std::unexpected(checked.error());
    return SearchTarget{std::string(url), checked->host};
}

// Form encoding: a space is "+", and so a "+" of the words is encoded.
std::string form_fields(std::string_view query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "q=";
    for (char c : query) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

}  // namespace tolvar::web_search
