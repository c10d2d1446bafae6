// backup export DIR DEST | restore DIR ZIP: the everything export of a data
// folder into DEST, and its restore into a data folder, under the store's
// lock as the app runs them; prints the reply record (an error prints its
// JSON and exits 1).
#include "backup/restore.h"
#include "backup/write.h"
#include "command.h"
#include "inference/data_paths.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_backup {

namespace {

int run(const Args& args) {
    if (args.size() != 3 || (args[0] != "export" && args[0] != "restore")) return usage_error("backup");
    const auto& dir = args[1];
    const auto paths = inference::DataPaths::under(dir);
    const auto no_progress = [](std::uint32_t, std::uint32_t) {};
    if (args[0] == "export") {
        return with_store(dir, [&](db::Connection&) -> Result<json::Value> {
            auto written = TRY(backup::write::export_everything(paths, args[2], no_progress, [] { return false; }));
            return backup::write::to_json(written);
        });
    }
    return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
        auto counts = TRY(backup::restore::restore_everything(conn, paths, args[2], no_progress));
        return backup::restore::to_json(counts);
    });
}

const ToolCommand backup_command{"backup", "export DIR DEST | restore DIR ZIP", run};

}  // namespace

}  // namespace cmd_backup
}  // namespace tolvar::tool
