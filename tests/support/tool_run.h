// Runs the developer tool as its own process and collects what it prints.
#pragma once

#include <string>

#include "json.h"

namespace tolvar::testing {

struct ToolRun {
    int status = -1;   // as pclose reports it
    std::string text;  // standard output; standard error is dropped
    ::tolvar::json::Value json;  // its first line read as JSON (null when it is not)
};

struct ToolOptions {
    std::string input;  // standard input
    std::string env;    // shell assignments put before the program
    unsigned limit_seconds = 120;  // past this the tool is stopped and the test fails
};

// The text as one single-quoted shell word.
std::string shell_quote(const std::string& text);

// build/tools/tolvar-core ARGS (a shell command line, as written).
ToolRun run_tool(const std::string& args, const ToolOptions& options = {});

// run_tool again while it fails on a store a running app holds for a moment
// (its own start-up writes), for up to 20 s.
ToolRun run_tool_past_lock(const std::string& args);

}  // namespace tolvar::testing
