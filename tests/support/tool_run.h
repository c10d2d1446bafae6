// Runs the developer tool as its own process and collects what it prints.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace tolvar::testing {

class TempDir;

struct ToolRun {
    int status = -1;   // as pclose reports it
    std::string text;  // standard output; standard error is dropped unless ARGS redirect it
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

// "sql DIR STATEMENT" on a data folder: its answer, the test failing when the tool does.
json::Value tool_sql(const TempDir& dir, const std::string& statement);

// Queries of one value each (a count, a list built by json_group_array) read
// by one "sql" process, their values in order. Each tool process costs about a
// tenth of a second under the sanitizers, whatever it reads: a test comparing
// many counts on each device spends most of its time starting them.
std::vector<json::Value> tool_values(const TempDir& dir, const std::vector<std::string>& queries);

// "sync pipe A B": one sync session between two paired data folders.
ToolRun sync_pipe(const TempDir& a, const TempDir& b);

// A data folder's path as one shell word.
std::string quoted_path(const TempDir& dir);

// run_tool's answer, the test failing when the tool does.
json::Value tool_ok(const std::string& args);

// One sync session that went through, refused nothing and cut nothing, both ways.
void whole_session(const TempDir& a, const TempDir& b, const std::string& label);

}  // namespace tolvar::testing
