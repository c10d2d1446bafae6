#include "support/tool_run.h"

#include <cstdio>

#include "support/temp_dir.h"

namespace tolvar::testing {

ToolRun run_tool(const std::string& args, const std::string& input) {
    TempDir scratch;
    write_file(scratch / "in", input);
    std::string command = std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core " + args + " < " +
                          (scratch / "in").string() + " 2>/dev/null";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

}  // namespace tolvar::testing
