// tolvar-core web: the web-search reader, masking and tools from a shell,
// printed as JSON.
//   results FILE [QUERY]  the hits of a saved answer ranked by the query, and
//                         the text the model would read
//   clean FILE            a saved page's title and text
//   mask [--lenient|--url] WORDS…  the words (or an address) as they would leave
//   preview DIR search|page TEXT…  the consent preview of a data folder
//   search DIR WORDS… / page DIR URL  the web tools of an agent turn, sent
//                         through the folder's gated transport; questions are
//                         answered with --answer (deny when not given)
#include <fstream>
#include <iterator>

#include "command.h"
#include "gated_for_tool.h"
#include "network/service.h"
#include "store_for_tool.h"
#include "tools/web_tools.h"
#include "utf8.h"
#include "web_search/mask.h"
#include "web_search/reader.h"

namespace tolvar::tool {
namespace cmd_web {
namespace {

namespace reader = web_search::reader;
namespace mask = web_search::mask;

json::Value hits_json(const std::vector<reader::SearchHit>& hits) {
    json::Value out = json::Value::array();
    for (const auto& hit : hits) out.push_back({{"title", hit.title}, {"url", hit.url}, {"snippet", hit.snippet}});
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

int read_saved(const std::string& what, const Args& args) {
    const auto read = read_named_file(args[1]);
    if (!read) return print_error(read.error());
    // The reader takes text as the tools hand it over: invalid UTF-8 replaced.
    const std::string body = utf8::lossy(*read);
    json::Value out = json::Value::object();
    if (what == "results") {
        const std::string query = args.size() == 3 ? args[2] : "";
        const auto hits = reader::rank_hits(query, reader::parse_results(body));
        out["hits"] = hits_json(hits);
        out["text"] = reader::results_text(query, hits);
    } else {
        out["title"] = reader::page_title(body);
        out["text"] = reader::clean_page(body);
    }
    print(out);
    return 0;
}

int masked(const Args& args) {
    bool strict = true, url = false;
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--lenient") strict = false;
        else if (args[i] == "--url") url = true;
        else words.push_back(args[i]);
    }
    if (words.empty() || (url && !strict)) return usage_error("web");
    const mask::Masked m = url ? mask::mask_url(joined(words)) : mask::mask_text(joined(words), strict);
    print({{"text", m.text}, {"replaced", m.replaced}, {"nothingLeft", m.nothing_left()}});
    return 0;
}

int previewed(const Args& args) {
    if (args.size() < 4 || (args[2] != "search" && args[2] != "page")) return usage_error("web");
    auto db = open_shared_store(args[1]);
    if (!db) return print_error(db.error());
    auto service = network::NetworkService::create(*db);
    auto preview = service->preview(args[2] == "search" ? network::NetPurpose::web_search : network::NetPurpose::page_fetch,
                                    joined({args.begin() + 3, args.end()}));
    if (!preview) return print_error(preview.error());
    print(mask::preview_json(*preview));
    return 0;
}

int ran(const std::string& what, const Args& args) {
    network::ConsentDecision decision{};
    std::vector<std::string> words;
    if (!read_answer_args(args, 2, decision, words) || words.empty() || (what == "page" && words.size() != 1))
        return usage_error("web");
    auto db = open_shared_store(args[1]);
    if (!db) return print_error(db.error());
    auto gated = gated_for_tool(*db, decision, "web");
    tools::RunResult out;
    if (what == "search") out = tools::WebSearch(gated.transport).run({}, json::Value{{"query", joined(words)}});
    else out = tools::FetchPage(gated.transport).run({}, json::Value{{"url", words.front()}});
    if (!out) return print_error(out.error());
    print({{"text", out->text}, {"summary", out->summary}});
    return 0;
}

const ToolCommand web_command{
    "web",
    "results FILE [QUERY] | clean FILE | mask [--lenient|--url] WORDS… | preview DIR search|page TEXT… | "
    "search DIR WORDS… [--answer allow_once|deny] | page DIR URL [--answer allow_once|deny]",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("web");
        const std::string& what = args[0];
        if ((what == "results" && args.size() <= 3) || (what == "clean" && args.size() == 2)) return read_saved(what, args);
        if (what == "mask") return masked(args);
        if (what == "preview") return previewed(args);
        if (what == "search" || what == "page") return ran(what, args);
        return usage_error("web");
    }};

}  // namespace
}  // namespace cmd_web
}  // namespace tolvar::tool
