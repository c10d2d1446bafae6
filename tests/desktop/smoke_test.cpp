// The start-up smoke mode and the device probe, in the real app: one result
// line on standard output, the exit code, and what the probe leaves behind.
#include <fmt/core.h>

#include "fixture.h"
#include "startup_smoke/smoke.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines of the app's output that are JSON objects or arrays: result lines.
std::vector<std::string> result_lines(const std::string& output) {
    // Splits on newlines by hand so that a last line without one still counts; anything not shaped
    // like the start of a JSON object or array, such as a log line, is skipped.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        if (line.starts_with("{\"") || line == "[]" || line.starts_with("[{")) out.push_back(line);
        at = end + 1;
    }
    return out;
}

class Smoke : public RunningApp {
protected:
    // Starts the app with env and waits for it to end by itself.
    int run_to_exit(std::map<std::string, std::string> env) {
        // A fresh output file for each run.
        runs.emplace_back(std::make_unique<TempDir>());
        // The new AppProcess is built before the old one is destroyed by the assignment. Earlier
        // directories stay in runs, so each process keeps its own output directory while home is
        // the same for every run.
        app = std::make_unique<AppProcess>(home.path(), runs.back()->path(), std::move(env));
        auto code = app->wait_exit(60s);
        EXPECT_TRUE(code) << "the app did not end by itself:\n" << app->output();
        // The failed expectation above does not stop the test, so a run that timed out still needs
        // a value: -1 matches neither 0 nor 1, the codes the tests expect.
        return code.value_or(-1);
    }
    std::vector<std::unique_ptr<TempDir>> runs;
};

TEST(SmokeLines, ReportAndTrialCountRules) {
    ::unsetenv("TOLVAR_MEM02_PROBE");
    ::unsetenv("TOLVAR_STARTUP_SMOKE");
    // The environment belongs to the whole process, so both variables are cleared before the first
    // check and again after the last one that needs them.
    EXPECT_EQ(startup_smoke::build_report_line(true, "ready", std::nullopt), std::nullopt) << "smoke mode off";
    ::setenv("TOLVAR_STARTUP_SMOKE", "", 1);
    // Being set is what turns smoke mode on; the value may be empty.
    EXPECT_EQ(startup_smoke::build_report_line(true, "ready", std::nullopt),
              R"({"error":null,"model_state":"ready","ok":true})");
    // An absent model state is written as null, so the line has the same three keys for success
    // and failure.
    EXPECT_EQ(startup_smoke::build_report_line(false, std::nullopt, "no engine"),
              R"({"error":"no engine","model_state":null,"ok":false})");
    ::setenv("TOLVAR_MEM02_PROBE", "race", 1);
    EXPECT_EQ(startup_smoke::build_report_line(true, "ready", std::nullopt), std::nullopt) << "a probe run";
    ::unsetenv("TOLVAR_MEM02_PROBE");
    ::unsetenv("TOLVAR_STARTUP_SMOKE");
    EXPECT_EQ(startup_smoke::timeout_line.size(), 69u);

    struct Case {
        const char* value;
        std::uint64_t trials;
    };
    // Text that is no plain number falls back to 10 trials, and so does one too large for 64 bits
    // (the 23 digits here). A leading plus is accepted, 0 is kept as a real count, and 10000 is
    // the largest value let through.
    for (const Case c : {Case{nullptr, 10}, {"", 10}, {"+", 10}, {"abc", 10}, {"-3", 10}, {"0", 0}, {"+7", 7},
                         {"10000", 10000}, {"99999999999999999999999", 10}, {"\xff", 10}})
        EXPECT_EQ(startup_smoke::race_trials(c.value), c.trials) << (c.value ? c.value : "unset");
    // One past the limit is an error and not the fallback of 10, so a readable but excessive
    // request is reported to the caller.
    auto over = startup_smoke::race_trials("10001");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "TOLVAR_MEM02_RACE_TRIALS asks for 10001 trials; a probe runs at most 10000");
}

TEST_F(Smoke, ThePagesReportIsTheOneLineAndSetsTheExitCode) {
    const int code = run_to_exit({{"TOLVAR_STARTUP_SMOKE", ""}});
    auto lines = result_lines(app->output());
    ASSERT_EQ(lines.size(), 1u) << app->output();
    auto line = json::parse(lines[0]);
    ASSERT_TRUE(line) << lines[0];
    ASSERT_TRUE(line->contains("model_state")) << "the page's report, not the time-out: " << lines[0];
    // Until the model state is served the page reports its failure; either way the code follows "ok".
    EXPECT_EQ(code, (*line)["ok"].get<bool>() ? 0 : 1) << lines[0];
}

TEST_F(Smoke, TheTimeOutWinsWhenThePageIsLateAndALateReportPrintsNothing) {
    // A wait of 0 ms makes the time-out come first. Comparing the whole list, after the process
    // has ended, also catches a page report printed as a second line.
    const int code = run_to_exit({{"TOLVAR_STARTUP_SMOKE", "1"}, {"TOLVAR_TEST_SMOKE_WAIT_MS", "0"}});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(result_lines(app->output()), std::vector<std::string>{std::string(startup_smoke::timeout_line)})
        << app->output();
}

TEST_F(Smoke, AProbeWithoutSmokeModeRunsNothingAndReportsAreIgnored) {
    // start() is used here and not run_to_exit(), because without smoke mode the app is expected
    // to keep running.
    start({{"TOLVAR_MEM02_PROBE", "race"}});
    EXPECT_EQ(ok("report_startup_smoke", {{"ok", true}, {"modelState", "ready"}, {"error", nullptr}}), nullptr);
    // A number as the model state is refused even with smoke mode off, while the well-formed
    // report above is accepted and has no effect.
    EXPECT_FALSE(refused("report_startup_smoke", {{"ok", true}, {"modelState", 3}}).is_null());
    // The checks below are all for things that must not happen, so the app first gets some time in
    // which they could.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(app->wait_exit(10ms)) << "the app ended:\n" << app->output();
    EXPECT_TRUE(result_lines(app->output()).empty()) << app->output();
    EXPECT_FALSE(fs::exists(data() / "mem02-device-probe"));
}

TEST_F(Smoke, ProbeModesAndTrialCounts) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string line;
        int code;
    };
    // Mode names are matched exactly: "size" is a mode, but "Size" and "sizes" are not. Zero
    // trials is a valid run with an empty result array and exit code 0, while 10001 fails before
    // any trial.
    const std::vector<Case> cases = {
        {{{"TOLVAR_MEM02_PROBE", "Size"}}, R"({"error":"unsupported probe mode Size"})", 1},
        {{{"TOLVAR_MEM02_PROBE", "sizes"}}, R"({"error":"unsupported probe mode sizes"})", 1},
        {{{"TOLVAR_MEM02_PROBE", "race"}, {"TOLVAR_MEM02_RACE_TRIALS", "0"}}, "[]", 0},
        {{{"TOLVAR_MEM02_PROBE", "race"}, {"TOLVAR_MEM02_RACE_TRIALS", "10001"}},
         R"({"error":"TOLVAR_MEM02_RACE_TRIALS asks for 10001 trials; a probe runs at most 10000"})", 1},
    };
    for (auto c : cases) {
        // The loop variable is a copy, so smoke mode can be added to its environment although the
        // table is const.
        c.env["TOLVAR_STARTUP_SMOKE"] = "";
        const int code = run_to_exit(c.env);
        EXPECT_EQ(code, c.code) << c.line;
        EXPECT_EQ(result_lines(app->output()), std::vector<std::string>{c.line}) << app->output();
    }
    EXPECT_TRUE(fs::exists(data() / "mem02-device-probe" / "store" / "tolvar.sqlite3"))
        << "the zero-trial race opened its probe store";
}

// The walk writes and reads each file exactly and hands it to the core's
// ingest: the two within the document limit go in, the one past it does not.
TEST_F(Smoke, TheSizeWalkIngestsUpToTheDocumentLimit) {
    const int code = run_to_exit({{"TOLVAR_STARTUP_SMOKE", ""}, {"TOLVAR_MEM02_PROBE", "size"}});
    // A refused file is an expected outcome of the walk, so the exit code is still 0.
    EXPECT_EQ(code, 0) << app->output();
    const fs::path first = data() / "mem02-device-probe" / "files" / "size-0.txt";
    ASSERT_TRUE(fs::exists(first)) << app->output();
    const std::string bytes = read_file(first);
    EXPECT_EQ(bytes.size(), 1024u);
    EXPECT_TRUE(bytes.starts_with("size-walk 1024\naaaa"));
    // The header "size-walk 1024" and its newline take 15 bytes, so from offset 15 on the
    // remaining 1009 bytes must all be the filler letter.
    EXPECT_EQ(bytes.find_first_not_of('a', 15), std::string::npos);
    // The sizes sit on both sides of the limit: 10485760 is 10 * 1024 * 1024 and goes in, one byte
    // more does not.
    EXPECT_EQ(result_lines(app->output()),
              std::vector<std::string>{R"({"attempts":[{"bytes":1024,"outcome":"accepted"},{"bytes":10485760,"outcome":)"
                                       R"("accepted"},{"bytes":10485761,"outcome":"refused"}]})"});
    // The refused file was still written in full, so its refusal is not down to a short write.
    // file_size throws if the file is missing, which fails the test as well.
    EXPECT_EQ(fs::file_size(data() / "mem02-device-probe" / "files" / "size-2.txt"), 10485761u);
}

}  // namespace
}  // namespace tolvar::testing
