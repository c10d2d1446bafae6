// crash-summary DIR START: the one-line cause of the newest crash report in
// DIR written at or after START (null when there is none).
#include "command.h"
#include "crash/report.h"

namespace tolvar::tool {
namespace cmd_crash {

namespace {

const ToolCommand crash_summary_command{"crash-summary", "DIR START", [](const Args& args) {
    if (args.size() != 2) return usage_error("crash-summary");
    auto summary = crash_exit::newest_summary(args[0], args[1]);
    print(summary ? json::Value(*summary) : json::Value(nullptr));
    return 0;
}};

}  // namespace

}  // namespace cmd_crash
}  // namespace tolvar::tool
