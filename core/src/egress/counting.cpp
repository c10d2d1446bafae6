#include "egress/counting.h"

#include "egress/address.h"
#include "egress/requests.h"
#include "web_search/target.h"

namespace tolvar::egress {

Fetched<> Counting::chunk(std::string_view bytes) {
    auto result = inner.chunk(bytes);
    received_bytes += bytes.size();
    if (result) accepted_bytes += bytes.size();
    return result;
}

Fetched<> Counting::status(std::uint16_t code, std::optional<std::uint64_t> retry_after) {
    status_code = code;
    return inner.status(code, retry_after);
}

Fetched<> Counting::redirected(std::string_view to) {
    std::string to_host = host_of(to);
    auto refuse = [&](FetchError error) -> Fetched<> {
        host = to_host;
        refusal_reason = network::ConsentReason::not_on_allow_list;
        return std::unexpected(error);
    };
    if (no_redirects) return refuse(FetchError::CrossHostRedirect);
    auto target = https_host(to);
    if (!target) return refuse(target.error() == FetchError::NonHttpsUrl ? FetchError::CrossHostRedirect : target.error());
    // The AI-service list holds here too: a hub subdomain may be one.
    if (is_provider_host(target->first) || !is_model_host(target->first)) return refuse(FetchError::CrossHostRedirect);
    ++hops;
    hop_request_bytes += get_request_bytes(to, range_start);
    host = target->first;
    return {};
}

Fetched<> PageCounting::redirected(std::string_view to) {
    auto target = web_search::target::page_target(to);
    if (!target) {
        host = host_of(to);
        refusal_reason = target.error().reason;
        return std::unexpected(target.error().error);
    }
    ++hops;
    hop_request_bytes += get_request_bytes(to, std::nullopt);
    host = target->host;
    // The page is now read from here; the sink keeps the address it ended at.
    inner.page_address(to);
    return {};
}

}  // namespace tolvar::egress
