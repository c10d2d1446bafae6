// tolvar-core providers: the chat servers of a data folder, added, listed,
// checked and removed from a shell as the settings screen does it; tokens in
// the session's Secret Service, every request through the folder's gate.
#include <iostream>

#include "command.h"
#include "gated_for_tool.h"
#include "providers/cloud/manager.h"
#include "providers/cloud/worker.h"
#include "secrets/store.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_providers {

namespace {

using providers::cloud::Manager;

// Adds, lists, tests and removes the chat servers of one data folder. The command's lambda checks
// the verb and reads the consent answer, then run opens the store, builds a Manager over the gated
// transport and its ledger, and does one action. Failures travel back as a Result, so the lambda
// is the one place that prints an error or the answer.
Result<json::Value> run(const Args& args, network::ConsentDecision decision) {
    const std::string& what = args[0];
    auto db = TRY(open_shared_store(args[1]));
    auto gated = gated_for_tool(db, decision, "providers");
    auto secrets = secrets::migrating_store();
    Manager manager(std::make_shared<providers::ProviderRegistry>(), gated.transport, secrets,
                    gated.service->ledger());
    if (what == "list") {
        auto views = TRY(db->with_conn([&](db::Connection& c) { return manager.provider_views(c); }));
        return providers::cloud::providers_list_json(views);
    }
    if (what == "add") {
        if (args.size() < 4) return std::unexpected(CoreError::invalid_setting("arguments", "add DIR LABEL URL [MODEL…] [--token T]"));
        providers::cloud::NewProvider form{args[2], std::nullopt, args[3], {}};
        // Everything after the URL is a model unless it is --token with a word behind it, which
        // consumes both: "m1 --token t m2" gives the models m1 and m2 and the token t. A repeated
        // --token keeps the last value.
        for (std::size_t i = 4; i < args.size(); ++i) {
            if (args[i] == "--token" && i + 1 < args.size()) form.token = args[++i];
            else form.models.push_back(args[i]);
        }
        auto view = TRY(db->with_conn([&](db::Connection& c) { return manager.add(c, form); }));
        return providers::cloud::to_json(view);
    }
    // Only remove and test are left at this point, because the lambda below has refused other
    // verbs. Code after the remove branch can therefore assume test.
    if (args.size() != 3) return std::unexpected(CoreError::invalid_setting("arguments", what + " DIR ID"));
    if (what == "remove") {
        TRY(manager.remove(*db, args[2]));
        return json::Value(nullptr);
    }
    // The result is held back instead of being unwrapped at once: TRY would return early on a
    // failed test and skip the shutdown of the workers.
    auto result = manager.test(*db, args[2], {});
    (void)providers::cloud::shutdown_workers();
    return providers::cloud::to_json(TRY(std::move(result)));
}

const ToolCommand providers_command{
    "providers",
    "add DIR LABEL URL [MODEL…] [--token T] | list DIR | test DIR ID [--answer allow_once|always|deny] | remove DIR ID",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("providers");
        const std::string& what = args[0];
        if (what != "add" && what != "list" && what != "test" && what != "remove") return usage_error("providers");
        // The decision starts as deny, so consent has to come from the arguments.
        network::ConsentDecision decision = network::ConsentDecision::deny;
        std::vector<std::string> words;
        if (!read_answer_args(args, 0, decision, words)) return usage_error("providers");
        // Only test gets the words with the answer option taken out, as its check for exactly
        // three words would otherwise fail. The other verbs get their arguments untouched.
        auto out = run(what == "test" ? words : args, decision);
        if (!out) return print_error(out.error().message());
        print(*out);
        return 0;
    }};

}  // namespace

}  // namespace cmd_providers
}  // namespace tolvar::tool
