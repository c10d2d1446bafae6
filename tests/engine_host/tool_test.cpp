// The developer tool's engine commands, run as a program on a data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "host_rig.h"
#include "inference/subprocess.h"
#include "settings/store.h"
#include "support/migrated_store.h"

namespace tolvar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses one JSON value per line. A line that does not parse fails the test and is left out, so
// the callers' size checks and indexes see only good values.
std::vector<json::Value> json_lines(const std::string& text) {
    std::vector<json::Value> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto value = json::parse(line);
        EXPECT_TRUE(value) << line;
        if (value) out.push_back(std::move(*value));
    }
    return out;
}

TEST(EngineTool, ChoosePreflightAndLoadWithAReply) {
    testing::TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data / "models" / "active");
    {
        // Two threads: the engine's default of every core crawls on a busy machine.
        auto conn = testing::open_migrated_store(data / "tolvar.sqlite3");
        // The connection lives only in this block, so it is gone before the tool runs on the same
        // database file.
        settings::ModelSettings two_threads;
        two_threads.ctx_size = 512;
        two_threads.n_gpu_layers = -1;
        two_threads.threads = 2;
        ASSERT_TRUE(settings::SettingsStore(conn).set_model_settings("alpha", two_threads));
    }
    testing::install_copy(data, "alpha", "Alpha", testing::tiny_chat_model(), 512);
    const std::string tool = (fs::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string();
    // Entries have the form NAME=value. Variables unset in this process are skipped, since getenv
    // returns null for them and a string can't be built from that.
    std::vector<std::string> env{"TOLVAR_LLAMA_SERVER=" + testing::engine_program().string()};
    // The tool keeps the store's key in the Secret Service of the test's session.
    for (const char* name : {"PATH", "HOME", "TMPDIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    // Runs one command with a limit of 120 seconds. If it can't be run or times out, the failure
    // is recorded and an empty Output returned, so the checks that follow still have something to
    // read.
    auto run = [&](std::vector<std::string> args) {
        auto out = inference::subprocess::output_with_timeout({tool, std::move(args), env}, 120s);
        EXPECT_TRUE(out) << out.error().text();
        return out ? *out : inference::subprocess::Output{};
    };

    auto chosen = run({"engine", "choose", data.string()});
    EXPECT_EQ(chosen.status, 0) << chosen.stderr_text;
    // The whole output is compared, final newline included, so any extra line on stdout fails
    // here. Alpha is the only model installed.
    EXPECT_EQ(chosen.stdout_text, "{\"model\":\"alpha\"}\n");

    auto preflight = run({"engine", "preflight", data.string(), "alpha"});
    EXPECT_EQ(preflight.status, 0);
    auto answer = json_lines(preflight.stdout_text);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["modelId"], "alpha");
    EXPECT_EQ(answer[0]["name"], "Alpha");

    // No model has this id. The tool reports that through exit status 1 and also as a JSON line on
    // stdout, where a caller reading the output can find it.
    auto missing = run({"engine", "load", data.string(), "gamma"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(json_lines(missing.stdout_text).at(0)["kind"], "engine_failure");

    auto loaded = run({"engine", "load", data.string(), "alpha", "--say", "Hello"});
    EXPECT_EQ(loaded.status, 0) << loaded.stderr_text;
    auto lines = json_lines(loaded.stdout_text);
    // The least a reply can give is a ready line, one piece of text and a finish line. This stops
    // the test when there are fewer, because the indexing below would run past the end.
    ASSERT_GE(lines.size(), 3u) << loaded.stdout_text;
    EXPECT_EQ(lines.front()["type"], "ready");
    // The same 512 that was stored in alpha's settings and passed to install_copy.
    EXPECT_EQ(lines.front()["ctx"], 512);
    EXPECT_TRUE(lines[1].contains("text")) << lines[1].dump();
    // Holds only if the model keeps generating until it reaches the limit; a reply that ended by
    // itself would have to report another reason.
    EXPECT_EQ(lines.back()["finished"], "Length") << "a reply of at most 64 tokens";
}

}  // namespace
}  // namespace tolvar::engine
