/*
 * Decides where each kind of request goes and builds the HTTP records for the kinds that need one.
 * Request::destination picks a branch by the request's type, checks its words, id or host, and
 * returns a url with its host or the first FetchError met. Model and update addresses must name a
 * fixed build host, while cloud, tool, webhook and custom search addresses go through
 * check_address. The record builders run none of these checks, so a finished record says nothing
 * about whether its address is allowed.
 */
#include "egress/requests.h"

#include <fmt/format.h>

#include "egress/address.h"
#include "models/hub.h"
#include "models/hub_address.h"
#include "network/deployment.h"
#include "network/vocab.h"
#include "privacy/chars.h"
#include "speech/model_store.h"
#include "utf8.h"
#include "web_search/search_target.h"
#include "web_search/target.h"

namespace tolvar::egress {
namespace {

using namespace std::chrono_literals;
using network::build_hosts;

std::string https(std::string_view host, std::string_view path) { return fmt::format("https://{}{}", host, path); }

// total_timeout stays at zero, so these limits set no deadline for the answer as a whole.
void fixed_limits(HttpRequest& r) {
    r.connect_timeout = 10s;
    r.response_timeout = 20s;
    r.read_timeout = 20s;
}

// A template because the request structs share field names but no base type. total_timeout is left
// out since only Mcp has one; mcp_request copies it itself.
template <class Call>
void copy_limits(HttpRequest& r, const Call& call) {
    r.connect_timeout = call.connect_timeout;
    r.response_timeout = call.response_timeout;
    r.read_timeout = call.read_timeout;
}

// Leaves the timeouts at zero and the masking fields at their defaults, so a builder must set its
// limits afterwards.
HttpRequest record(std::string_view kind, std::string_view label, std::string url,
                   std::vector<std::pair<std::string, std::string>> headers, std::string body, CallKind call) {
    HttpRequest r;
    r.kind = std::string(kind);
    r.label = std::string(label);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.call = std::move(call);
    return r;
}

// For requests that bring their own address: no host list is consulted here, check_address alone
// decides and its error is handed on unchanged.
Fetched<std::string> fetch_host(std::string_view url) {
    auto checked = check_address(url, system_lookup, CheckMode::Fetch);
    if (!checked) return std::unexpected(checked.error());
    return checked->host;
}

Fetched<Destination> at(std::string url, Fetched<std::string> host) {
    if (!host) return std::unexpected(host.error());
    return Destination{std::move(url), std::move(*host)};
}

Fetched<Destination> https_destination(std::string url) {
    auto target = https_host(url);
    if (!target) return std::unexpected(target.error());
    return Destination{std::move(url), target->first};
}

}  // namespace

std::string_view trim_words(std::string_view text) {
    auto white_at = [&](std::size_t i, std::size_t& len) {
        char32_t c = privacy::decode(text, i, len);
        return utf8::is_white_space(c);
    };
    std::size_t len = 1;
    while (!text.empty() && white_at(0, len)) text.remove_prefix(len);
    while (!text.empty()) {
        // Steps back over UTF-8 continuation bytes to the start of the last character, since white
        // space can take several bytes: U+3000 is E3 80 80, so start moves back by two.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The decoded character must finish exactly at the end of the text. With a malformed tail
        // it may not, and removing len bytes would cut the wrong ones, so trimming stops.
        if (!white_at(start, len) || start + len != text.size()) break;
        text.remove_suffix(len);
    }
    return text;
}

// Counts decoded characters, not bytes, so the limits in destination see 60 two-byte letters as 60
// rather than 120.
std::size_t char_count_lenient(std::string_view text) { return privacy::chars(text).size(); }

std::string_view sort_text(CatalogueSyncSort sort) {
    switch (sort) {
        case CatalogueSyncSort::trending_score: return "trendingScore";
        case CatalogueSyncSort::downloads: return "downloads";
        case CatalogueSyncSort::likes: return "likes";
        case CatalogueSyncSort::last_modified: return "lastModified";
    }
    return "downloads";
}

std::string_view author_text(CatalogueSyncAuthor author) {
    switch (author) {
        case CatalogueSyncAuthor::qwen: return "Qwen";
        case CatalogueSyncAuthor::ggml_org: return "ggml-org";
        case CatalogueSyncAuthor::unsloth: return "unsloth";
        case CatalogueSyncAuthor::quantiser: return hub_quantiser_account;
        case CatalogueSyncAuthor::lmstudio_community: return "lmstudio-community";
        case CatalogueSyncAuthor::liquid_ai: return "LiquidAI";
        case CatalogueSyncAuthor::ibm_granite: return "ibm-granite";
        case CatalogueSyncAuthor::hugging_face_tb: return "HuggingFaceTB";
        case CatalogueSyncAuthor::mistralai: return "mistralai";
        case CatalogueSyncAuthor::microsoft: return "microsoft";
    }
    return "";
}

std::optional<ModelSource> model_source(std::string_view id) {
    // Shipped rows (pinned first), hub pins, the reading data, then the Whisper models.
    if (const models::ModelRow* row = models::hub::find_row(id)) {
        // A row without a url ends the lookup; the later sources are not tried.
        if (!row->url) return std::nullopt;
        // The third field carries the hub pin only for a row outside the shipped catalogue; for a
        // shipped row it stays null, whatever hub::pinned would return.
        bool shipped = models::catalogue::find(id) != nullptr;
        return ModelSource{row->id, *row->url, shipped ? nullptr : models::hub::pinned(id)};
    }
    if (id == "tesseract-eng-fast") return ModelSource{std::string(id), ocr_data_address(), nullptr};
    if (const auto* speech = speech::model_store::find_model(id)) return ModelSource{speech->id, speech->url, nullptr};
    return std::nullopt;
}

// The host comparison is exact, so a subdomain of either host gets HostNotAllowed. An address that
// https_host rejects keeps that function's error.
Fetched<> check_model_url(std::string_view address) {
    auto target = https_host(address);
    if (!target) return std::unexpected(target.error());
    if (target->first != build_hosts.download_server && target->first != build_hosts.model_hub_domain)
        return std::unexpected(FetchError::HostNotAllowed);
    return {};
}

// Works byte by byte and keeps only the unreserved characters of RFC 3986, so text cannot add url
// parameters: "a&b" becomes a%26b, a space %20, and é (bytes C3 A9) %C3%A9.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string hub_search_url(std::string_view text) {
    return fmt::format("{}/api/models?search={}&filter=gguf&limit=60", models::hub_base_address(), percent_encode(text));
}

// repo goes in unencoded, since encoding would turn its slash into %2F; it must have passed
// valid_repo first, as in destination.
std::string hub_repo_url(std::string_view repo) {
    return fmt::format("{}/api/models/{}?blobs=true", models::hub_base_address(), repo);
}

std::string catalogue_sync_url(CatalogueSyncSort sort, std::optional<CatalogueSyncAuthor> author, std::uint16_t limit) {
    // Clamps to 1..100: 0 becomes 1, 250 becomes 100, 60 stays.
    unsigned n = limit == 0 ? 1 : limit > 100 ? 100 : limit;
    if (author)
        return fmt::format("{}/api/models?author={}&sort={}&direction=-1&filter=gguf&limit={}",
                           models::hub_base_address(), author_text(*author), sort_text(sort), n);
    return fmt::format("{}/api/models?sort={}&direction=-1&filter=gguf&limit={}", models::hub_base_address(),
                       sort_text(sort), n);
}

std::string crash_report_address() { return https(build_hosts.crash_report_server, "/v1/crash-report"); }
std::string support_address() { return https(build_hosts.support_server, "/intake/v1/ticket"); }
std::string update_feed_address() { return https(build_hosts.download_server, "/update/stable.json"); }
std::string ocr_data_address() {
    return https(build_hosts.download_server,
                 "/ocr/tessdata_fast/65727574dfcd264acbb0c3e07860e4e9e9b22185/eng.traineddata");
}
std::string web_search_address() { return std::string(web_search::default_endpoint); }

HttpRequest crash_report_request(std::string_view text) {
    auto r = record("crash_report", "crash report", crash_report_address(),
                    {{"content-type", "text/plain; charset=utf-8"}}, std::string(text), CallKind::key_test());
    fixed_limits(r);
    return r;
}

// Nothing is masked here; the count and the flag are carried along to describe the body the caller
// hands in.
HttpRequest support_request(std::string_view body, std::uint32_t masked_items, bool unmasked) {
    auto r = record("support", "support", support_address(),
                    {{"content-type", "application/json"}, {"accept", "application/json"}}, std::string(body),
                    CallKind::key_test());
    r.masked_items = masked_items;
    r.unmasked = unmasked;
    fixed_limits(r);
    return r;
}

HttpRequest webhook_request(const req::Webhook& call) {
    auto r = record("webhook", call.label, call.url, {{"content-type", "application/json"}}, call.body,
                    CallKind::key_test());
    copy_limits(r, call);
    return r;
}

HttpRequest openapi_request(const req::OpenApi& call) {
    std::string method = network::ascii_lower(call.method);
    // Compared in lower case, so "Put" is sent as PUT. A method not listed here, an empty one
    // included, becomes POST.
    std::string_view chosen = method == "delete" ? "DELETE"
                              : method == "patch" ? "PATCH"
                              : method == "get"   ? "GET"
                              : method == "put"   ? "PUT"
                                                  : "POST";
    auto r = record("openapi", call.label, call.url, {{"content-type", "application/json"}, {"accept", "application/json"}},
                    call.body, CallKind::named(std::string(chosen)));
    copy_limits(r, call);
    return r;
}

HttpRequest code_request(const req::CodeCall& call) {
    auto r = record("code", call.label, call.url, {{"accept", "text/plain, application/json;q=0.9, */*;q=0.5"}}, "",
                    CallKind::named("GET"));
    copy_limits(r, call);
    return r;
}

HttpRequest mcp_request(const req::Mcp& call) {
    auto r = record("mcp", call.label, call.url,
                    {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}},
                    call.body, CallKind::key_test());
    if (call.authorization) r.headers.emplace_back("authorization", *call.authorization);
    if (call.session_id) r.headers.emplace_back("mcp-session-id", *call.session_id);
    if (call.protocol_version) r.headers.emplace_back("mcp-protocol-version", *call.protocol_version);
    r.masked_items = call.masked_items;
    r.unmasked = call.unmasked;
    copy_limits(r, call);
    // The accept header allows an event stream, which can keep renewing the read timeout; only
    // this deadline, when not zero, bounds the whole answer.
    r.total_timeout = call.total_timeout;
    return r;
}

HttpRequest web_search_request(std::string_view query, const std::optional<std::string>& endpoint) {
    HttpRequest r;
    r.kind = "web_search";
    r.label = "web search";
    fixed_limits(r);
    std::string form = web_search::form_fields(query);
    // The default endpoint gets the query as a form in the body, any other gets it in the url with
    // GET. An endpoint given explicitly but equal to the default takes the first path too.
    if (!endpoint || *endpoint == web_search_address()) {
        r.url = web_search_address();
        r.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "text/html"}};
        r.body = std::move(form);
        r.call = CallKind::key_test();
    } else {
        // An endpoint may already have parameters: one ending in /find?lang=en gets "&" before the
        // form fields, one ending in /find gets "?".
        r.url = *endpoint + (endpoint->find('?') != std::string::npos ? "&" : "?") + form;
        r.headers = {{"accept", "text/html, application/json;q=0.9"}};
        r.call = CallKind::named("GET");
    }
    return r;
}

// Counts only the request line, Host, the optional Range and the closing blank line. Host a.b with
// path /x makes 28 bytes of text, 30 with the blank line; a range_start of 5 adds 17 more for
// "Range: bytes=5-" and its line end.
std::uint64_t get_request_bytes(std::string_view address, std::optional<std::uint64_t> range_start) {
    std::string host, path;
    if (auto target = https_host(address)) {
        host = target->first;
        path = target->second;
    } else {
        host = host_of(address);
        path = "/";
    }
    std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", path, host);
    if (range_start) text += fmt::format("Range: bytes={}-\r\n", *range_start);
    return text.size() + 2;
}

std::uint64_t post_request_bytes(const HttpRequest& record) {
    std::string_view url = record.url;
    std::string path = "/";
    if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        if (std::size_t slash = url.find('/', scheme + 3); slash != std::string_view::npos) path = url.substr(slash);
    }
    std::uint64_t n = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\ncontent-length: {}\r\n", path, host_of(url),
                                  record.body.size())
                          .size();
    for (const auto& [name, value] : record.headers) n += name.size() + value.size() + 4;
    return n + 2 + record.body.size();
}

std::string host_of(std::string_view address) {
    if (std::size_t scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find('/'));
    if (std::size_t at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
    address = address.substr(0, address.find(':'));
    std::string host = network::ascii_lower(address);
    return host.empty() ? "invalid" : host;
}

Fetched<Destination> Request::destination() const {
    using namespace req;
    // The chain is settled at compile time, one branch for each request type. A kind added to the
    // variant without a branch of its own falls into the last one and is refused.
    return std::visit(
        [](const auto& r) -> Fetched<Destination> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Download>) {
                auto source = model_source(r.id);
                if (!source) return std::unexpected(FetchError::OffCatalogueId);
                // A known id is not enough: the url behind it must also name one of the two model
                // hosts, and this holds for the reading data and speech models too.
                if (auto ok = check_model_url(source->url); !ok) return std::unexpected(ok.error());
                return https_destination(source->url);
            } else if constexpr (std::is_same_v<T, HubSearch>) {
                // The limit applies to the trimmed text, which is also what goes into the url; a
                // text of nothing but white space counts 0 and is refused.
                std::string_view words = trim_words(r.text);
                std::size_t n = char_count_lenient(words);
                if (n == 0 || n > 100) return std::unexpected(FetchError::HostNotAllowed);
                std::string url = hub_search_url(words);
                if (auto ok = check_model_url(url); !ok) return std::unexpected(ok.error());
                return https_destination(std::move(url));
            } else if constexpr (std::is_same_v<T, HubRepo>) {
                if (!models::hub::valid_repo(r.repo)) return std::unexpected(FetchError::OffCatalogueId);
                std::string url = hub_repo_url(r.repo);
                if (auto ok = check_model_url(url); !ok) return std::unexpected(ok.error());
                return https_destination(std::move(url));
            } else if constexpr (std::is_same_v<T, CatalogueSync>) {
                // hub_base_address supplies the host, so even a url built without any free text is
                // checked against the two allowed hosts.
                std::string url = catalogue_sync_url(r.sort, r.author, r.limit);
                if (auto ok = check_model_url(url); !ok) return std::unexpected(ok.error());
                return https_destination(std::move(url));
            } else if constexpr (std::is_same_v<T, Cloud>) {
                return at(r.request.url, fetch_host(r.request.url));
            } else if constexpr (std::is_same_v<T, SupportTicket>) {
                return https_destination(support_address());
            } else if constexpr (std::is_same_v<T, CrashReport>) {
                return https_destination(crash_report_address());
            } else if constexpr (std::is_same_v<T, Mcp> || std::is_same_v<T, OpenApi> || std::is_same_v<T, CodeCall> ||
                                 std::is_same_v<T, Webhook>) {
                return at(r.url, fetch_host(r.url));
            } else if constexpr (std::is_same_v<T, WebSearch>) {
                std::size_t n = char_count_lenient(trim_words(r.query));
                if (n == 0 || n > 400) return std::unexpected(FetchError::HostNotAllowed);
                if (!r.endpoint) return https_destination(web_search_address());
                // This url is the endpoint without the query; web_search_request adds the words,
                // so a GET search goes to a longer address than this.
                return at(*r.endpoint, fetch_host(*r.endpoint));
            } else if constexpr (std::is_same_v<T, PageFetch>) {
                auto target = web_search::target::page_target(r.url);
                if (!target) return std::unexpected(target.error().error);
                return Destination{r.url, target->host};
            } else if constexpr (std::is_same_v<T, UpdateFeed>) {
                // Both values are encoded so that a character such as & or # stays inside its own
                // parameter.
                std::string url = fmt::format("{}?version={}&platform={}", update_feed_address(),
                                              percent_encode(r.version), percent_encode(r.platform));
                auto target = https_host(url);
                if (!target) return std::unexpected(target.error());
                // Narrower than check_model_url: the model hub's host is refused here.
                if (target->first != build_hosts.download_server) return std::unexpected(FetchError::HostNotAllowed);
                return Destination{std::move(url), target->first};
            } else if constexpr (std::is_same_v<T, UpdatePackage>) {
                auto target = https_host(r.url);
                if (!target) return std::unexpected(target.error());
                if (target->first != build_hosts.download_server) return std::unexpected(FetchError::HostNotAllowed);
                return Destination{r.url, target->first};
            } else {
                // Connections and Schedules end here; they have no address, so asking for their
                // destination always fails.
                return std::unexpected(FetchError::HostNotAllowed);
            }
        },
        v);
}

}  // namespace tolvar::egress
