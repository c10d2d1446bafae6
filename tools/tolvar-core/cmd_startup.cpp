// startup DIR [ENGINE], log DIR, flags: the core start-up, the app log and
// the launch flags, seen from a shell.
#include <iostream>

#include "app_log.h"
#include "command.h"
#include "launch_flags.h"
#include "startup/run.h"

namespace tolvar::tool {
namespace cmd_startup {

namespace {

// Offers three small shell commands that each check their argument count, call one core module and
// print what it returns as JSON. They share no state with one another. The start-up command exits
// 0 whatever its report says, so a script has to read the JSON to learn how the start went.
const ToolCommand startup_command{"startup", "DIR [ENGINE]", [](const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("startup");
    std::filesystem::path engine = args.size() == 2 ? std::filesystem::path(args[1]) : std::filesystem::path();
    auto started = startup::run(args[0], engine);
    print(started.report.to_json());
    return 0;
}};

const ToolCommand log_command{"log", "DIR [TEXT]", [](const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("log");
    // Both forms work on the "logs" folder inside DIR, so the caller names the data folder and not
    // the log folder.
    std::filesystem::path logs = std::filesystem::path(args[0]) / "logs";
    if (args.size() == 2) {
        app_log::install(logs);
        app_log::write(app_log::Category::Build, args[1]);
        // The log is released before it is read below, so the order install, write, release, read
        // has to stay.
        app_log::release();
    }
    auto lines = app_log::read_lines(logs);
    if (!lines) {
        std::cerr << "tolvar-core log: " << lines.error().message() << "\n";
        return 1;
    }
    print(json::Value(*lines));
    return 0;
}};

const ToolCommand flags_command{"flags", "", [](const Args& args) {
    if (!args.empty()) return usage_error("flags");
    json::Value out = json::Value::object();
    for (const auto& [name, on] : launch_flags::snapshot()) out[name] = on;
    print(out);
    return 0;
}};

}  // namespace

}  // namespace cmd_startup
}  // namespace tolvar::tool
