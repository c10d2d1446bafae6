// The receipt's verify command names the engine process itself when the
// engine runs behind the parent-death sitter: a real engine with a tiny
// model, checked in /proc.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/supervisor.h"
#include "inference/qualified_model.h"
#include "inference/subprocess.h"
#include "privacy/receipt.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string proc_file(std::uint32_t pid, const char* name) {
    std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t parent_of(std::uint32_t pid) {
    std::string stat = proc_file(pid, "stat");
    // "pid (name) state ppid …": the name may hold spaces, so read after ")".
    auto after = stat.rfind(')');
    return static_cast<std::uint32_t>(std::stoul(stat.substr(after + 4)));
}

TEST(EnginePid, VerifyCommandNamesTheEngineNotTheSitter) {
    const fs::path sitter = fs::path(TOLVAR_BINARY_DIR) / "app" / "tolvar";
    const fs::path engine_program = fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine";
    ASSERT_TRUE(fs::exists(sitter)) << "the app (the sitter) is built in this tree";
    ASSERT_TRUE(fs::exists(fs::path(TOLVAR_SOURCE_DIR) / "engine" / "node_modules" / "node-llama-cpp"))
        << "engine dependencies are missing (scripts/install-deps.sh)";
    TempDir dir;
    auto conn = open_migrated_store(dir / "tolvar.sqlite3");
    const auto app_pid = static_cast<std::uint32_t>(::getpid());

    inference::detach_engine();
    EXPECT_EQ(network_receipt::build(conn, {}, false, {})->verify_command, fmt::format("lsof -nP -a -i -p {} -V", app_pid));

    fs::path model = dir / "tiny-chat.gguf";
    auto made = inference::subprocess::output_with_timeout(
        {"node", {(fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs").string(), "--kind",
                  "chat", "--out", model.string()},
         std::nullopt},
        60000ms);
    ASSERT_TRUE(made && made->status == 0);

    engine::SupervisorOptions options;
    options.log_dir = dir / "logs";
    options.load_limit = 60s;
    options.sitter_program = sitter;
    auto supervisor = std::make_shared<engine::EngineSupervisor>(engine_program, options);
    inference::attach_engine(supervisor);
    EXPECT_EQ(inference::engine_pid(), std::nullopt);  // attached, not ready

    engine::EngineConfig config;
    config.model = model;
    config.ctx_size = 256;
    config.parallel = 1;
    ASSERT_TRUE(supervisor->start_with(config, false)) << supervisor->last_log().value_or("");
    auto child = supervisor->pid();
    auto engine = inference::engine_pid();
    ASSERT_TRUE(child && engine);
    EXPECT_NE(*engine, *child);
    EXPECT_EQ(parent_of(*engine), *child);
    EXPECT_NE(proc_file(*child, "cmdline").find("--sit"), std::string::npos);
    EXPECT_EQ(proc_file(*engine, "cmdline").find("--sit"), std::string::npos);
    EXPECT_EQ(network_receipt::build(conn, {}, false, {})->verify_command,
              fmt::format("lsof -nP -a -i -p {},{} -V", app_pid, *engine));

    supervisor->stop(10s);
    EXPECT_EQ(inference::engine_pid(), std::nullopt);
    inference::detach_engine();
}

}  // namespace
}  // namespace tolvar::testing
