// Runs the developer tool as its own process and collects what it prints.
#pragma once

#include <string>

namespace tolvar::testing {

struct ToolRun {
    int status = -1;  // as pclose reports it
    std::string out;  // standard output; standard error is dropped
};

// build/tools/tolvar-core ARGS (a shell command line), with `input` on
// standard input.
ToolRun run_tool(const std::string& args, const std::string& input = "");

}  // namespace tolvar::testing
