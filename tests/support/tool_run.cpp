#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace tolvar::testing {

ToolRun run_tool(const std::string& args, const std::string& env) {
    const std::string binary = std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core";
    EXPECT_TRUE(std::filesystem::exists(binary)) << "the developer tool must be built";
    const std::string command = env + " " + binary + " " + args + " 2>/dev/null";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    run.status = ::pclose(pipe);
    auto parsed = json::parse(text.substr(0, text.find('\n')));
    if (parsed) run.out = *parsed;
    return run;
}

}  // namespace tolvar::testing
