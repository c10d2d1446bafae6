// The developer tool run as its own process: its exit status and the JSON of
// its first line of output.
#pragma once

#include <string>

#include "json.h"

namespace tolvar::testing {

struct ToolRun {
    int status = -1;
    json::Value out;
};

// `args` and `env` (assignments put before the program) go through the shell
// as written; standard error is dropped.
ToolRun run_tool(const std::string& args, const std::string& env = "");

}  // namespace tolvar::testing
