#include "tools/web_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "utf8.h"
#include "web_search/reader.h"
#include "web_search/reader_bound.h"

namespace tolvar::tools {

namespace {

using egress::FetchError;

const std::vector<Platform> web_platforms{Platform::mac, Platform::windows, Platform::linux_, Platform::ios,
                                           Platform::android};

std::string text_of(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json::Value one_text_parameter(std::string_view name, std::string_view description) {
    return json::Value{{"type", "object"},
                       {"properties", {{std::string(name), {{"type", "string"}, {"description", std::string(description)}}}}},
                       {"required", {std::string(name)}},
                       {"additionalProperties", false}};
}

// One request through the transport into a fresh capture: the kept bytes as
// text (invalid UTF-8 replaced), or the run's error text.
std::expected<std::string, std::string> fetch_text(egress::Transport& transport, const egress::Request& request,
                                                   std::size_t limit, bool search) {
    Capture capture(limit);
    auto fetched = transport.fetch(request, std::nullopt, capture);
    // A capture that stopped the transfer at its limit holds the answer's beginning.
    if (!fetched && !(fetched.error() == FetchError::Stopped && capture.full()))
        return std::unexpected(refusal_text(fetched.error(), search));
    return utf8::lossy(capture.bytes());
}

}  // namespace

egress::Fetched<> Capture::chunk(std::string_view bytes) {
    const std::size_t room = limit_ > bytes_.size() ? limit_ - bytes_.size() : 0;
    bytes_.append(bytes.substr(0, std::min(room, bytes.size())));
    if (full()) return std::unexpected(FetchError::Stopped);
    return {};
}

std::string refusal_text(FetchError error, bool search) {
    switch (error) {
        case FetchError::HostNotAllowed: return std::string(search ? search_refused : not_a_page);
        case FetchError::NotInThisBuild: return "This is not in this build.";
        case FetchError::Unreachable: return "You are offline, so the web cannot be searched.";
        case FetchError::Blocked: return "connections are blocked";
        case FetchError::Declined: return "the person did not allow this";
        case FetchError::Expired: return "the question was not answered in time";
        case FetchError::LedgerUnwritable: return "the network record cannot be written";
        default: return fmt::format("the request was refused ({})", egress::name(error));
    }
}

WebSearch::WebSearch(egress::SharedTransport transport)
    : spec_{.source = ToolSource::built_in(),
            .name = "web_search",
            .title = "Search the web",
            .description = "Searches the web for the words the person confirmed and returns the results with their "
                           "sources. Use it when the answer needs something you do not know.",
            .platforms = web_platforms,
            .parameters = one_text_parameter("query", "The search words, taken from the person's request."),
            .effect = Effect::write},
      transport_(std::move(transport)) {}

std::string WebSearch::describe(const json::Value& arguments) const {
    return fmt::format("Search the web for \"{}\"", text_of(arguments, "query"));
}

RunResult WebSearch::run(const CallContext&, const json::Value& arguments) const {
    const std::string query(utf8::trim(text_of(arguments, "query")));
    if (query.empty()) return std::unexpected(std::string(no_search_words));
    auto body = fetch_text(*transport_, egress::Request(egress::req::WebSearch{query, std::nullopt}),
                           most_search_bytes, true);
    if (!body) return std::unexpected(body.error());
    namespace reader = web_search::reader;
    const auto hits = reader::rank_hits(query, reader::parse_results(reader::within_nesting(*body)));
    std::string summary = hits.empty()         ? std::string("no results")
                          : hits.size() == 1 ? std::string("1 source")
                                               : fmt::format("{} sources", hits.size());
    return ToolOutput{.text = reader::results_text(query, hits), .summary = std::move(summary)};
}

FetchPage::FetchPage(egress::SharedTransport transport)
    : spec_{.source = ToolSource::built_in(),
            .name = "fetch_page",
            .title = "Read a page",
            .description = "Reads one web page the person confirmed and returns its text. Use it when a result needs "
                           "reading in full.",
            .platforms = web_platforms,
            .parameters = one_text_parameter("url", "The https address of the page to read."),
            .effect = Effect::write},
      transport_(std::move(transport)) {}

std::string FetchPage::describe(const json::Value& arguments) const {
    return fmt::format("Read the page at {}", text_of(arguments, "url"));
}

RunResult FetchPage::run(const CallContext&, const json::Value& arguments) const {
    const std::string url(utf8::trim(text_of(arguments, "url")));
    if (url.empty()) return std::unexpected(std::string(not_a_page));
    auto body = fetch_text(*transport_, egress::Request(egress::req::PageFetch{url}), most_page_bytes, false);
    if (!body) return std::unexpected(body.error());
    namespace reader = web_search::reader;
    const std::string_view page = reader::within_nesting(*body);
    const std::string title = reader::page_title(page);
    std::string text = reader::clean_page(page);
    if (text.empty()) return std::unexpected(std::string(no_page_text));
    return ToolOutput{.text = std::move(text), .summary = title.empty() ? std::string("1 page") : "1 page: " + title};
}

ToolRegistry with_web_tools(const ToolRegistry& registry, egress::SharedTransport transport) {
    ToolRegistry copy = registry;
    for (ToolPtr tool : {ToolPtr(std::make_shared<WebSearch>(transport)), ToolPtr(std::make_shared<FetchPage>(transport))}) {
        if (!copy.register_tool(std::move(tool))) {
            fmt::print(stderr, "the web tools have valid, distinct specs\n");
            std::abort();
        }
    }
    return copy;
}

ToolRegistry without_web(const ToolRegistry& registry) { return registry.without({"web_search", "fetch_page"}); }

}  // namespace tolvar::tools
