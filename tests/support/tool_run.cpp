#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/temp_dir.h"

namespace tolvar::testing {

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

ToolRun run_tool(const std::string& args, const ToolOptions& options) {
    const std::string binary = std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core";
    EXPECT_TRUE(std::filesystem::exists(binary)) << "the developer tool must be built";
    TempDir scratch;
    write_file(scratch / "in", options.input);
    // A tool that never ends would hold the test until the whole run's limit:
    // past its limit (two minutes unless told) it is stopped and the run fails.
    // Standard error is dropped before the arguments, so a test may send it
    // to a file of its own with a redirection in them.
    const std::string command = options.env + " timeout --kill-after=5 " + std::to_string(options.limit_seconds) + " " +
                                binary + " 2>/dev/null " + args + " < " + (scratch / "in").string();
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.text.append(buffer, n);
    run.status = ::pclose(pipe);
    EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 124)
        << "tolvar-core " << args << " ran for " << options.limit_seconds << " s and was stopped";
    if (auto parsed = json::parse(run.text.substr(0, run.text.find('\n')))) run.json = std::move(*parsed);
    return run;
}

ToolRun run_tool_past_lock(const std::string& args) {
    auto run = run_tool(args);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         run.status != 0 && run.text.find("database is locked") != std::string::npos &&
         std::chrono::steady_clock::now() < until;)
        run = run_tool(args);
    return run;
}

json::Value tool_sql(const TempDir& dir, const std::string& statement) {
    auto run = run_tool("sql " + shell_quote(dir.path().string()) + " " + shell_quote(statement));
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json;
}

std::vector<json::Value> tool_values(const TempDir& dir, const std::vector<std::string>& queries) {
    std::string statement = "SELECT ";
    for (std::size_t i = 0; i < queries.size(); ++i) statement += (i ? ", (" : "(") + queries[i] + ")";
    const auto row = tool_sql(dir, statement);
    if (!row.is_array() || row.size() != 1 || !row[0].is_array() || row[0].size() != queries.size()) {
        ADD_FAILURE() << "one row of " << queries.size() << " values was expected: " << json::dump(row);
        return std::vector<json::Value>(queries.size());
    }
    return {row[0].begin(), row[0].end()};
}

ToolRun sync_pipe(const TempDir& a, const TempDir& b) {
    return run_tool("sync pipe " + shell_quote(a.path().string()) + " " + shell_quote(b.path().string()));
}

std::string quoted_path(const TempDir& dir) { return shell_quote(dir.path().string()); }

json::Value tool_ok(const std::string& args) {
    auto run = run_tool(args);
    EXPECT_EQ(run.status, 0) << args << ": " << run.text;
    return run.json;
}

void whole_session(const TempDir& a, const TempDir& b, const std::string& label) {
    auto run = sync_pipe(a, b);
    ASSERT_EQ(run.status, 0) << label << ": " << run.text;
    for (const char* side : {"a", "b"}) {
        EXPECT_TRUE(run.json[side]["whole"].get<bool>()) << label << ": " << run.text;
        EXPECT_EQ(run.json[side]["refused"].size(), 0u) << label << ": " << run.text;
    }
}

}  // namespace tolvar::testing
