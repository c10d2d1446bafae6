// tolvar-core hub: the model hub client of a data folder from a shell, sent
// through the same gated transport as the app's (consent, ledger rows); the
// consent questions are answered with --answer (deny when it is not given).
#include "command.h"
#include "gated_for_tool.h"
#include "models/hub_client.h"
#include "network/service.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_hub {

namespace {

using network::ConsentDecision;

Result<json::Value> run(const std::string& what, const std::string& dir, const std::vector<std::string>& words,
                        ConsentDecision decision) {
    auto db = TRY(open_shared_store(dir));
    auto gated = gated_for_tool(db, decision, "hub");
    models::HubClient client(gated.transport);
    if (what == "search") {
        std::string text;
        for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
        return models::to_json(TRY(client.search_with_text(text)));
    }
    if (what == "repo") {
        auto files = TRY(client.repo(words.empty() ? std::string() : words.front()));
        json::Value out = json::Value::array();
        for (const auto& file : files.files) out.push_back(models::to_json(file));
        return out;
    }
    json::Value out = json::Value::array();
    for (const auto& row : TRY(client.sync_catalogue())) out.push_back(models::to_json(row));
    return out;
}

const ToolCommand hub_command{
    "hub",
    "search DIR WORDS… [--answer allow_once|always|deny] | repo DIR OWNER/NAME [--answer allow_once|always|deny] | "
    "sync DIR [--answer allow_once|always|deny]",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("hub");
        const std::string& what = args[0];
        if (what != "search" && what != "repo" && what != "sync") return usage_error("hub");
        ConsentDecision decision = ConsentDecision::deny;
        std::vector<std::string> words;
        if (!read_answer_args(args, 2, decision, words)) return usage_error("hub");
        if ((what == "search" && words.empty()) || (what == "repo" && words.size() != 1) || (what == "sync" && !words.empty()))
            return usage_error("hub");
        auto out = run(what, args[1], words, decision);
        if (!out) return print_error(out.error());
        print(*out);
        return 0;
    }};

}  // namespace

}  // namespace cmd_hub
}  // namespace tolvar::tool
