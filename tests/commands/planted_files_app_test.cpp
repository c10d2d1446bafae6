// Anything may sit at a model's or a projector's name in the library: a FIFO
// there (which a blocking open waits on for good) leaves the real app's start
// and its next question on the real engine as quick as without it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "fixture.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PlantedLibrary : public RunningApp {};

TEST_F(PlantedLibrary, AFifoAtTheProjectorsAndAModelsNameLeavesTheStartAndAQuestionQuick) {
    const std::map<std::string, std::string> env{
        {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}};
    start(env);
    // The picture-reading model with its projector beside it, as the library
    // keeps one, whose projector then becomes a FIFO.
    const fs::path eyes = make_tiny_vision_model("eyes");
    const std::string chosen = use_tiny_model(eyes);
    fs::copy_file(fs::path(eyes).replace_extension(".mmproj.gguf"),
                  data() / "models" / "active" / (chosen + ".mmproj.gguf"));
    // A second model, whose file then becomes a FIFO.
    TempDir picks;
    write_file(picks.path() / "other.gguf", read_file(bigger_chat_model()));
    const std::string other = ok("models_import", {{"path", (picks.path() / "other.gguf").string()}}).value("id", "");
    ASSERT_FALSE(other.empty());
    ASSERT_NE(other, chosen);
    stop();

    const fs::path active = data() / "models" / "active";
    const fs::path projector = active / (chosen + ".mmproj.gguf");
    const fs::path other_file = active / (other + ".gguf");
    fs::remove(projector);
    ASSERT_EQ(::mkfifo(projector.c_str(), 0600), 0);
    fs::remove(other_file);
    ASSERT_EQ(::mkfifo(other_file.c_str(), 0600), 0);

    const auto began = Clock::now();
    auto report = launch(env);
    const auto started_in = Clock::now() - began;
    ASSERT_EQ(report["schema"]["kind"], "ok") << report << "\n" << app->output();
    EXPECT_LT(started_in, 20s) << "the start waited on a FIFO\n" << app->output();

    // The library answers at once: the chosen model without pictures, the
    // other not installed.
    const auto listed_at = Clock::now();
    const auto installed = ok("models_installed");
    EXPECT_LT(Clock::now() - listed_at, 5s);
    ASSERT_TRUE(installed.is_array()) << installed;
    bool saw_chosen = false;
    for (const auto& m : installed) {
        EXPECT_NE(m.value("id", ""), other) << "a FIFO is no model: " << m;
        if (m.value("id", "") == chosen) saw_chosen = true;
    }
    EXPECT_TRUE(saw_chosen) << installed;

    // A text question in a new chat is answered on the real engine.
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    const auto asked_at = Clock::now();
    ok("chat_send", {{"threadId", thread},
                     {"text", "hello"},
                     {"attachmentIds", json::Value::array()},
                     {"params", {{"maxTokens", 8}}},
                     {"onEvent", channel(1)}});
    ASSERT_TRUE(client->wait_for_end(1, 60s)) << app->output();
    EXPECT_LT(Clock::now() - asked_at, 45s);
    json::Value last;
    for (const auto& frame : client->frames(1))
        if (frame.contains("message")) last = frame["message"];
    EXPECT_EQ(last.value("type", ""), "done") << last << "\n" << app->output();
    EXPECT_NE(last.value("finish", ""), "error") << last;
    // Both FIFOs are still there and were never opened to wait: the app left them as they were.
    struct stat st{};
    EXPECT_TRUE(::lstat(projector.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(::lstat(other_file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace tolvar::testing
