// The developer tool's inference commands, run as a program.
#include <gtest/gtest.h>

#include "inference/subprocess.h"
#include "inference/verification.h"
#include "json.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value run_tool(std::vector<std::string> args, int expected_status) {
    auto run = inference::subprocess::output_with_timeout(
        {(fs::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string(), std::move(args), std::nullopt}, 60000ms);
    EXPECT_TRUE(run);
    if (!run) return {};
    EXPECT_EQ(run->status, expected_status) << run->stderr_text;
    auto value = json::parse(run->stdout_text.substr(0, run->stdout_text.find('\n')));
    EXPECT_TRUE(value) << run->stdout_text;
    return value ? *value : json::Value{};
}

TEST(InferenceTool, VerifiesAndSelectsPrintingJson) {
    TempDir dir;
    write_file(dir / "picked.gguf", "GGUF weights");
    const std::string digest = inference::engine::hash_file(dir / "picked.gguf").value();
    EXPECT_EQ(run_tool({"inference", "verify", (dir / "picked.gguf").string(), digest}, 0)["sha256"], digest);
    EXPECT_EQ(run_tool({"inference", "verify", (dir / "picked.gguf").string(), std::string(64, '0')}, 1)["mismatch"],
              digest);
    EXPECT_EQ(run_tool({"inference", "verify", (dir / "missing").string(), digest}, 1)["unreadable"], true);

    auto stored = run_tool({"inference", "select", (dir / "data").string(), (dir / "picked.gguf").string(), digest}, 0);
    EXPECT_EQ(stored["name"], "Granite-4.1-3B");
    EXPECT_EQ(read_file(dir / "data" / "model.gguf"), "GGUF weights");
    auto refused =
        run_tool({"inference", "select", (dir / "data").string(), (dir / "picked.gguf").string(), std::string(64, '1')}, 1);
    EXPECT_EQ(refused["kind"], "model_selection_rejected");
}

}  // namespace
}  // namespace tolvar::testing
