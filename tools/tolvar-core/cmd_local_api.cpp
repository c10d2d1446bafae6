// local-api key DIR NAME [--memory]: makes a local key in the data folder's
// store and prints it with its secret, which is shown only this once.
#include <chrono>

#include "command.h"
#include "local_api/key_store.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_local_api {

namespace {

const ToolCommand local_api_key{"local-api", "key DIR NAME [--memory]", [](const Args& args) {
    if (args.size() < 3 || args.size() > 4 || args[0] != "key") return usage_error("local-api");
    std::vector<local_api::ApiScope> scopes{local_api::ApiScope::chat};
    if (args.size() == 4) {
        if (args[3] != "--memory") return usage_error("local-api");
        scopes.push_back(local_api::ApiScope::memory_read);
    }
    auto conn = open_store(args[1]);
    if (!conn) {
        print(conn.error().to_json());
        return 1;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto made = local_api::KeyStore(*conn).create(args[2], scopes, std::max<std::int64_t>(0, ms.count()));
    if (!made) {
        print(made.error().to_json());
        return 1;
    }
    json::Value out = json::Value::object();
    out["key"] = to_json(made->key);
    out["secret"] = made->secret;
    print(out);
    return 0;
}};

}  // namespace

}  // namespace cmd_local_api
}  // namespace tolvar::tool
