#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_dir.h"

namespace tolvar::testing {

ToolRun run_tool(const std::string& args, const ToolOptions& options) {
    const std::string binary = std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core";
    EXPECT_TRUE(std::filesystem::exists(binary)) << "the developer tool must be built";
    TempDir scratch;
    write_file(scratch / "in", options.input);
    const std::string command =
        options.env + " " + binary + " " + args + " < " + (scratch / "in").string() + " 2>/dev/null";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.text.append(buffer, n);
    run.status = ::pclose(pipe);
    if (auto parsed = json::parse(run.text.substr(0, run.text.find('\n')))) run.json = std::move(*parsed);
    return run;
}

}  // namespace tolvar::testing
