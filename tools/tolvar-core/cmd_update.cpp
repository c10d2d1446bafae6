// update check DIR: one look-up at the update server's feed through the
// data folder's gated transport, answered as the app's command answers it.
#include "command.h"
#include "gated_for_tool.h"
#include "network/deployment.h"
#include "store_for_tool.h"
#include "update/check.h"

#ifndef TOLVAR_VERSION
#define TOLVAR_VERSION "0.0.0"
#endif

namespace tolvar::tool {
namespace cmd_update {

namespace {

const ToolCommand update_command{"update", "check DIR", [](const Args& args) {
    if (args.size() != 2 || args[0] != "check") return usage_error("update");
    auto db = open_shared_store(args[1]);
    if (!db) return print_error(db.error().message());
    // The feed's purpose is never asked about: the gate allows only its host.
    auto gated = gated_for_tool(*db, network::ConsentDecision::deny, "update");
    update_check::UpdateCheck check(std::string(network::build_hosts.download_server), gated.transport);
    print(update_check::to_json(check.check_on(update_check::Platform::Linux, TOLVAR_VERSION), update_check::Platform::Linux));
    return 0;
}};

}  // namespace

}  // namespace cmd_update
}  // namespace tolvar::tool
