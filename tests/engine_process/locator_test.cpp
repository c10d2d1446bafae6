#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "engine/locator.h"
#include "support/temp_dir.h"

namespace tolvar::engine {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(EngineLocator, CandidateOrder) {
    auto list = EngineLocator::candidates_for(fs::path("/lib"), fs::path("/prefix/bin"), std::string("/o/engine"),
                                              std::string("::/p::"));
    std::vector<fs::path> expected = {"/lib/libllama-server.so",
                                      "/prefix/bin/Tolvar Engine",
                                      "/prefix/bin/tolvar-engine",
                                      "/prefix/bin/llama-server",
                                      "/prefix/lib/tolvar/engine/tolvar-engine",
                                      "/o/engine",
                                      "/usr/local/bin/tolvar-engine",
                                      "/usr/local/bin/llama-server",
                                      "/p/tolvar-engine",
                                      "/p/llama-server"};
    EXPECT_EQ(list, expected);
}

// The test programs sit in the build tree like the app and the tool: the
// engine is found beside them with no variable set.
TEST(EngineLocator, TheBuildTreeFindsItsEngineWithoutAVariable) {
    ::unsetenv("TOLVAR_LLAMA_SERVER");
    ::unsetenv("TOLVAR_NATIVE_LIB_DIR");
    auto found = EngineLocator::standard().locate();
    ASSERT_TRUE(found) << found.error().diagnostics();
    EXPECT_TRUE(fs::equivalent(found->path, fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine")) << found->path;
    EXPECT_EQ(found->path.parent_path().filename(), "engine");
    EXPECT_FALSE(found->version_line.empty());
}

TEST(EngineLocator, FirstUsableWinsAndFirstFailureIsReported) {
    TempDir dir;
    auto no_exec = testing::write_script(dir / "noexec", "echo version: x", false);
    auto failing = testing::write_script(dir / "failing", "exit 3");
    auto silent = testing::write_script(dir / "silent", "echo nothing here");
    auto stderr_version = testing::write_script(dir / "good", "echo 'Version: 0.1.0 (build 1, commit 5b4ebc5)' >&2");

    auto found = EngineLocator({dir / "missing", no_exec, failing, silent, stderr_version}).locate();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, stderr_version);
    EXPECT_EQ(found->version_line, "Version: 0.1.0 (build 1, commit 5b4ebc5)");

    auto failed = EngineLocator({failing, silent}).locate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().diagnostics(), failing.string() + " cannot be used: --version exited with exit status: 3");

    auto none = EngineLocator({no_exec}).locate();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().diagnostics(), "tolvar-engine was not found. Looked in 1 place:\n  " + no_exec.string() +
                                              "\nSet TOLVAR_LLAMA_SERVER to the engine's path to point at one.");
    EXPECT_EQ(EngineLocator({}).locate().error().diagnostics(),
              "tolvar-engine was not found. Looked in 0 places:\nSet TOLVAR_LLAMA_SERVER to the engine's path to point at one.");
    EXPECT_TRUE(is_missing_engine_reason(none.error().diagnostics()));
    EXPECT_FALSE(is_missing_engine_reason("the file was not found"));
}

TEST(EngineLocator, TheProgramIsTheFirstExecutableRegularFile) {
    TempDir dir;
    fs::create_directory(dir / "a-folder");
    ::chmod((dir / "a-folder").c_str(), 0755);
    auto no_exec = testing::write_script(dir / "noexec", "echo version: x", false);
    auto runnable = testing::write_script(dir / "runnable", "exit 0");
    EXPECT_EQ(EngineLocator({dir / "missing", dir / "a-folder", no_exec, runnable}).first_executable(), runnable);
    EXPECT_EQ(EngineLocator({dir / "missing", no_exec}).first_executable(), std::nullopt);
}

TEST(EngineVersion, ParsesAndComparesIdentities) {
    const std::string pin = "version: 0.5.0 (build 11146, commit 7fe450e19)";
    struct Case {
        std::string found;
        VersionMatch expected;
    };
    const Case cases[] = {
        {"version: 9 (build 011146, commit 7FE450E19)", VersionMatch::same},
        {"version: 0.5.0 (build 11146, commit 7fe450e)", VersionMatch::same},
        {"version: 0.5.0 (build 11146, commit 7fe450e19abcdef)", VersionMatch::same},
        {"version: 0.5.0 (build 11147, commit 7fe450e)", VersionMatch::different},
        {"version: 0.5.0 (build 11146, commit 1234567)", VersionMatch::different},
        {"version: 0.5.0 (build 11146, commit 7fe450)", VersionMatch::unknown},
        {"version: 0.5.0 (build 11146, commit 7fe450e19 )", VersionMatch::unknown},
        {"version: 0.5.0", VersionMatch::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_engine_version(c.found, pin), c.expected) << c.found;
    EXPECT_TRUE(parse_engine_identity(pinned_engine_version()));
}

}  // namespace
}  // namespace tolvar::engine
