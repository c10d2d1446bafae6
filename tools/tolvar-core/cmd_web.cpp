// tolvar-core web: the web-search reader on a saved answer or page, printed
// as JSON. "results FILE [QUERY]" gives the hits ranked by the query and the
// text the model would read; "clean FILE" gives a page's title and text.
#include <fstream>
#include <iterator>

#include "command.h"
#include "utf8.h"
#include "web_search/reader.h"

namespace tolvar::tool {
namespace {

namespace reader = web_search::reader;

json::Value hits_json(const std::vector<reader::SearchHit>& hits) {
    json::Value out = json::Value::array();
    for (const auto& hit : hits) out.push_back({{"title", hit.title}, {"url", hit.url}, {"snippet", hit.snippet}});
    return out;
}

const ToolCommand web_command{
    "web", "results FILE [QUERY] | clean FILE  (a saved search answer or page)", [](const Args& args) {
        if (args.size() < 2) return usage_error("web");
        const std::string& what = args[0];
        if (!(what == "results" && args.size() <= 3) && !(what == "clean" && args.size() == 2)) return usage_error("web");
        std::ifstream in(args[1], std::ios::binary);
        if (!in) return print_error("cannot read " + args[1]);
        // The reader takes text as the tools hand it over: invalid UTF-8 replaced.
        const std::string body =
            utf8::lossy(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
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
    }};

}  // namespace
}  // namespace tolvar::tool
