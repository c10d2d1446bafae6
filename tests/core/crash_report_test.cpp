/*
 * Pins down how crash reports are dated, summarised, found and written. The early tests feed plain
 * strings to the start time and summary parsers. The folder tests then plant files with chosen
 * modification times, so that the search for the newest summary can be checked to the millisecond,
 * both directly and through the command line tool. The last tests fork a child that installs the
 * real signal handler, and they put links in the way of both the writer and the reader.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "crash/report.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::crash_exit {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets a file's modification time to the given UTC milliseconds.
void touch_at(const fs::path& path, std::int64_t ms) {
    // Entry 0 is the access time and entry 1 the modification time; both get the same moment. The
    // remainder becomes nanoseconds: 1740823202001 gives 1740823202 s and 1'000'000 ns. A failed
    // assertion here returns only from this helper, so the calling test carries on.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

constexpr std::int64_t ten_o_clock = 1740823200000;  // 2025-03-01T10:00:00Z

TEST(CrashStartTime, ReadsTheFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // The date and time may be joined by T or a space, surrounding blanks and a missing Z are
    // accepted, and digits past the millisecond are cut, so .123456 adds 123. Second 60 is taken
    // as a leap second and rolls over: 2024-02-29T23:59:60 is midnight of 1 March. Hour 24 and
    // minute 60 are refused, as are missing seconds and a year too large to hold.
    const Case cases[] = {
        {"2025-03-01T10:00:00Z", ten_o_clock},
        {"  2025-03-01 10:00:00  ", ten_o_clock},
        {"2025-03-01T10:00:00.5Z", ten_o_clock + 500},
        {"2025-03-01T10:00:00.123456", ten_o_clock + 123},
        {"1970-01-01T00:00:00", 0},
        {"2024-02-29T23:59:60", 1709251200000},
        {"2025-03-01", std::nullopt},
        {"2025-13-01T10:00:00", std::nullopt},
        {"2025-03-00T10:00:00", std::nullopt},
        {"2025-03-01T24:00:00", std::nullopt},
        {"2025-03-01T10:60:00", std::nullopt},
        {"2025-03-01T10:00", std::nullopt},
        {"2025-03-01T10:00:00.5x", std::nullopt},
        {"2025-03-01-02T10:00:00", std::nullopt},
        {"99999999999999999999-03-01T10:00:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_start_time(c.text), c.ms) << c.text;
}

TEST(CrashSummary, TakesJsonBodyThenJsonLinesThenTextLines) {
    // The JSON after the header line supplies both parts, joined as type, then signal in brackets.
    EXPECT_EQ(summary_of("{\"header\":1}\n{\"exception\":{\"type\":\"EXC_CRASH\",\"signal\":\"SIGABRT\"}}"),
              "EXC_CRASH (SIGABRT)");
    // One JSON line among other text is enough, even with CRLF endings; without a signal there are
    // no brackets.
    EXPECT_EQ(summary_of("noise\r\n{\"exception\":{\"type\":\"abort\"}}\r\nmore"), "abort");
    // Exception Type wins although Termination Reason stands above it, and the blanks around its
    // value are trimmed.
    EXPECT_EQ(summary_of("Process: Tolvar\nTermination Reason: killed\nException Type:  EXC_BAD_ACCESS \n"),
              "EXC_BAD_ACCESS");
    EXPECT_EQ(summary_of("Termination Reason: Namespace SIGNAL, Code 9\n"), "Namespace SIGNAL, Code 9");
    // A signal without a type is not a summary.
    EXPECT_EQ(summary_of("{\"exception\":{\"signal\":\"SIGSEGV\"}}\nnothing"), std::nullopt);
    // Type and signal over 140 bytes together: no JSON summary, the text rule still applies.
    std::string long_type(135, 't');
    // 135 bytes of type and the 7 of SIGSEGV already make 142.
    EXPECT_EQ(summary_of("h\n{\"exception\":{\"type\":\"" + long_type + "\",\"signal\":\"SIGSEGV\"}}"), std::nullopt);
    EXPECT_EQ(summary_of("{\"exception\":{\"type\":\"" + long_type + "\",\"signal\":\"SIGSEGV\"}}\nException Type: x"),
              "x");
    // The limit holds for text lines too: a value of 141 bytes is refused, not shortened.
    EXPECT_EQ(summary_of("Exception Type: " + std::string(141, 'e')), std::nullopt);
}

class CrashFolder : public ::testing::Test {
protected:
    // The time is set after the write, because writing would move it to the present again.
    fs::path report(const std::string& name, const std::string& text, std::int64_t ms) {
        write_file(dir / name, text);
        touch_at(dir / name, ms);
        return dir / name;
    }
    // The type is pasted in unescaped, so it must hold no quotes or backslashes.
    static std::string of_type(const std::string& type) { return "{\"exception\":{\"type\":\"" + type + "\"}}"; }
    TempDir dir;
};

// The later report is written first, so neither the order of creation nor that of the names can
// produce the right answer by luck. Each of the other files fails one condition: no cause inside,
// one millisecond too old, a foreign prefix, a wrong ending.
TEST_F(CrashFolder, NewestQualifyingReportWins) {
    report("Tolvar-b.crash", of_type("later"), ten_o_clock + 2000);
    report("Tolvar-a.ips", of_type("earlier"), ten_o_clock + 1000);
    report("Tolvar-c.crash", "no cause here", ten_o_clock + 3000);
    report("Tolvar-old.crash", of_type("before start"), ten_o_clock - 1);
    report("Other-x.crash", of_type("another program"), ten_o_clock + 9000);
    report("Tolvar-y.txt", of_type("wrong ending"), ten_o_clock + 9000);
    // Tolvar-c is newer still, but a report without a summary is passed over and does not end the
    // search.
    EXPECT_EQ(newest_summary(dir.path(), "2025-03-01T10:00:00Z"), "later");
    EXPECT_EQ(newest_summary(dir.path(), "2025-03-01T10:00:02Z"), "later") << "the same millisecond qualifies";
    // One millisecond past Tolvar-b leaves only Tolvar-c in time, and that one has no summary.
    EXPECT_EQ(newest_summary(dir.path(), "2025-03-01T10:00:02.001Z"), std::nullopt);
    // A start time that cannot be parsed gives no result; it does not mean "from any time".
    EXPECT_EQ(newest_summary(dir.path(), "2025-03-01"), std::nullopt);
    EXPECT_EQ(newest_summary(dir / "missing", "2025-03-01T10:00:00Z"), std::nullopt);
}

TEST_F(CrashFolder, ToolPrintsTheSummaryOrNull) {
    report("Tolvar-1.crash", of_type("abort"), ten_o_clock + 5);
    auto found = testing::run_tool("crash-summary " + dir.path().string() + " 2025-03-01T10:00:00Z");
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.text, "\"abort\"\n");
    // The same report is now older than the start, which prints a JSON null rather than an error.
    auto none = testing::run_tool("crash-summary " + dir.path().string() + " 2025-03-02T10:00:00Z");
    EXPECT_EQ(none.text, "null\n");
    EXPECT_NE(testing::run_tool("crash-summary " + dir.path().string()).status, 0);
}

// The handler in a child of its own: it leaves the report, then the signal
// ends the child as it would have without the handler.
TEST_F(CrashFolder, FatalSignalLeavesAReportAndStillEndsTheProcess) {
    struct Case {
        int sig;
        const char* summary;
    };
    for (const Case c : {Case{SIGABRT, "abort (SIGABRT)"}, Case{SIGFPE, "arithmetic error (SIGFPE)"}}) {
        // A folder for each signal, so that the count of one file below holds on both rounds.
        const fs::path folder = dir / ("reports-" + std::to_string(c.sig));
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit code 3 means the handler was not installed and 4 that the child outlived the
            // signal; either fails the WIFSIGNALED check, whose message shows the status. _exit
            // keeps the child from running the parent's test cleanup.
            if (!install_signal_handler(folder)) ::_exit(3);
            ::raise(c.sig);
            ::_exit(4);
        }
        int status = 0;
        // Waiting comes before any look at the folder, so the child has finished writing by then.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The test never makes this folder, so its owner-only mode comes from the code run in the
        // child.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(is_report_name(files[0].filename().string())) << files[0];
        EXPECT_TRUE(files[0].filename().string().starts_with("Tolvar-"));
        EXPECT_EQ(summary_of(read_file(files[0])), c.summary);
        // The start lies long before the run, so the report's real modification time qualifies.
        EXPECT_EQ(newest_summary(folder, "2000-01-01T00:00:00Z"), c.summary);
    }
}

// The data folder's logs folder, or the reports folder in it, made a link to
// elsewhere: the handler is not installed, and a crash leaves nothing there.
TEST_F(CrashFolder, ALinkAtTheLogsOrReportsFolderTakesNoReport) {
    for (const char* linked : {"logs", "logs/crash-reports"}) {
        SCOPED_TRACE(linked);
        TempDir data, elsewhere;
        // For "logs/crash-reports" this makes a real logs folder, so that only the last step is a
        // link.
        fs::create_directories((data / linked).parent_path());
        fs::create_directory_symlink(elsewhere.path(), data / linked);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Here exit code 3 is the expected outcome. Had the installation succeeded, SIGABRT
            // would end the child and WIFEXITED would be false.
            if (install_signal_handler(reports_folder(data.path()))) ::raise(SIGABRT);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        // The link must also survive: refusing it does not mean replacing it with a real folder.
        EXPECT_TRUE(fs::is_symlink(data / linked));
    }
}

// A report elsewhere behind a link, at the logs folder, at the reports
// folder or at a report's own name, is never offered as this program's
// crash: the reader finds none, or only the report that is ours.
TEST_F(CrashFolder, AReportBehindALinkIsNotRead) {
    struct Plant {
        const char* linked;    // under the data folder
        const char* target;    // under elsewhere
        const char* theirs;    // the report made there
        bool ours_beside;      // a report of ours, older, beside the link
    };
    // An empty target links to the elsewhere folder itself, so in the first row the reports path
    // would lead to elsewhere/crash-reports/Tolvar-1.crash. In the third row the link has a valid
    // report name while its target does not.
    const Plant plants[] = {
        {"logs", "", "crash-reports/Tolvar-1.crash", false},
        {"logs/crash-reports", "", "Tolvar-1.crash", false},
        {"logs/crash-reports/Tolvar-2.crash", "theirs.crash", "theirs.crash", true},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.linked);
        TempDir data, elsewhere;
        const fs::path reports = reports_folder(data.path());
        fs::create_directories((data / plant.linked).parent_path());
        fs::create_directories((elsewhere / plant.theirs).parent_path());
        write_file(elsewhere / plant.theirs, of_type("elsewhere"));
        // Recent enough to qualify, and a second newer than ours, so a reader that followed the
        // link would answer "elsewhere".
        touch_at(elsewhere / plant.theirs, ten_o_clock + 2000);
        if (plant.ours_beside) {
            write_file(reports / "Tolvar-1.crash", of_type("ours"));
            touch_at(reports / "Tolvar-1.crash", ten_o_clock + 1000);
        }
        const fs::path target = elsewhere / plant.target;
        if (fs::is_directory(target)) fs::create_directory_symlink(target, data / plant.linked);
        else fs::create_symlink(target, data / plant.linked);
        EXPECT_EQ(newest_summary(reports, "2025-03-01T10:00:00Z"),
                  plant.ours_beside ? std::optional<std::string>("ours") : std::nullopt);
        EXPECT_TRUE(fs::is_symlink(data / plant.linked));
    }
}

}  // namespace
}  // namespace tolvar::crash_exit
