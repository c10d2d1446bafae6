#include "web_search/search_target.h"

#include "egress/address.h"
#include "egress/requests.h"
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

std::string form_fields(std::string_view query) { return "q=" + egress::percent_encode(query); }

}  // namespace tolvar::web_search
