// Request building: where each kind of request goes and what it carries
// (addresses, headers, bodies, time limits), and the sizes and hosts the
// ledger records for it.
//
// One rule: the fixed endpoints' hosts are values of the build; only paths
// and queries are written here. Everything but Request::destination is total.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "egress/interfaces.h"
#include "models/catalogue.h"
#include "models/hub.h"

namespace tolvar::egress {

struct ModelSource {
    std::string id;
    std::string url;
    const models::ModelRow* pin = nullptr;  // the hub pin, when the id is no shipped row
};

// The fourth author's account; empty in a build that names none.
inline constexpr std::string_view hub_quantiser_account = TOLVAR_HUB_EXTRA_REPUBLISHER;

std::string_view sort_text(CatalogueSyncSort sort);
std::string_view author_text(CatalogueSyncAuthor author);

std::optional<ModelSource> model_source(std::string_view id);
Fetched<> check_model_url(std::string_view address);
std::string hub_search_url(std::string_view text);
std::string hub_repo_url(std::string_view repo);
std::string catalogue_sync_url(CatalogueSyncSort sort, std::optional<CatalogueSyncAuthor> author, std::uint16_t limit);
std::string percent_encode(std::string_view text);

// The fixed addresses.
std::string crash_report_address();
std::string support_address();
std::string update_feed_address();
std::string ocr_data_address();
std::string web_search_address();

HttpRequest crash_report_request(std::string_view text);
HttpRequest support_request(std::string_view body, std::uint32_t masked_items, bool unmasked);
HttpRequest webhook_request(const req::Webhook& call);
HttpRequest openapi_request(const req::OpenApi& call);
HttpRequest code_request(const req::CodeCall& call);
HttpRequest mcp_request(const req::Mcp& call);
HttpRequest web_search_request(std::string_view query, const std::optional<std::string>& endpoint);

std::uint64_t get_request_bytes(std::string_view address, std::optional<std::uint64_t> range_start);
std::uint64_t post_request_bytes(const HttpRequest& record);
std::string host_of(std::string_view address);

// Unicode white space trimmed, bad bytes and all.
std::string_view trim_words(std::string_view text);
std::size_t char_count_lenient(std::string_view text);

}  // namespace tolvar::egress
