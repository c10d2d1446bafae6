// api …: imported OpenAPI descriptions from a shell — the list, an import
// from a file (the import command's checks included), a delete, and one
// call of an imported operation through the folder's gated transport
// (consent answered by --answer, deny when absent). An error prints its JSON
// and exits 1.
#include <mutex>

#include "command.h"
#include "openapi/file.h"
#include "gated_for_tool.h"
#include "openapi/service.h"
#include "openapi/tool.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_api {

namespace {

int run(const Args& args) {
    if (args.size() < 2) return usage_error("api");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    network::ConsentDecision decision;
    std::vector<std::string> pos;
    if (!read_answer_args(args, 2, decision, pos)) return usage_error("api");

    if (sub == "list" && pos.empty())
        return with_store(dir, [](db::Connection& c) -> Result<json::Value> {
            return openapi::list_json(TRY(openapi::ApiStore(c).list()));
        });
    if (sub == "import" && pos.size() == 1) {
        auto picked = openapi::read_picked_file(pos[0]);
        if (!picked) return print_error(picked.error());
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            return openapi::to_json(TRY(openapi::ApiStore(c).add(picked->name, picked->text, now < 0 ? 0 : now)));
        });
    }
    if (sub == "delete" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(openapi::ApiStore(c).remove(pos[0]));
            return json::Value(nullptr);
        });
    if (sub == "call" && pos.size() == 2) {
        auto db = open_shared_store(dir);
        if (!db) return print_error(db.error());
        auto arguments = json::parse(pos[1]);
        if (!arguments) return print_error("the arguments are not JSON: " + arguments.error().text());
        auto gated = gated_for_tool(*db, decision, "api");
        std::mutex lock;
        tools::ToolRegistry registry;
        openapi::ApiService service(*db, gated.transport, [&](const auto& change) {
            std::lock_guard guard(lock);
            change(registry);
        });
        if (auto loaded = service.load(); !loaded) return print_error(loaded.error());
        const tools::ToolPtr* tool = registry.find(pos[0]);
        if (!tool) return print_error("there is no imported operation named " + pos[0]);
        json::Value out = json::Value::object();
        out["describe"] = (*tool)->describe(*arguments);
        auto ran = (*tool)->run(tools::CallContext{}, *arguments);
        if (ran) {
            out["text"] = ran->text;
            out["summary"] = ran->summary;
        } else {
            out["error"] = ran.error();
        }
        print(out);
        return ran ? 0 : 1;
    }
    return usage_error("api");
}

const ToolCommand api_command{
    "api", "list DIR | import DIR FILE | delete DIR ID | call DIR TOOL_NAME ARGUMENTS_JSON [--answer DECISION]", run};

}  // namespace

}  // namespace cmd_api
}  // namespace tolvar::tool
