// tolvar-core mcp: the tool servers of a data folder, added, listed,
// checked, switched and removed from a shell as the settings screen does it;
// tokens in the session's login keyring, every request through the folder's
// gate (consent questions answered by --answer, deny when absent).
#include "command.h"
#include "gated_for_tool.h"
#include "secrets/store.h"
#include "store_for_tool.h"
#include "tools/mcp/service.h"

namespace tolvar::tool {
namespace cmd_mcp {

namespace {

using tools::mcp::McpService;

// Carries out one tool-server subcommand and returns the JSON to print. The command's lambda at
// the end admits the known words, separates the consent answer from the rest and makes sure that
// at least the subcommand and the data folder remain, which the first lines here rely on. The
// store, a transport bound to that one answer and the service over both are then built anew for
// the run. Errors travel back through TRY and are printed in one place, by the lambda.
Result<json::Value> run(const std::vector<std::string>& words, network::ConsentDecision decision) {
    const std::string& what = words[0];
    auto db = TRY(open_shared_store(words[1]));
    auto gated = gated_for_tool(db, decision, "mcp");
    // The tool's own registry: what a start-up would register, shown by "tools".
    auto registry = std::make_shared<tools::ToolRegistry>();
    // The service changes the registry through a callback, which here applies the change at once;
    // the lambda shares ownership, so the registry lives as long as the service may call it.
    McpService service(db, tools::mcp::McpClient(gated.transport), secrets::migrating_store(), gated.service->ledger(),
                       [registry](const std::function<void(tools::ToolRegistry&)>& change) { change(*registry); },
                       "linux");
    auto view = [](const tools::mcp::ServerView& v) { return tools::mcp::to_json(v); };
    if (what == "list") {
        json::Value out = json::Value::array();
        for (const auto& v : TRY(service.list())) out.push_back(view(v));
        return out;
    }
    if (what == "tools") {
        // Loading must come first: it is what fills the registry through the callback, and the
        // names are read from there afterwards.
        auto loaded = TRY(service.load());
        json::Value names = json::Value::array();
        for (const auto& t : registry->tools()) names.push_back(t->spec().name);
        return json::Value{{"servers", loaded}, {"tools", std::move(names)}};
    }
    if (what == "add") {
        // Four words are "add DIR NAME URL" and six add "--token T". Five would be a token flag
        // without its value or a stray word, so that count is refused.
        if (words.size() < 4 || words.size() == 5 || words.size() > 6 || (words.size() == 6 && words[4] != "--token"))
            return std::unexpected(CoreError::invalid_setting("arguments", "add DIR NAME URL [--token T]"));
        tools::mcp::NewServer server{words[2], words[3], std::nullopt};
        if (words.size() == 6) server.token = words[5];
        return view(TRY(service.add(server)));
    }
    if (what == "enable" || what == "disable") {
        if (words.size() != 3) return std::unexpected(CoreError::invalid_setting("arguments", what + " DIR ID"));
        return view(TRY(service.set_enabled(words[2], what == "enable")));
    }
    // Guards both remaining subcommands, remove and check, which take one server id each.
    if (words.size() != 3) return std::unexpected(CoreError::invalid_setting("arguments", what + " DIR ID"));
    if (what == "remove") {
        TRY(service.remove(words[2]));
        return json::Value(nullptr);
    }
    // Only check can get here, because the command's lambda admits no word that is not handled
    // above.
    return view(TRY(service.check(words[2])));
}

const ToolCommand mcp_command{
    "mcp",
    "add DIR NAME URL [--token T] | list DIR | tools DIR | check DIR ID | enable DIR ID | disable DIR ID | "
    "remove DIR ID  [--answer allow_once|always|deny]",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("mcp");
        const std::string& what = args[0];
        if (what != "add" && what != "list" && what != "tools" && what != "check" && what != "enable" &&
            what != "disable" && what != "remove")
            return usage_error("mcp");
        // The decision used when no answer is given, so a request that needs consent is refused
        // unless the shell said otherwise.
        network::ConsentDecision decision = network::ConsentDecision::deny;
        std::vector<std::string> words;
        // Counts again after the answer option has been taken out: "list --answer deny" passes the
        // first check with three words but leaves no data folder.
        if (!read_answer_args(args, 0, decision, words) || words.size() < 2) return usage_error("mcp");
        auto out = run(words, decision);
        if (!out) return print_error(out.error().message());
        print(*out);
        return 0;
    }};

}  // namespace

}  // namespace cmd_mcp
}  // namespace tolvar::tool
