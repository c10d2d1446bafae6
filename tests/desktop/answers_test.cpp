// The desktop's fixed answers: speech output (none) and the heat level (calm),
// and the crash report a fatal signal leaves.
#include <ctime>

#include <fmt/core.h>

#include "crash/report.h"
#include "fixture.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds nothing to RunningApp; it only gives these tests a suite name of their own.
class DesktopAnswers : public RunningApp {};

TEST_F(DesktopAnswers, SpeechHasNoSynthesiserButStillDecodesItsArguments) {
    start();
    EXPECT_EQ(ok("speech_available"), false);
    EXPECT_EQ(ok("speech_voices"), json::Value::array());
    // "failed" is an ordinary answer, not a refusal: the arguments decoded. This call leaves out
    // voice and the next names one, so voice is optional, while a missing lang is refused below.
    EXPECT_EQ(ok("speech_speak", {{"text", "hello"}, {"rate", 1}, {"lang", "en-US"}}), "failed");
    EXPECT_EQ(ok("speech_speak", {{"text", ""}, {"voice", "nobody"}, {"rate", 97.5}, {"lang", "x"}}), "failed");
    EXPECT_EQ(ok("speech_cancel"), nullptr);
    EXPECT_EQ(ok("heat_state"), "none");
    // The first missing or mistyped argument, in order, is the error.
    EXPECT_EQ(refused("speech_speak", {{"text", "hello"}, {"rate", 1}}),
              "invalid args `lang` for command `speech_speak`: command speech_speak missing required key lang");
    // Here text and rate are both mistyped and lang is missing, yet text is the one named. The
    // first 47 characters end at the colon, so the decoder's own wording after it is not pinned.
    EXPECT_EQ(refused("speech_speak", {{"text", 1}, {"rate", "fast"}}).get<std::string>().substr(0, 47),
              "invalid args `text` for command `speech_speak`:");
    EXPECT_EQ(refused("speech_speak", {{"text", "a"}, {"voice", 3}, {"rate", "fast"}}).get<std::string>().substr(0, 48),
              "invalid args `voice` for command `speech_speak`:");
}

TEST_F(DesktopAnswers, AFatalSignalLeavesACrashReportThatTheSummaryReads) {
    start();
    // Taken before the signal and moved two seconds back, so a report stamped in whole seconds
    // still falls after it.
    const std::time_t started = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 2;
    app->signal(SIGSEGV);
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code);
    // SIGSEGV is 11 on Linux, so this is 139, the shell's form for death by signal.
    EXPECT_EQ(*code, 128 + SIGSEGV) << "the signal still ends the app";
    const fs::path folder = crash_exit::reports_folder(data());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Stops here on an empty folder, since names[0] is read next; a second file left beside the
    // report fails too.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Tolvar-") && names[0].ends_with(".crash")) << names[0];
    std::tm utc{};
    ::gmtime_r(&started, &utc);
    char since[32];
    std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
    auto summary = run_tool(fmt::format("crash-summary {} {}", folder.string(), since));
    // The quotes and the newline are part of the tool's output.
    EXPECT_EQ(summary.text, "\"bad memory access (SIGSEGV)\"\n");
    app.reset();
}

}  // namespace
}  // namespace tolvar::testing
