/*
 * Writes to the app log in a temporary folder and reads the results back, both through the log's
 * own reader and straight from the files. Log lines have the form time, category, text, split by a
 * spaced middle dot, and the tests compare the text part because the time varies. Writing takes
 * effect after install has named a folder, and that choice outlives the call, so the fixture
 * undoes it after each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app_log.h"
#include "support/temp_dir.h"

namespace tolvar::app_log {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class AppLogTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the log lets go of the folder before the
    // folder object goes away, and the next test starts uninstalled.
    void TearDown() override { release(); }
    TempDir dir;
};

// Returns what follows the second separator, less one final newline. The line must hold two
// separators. The length is taken from size() since the dot is two bytes, making the separator
// four.
std::string text_of(const std::string& line) {
    auto second = line.find(" · ", line.find(" · ") + 1);
    std::string text = line.substr(second + std::string(" · ").size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST_F(AppLogTest, WriteBeforeInstallLeavesNoTrace) {
    write(Category::Gate, "dropped");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(AppLogTest, LineFormatCleansAndCutsText) {
    // The 123 milliseconds are dropped, and \r and \n become one space each, hence the two spaces.
    EXPECT_EQ(format_line(Category::Memory, "a\r\nb", 1735732800123), "2025-01-01 12:00:00 · Memory · a  b\n");
    // A time before 1970 is shown as the epoch itself.
    EXPECT_EQ(format_line(Category::Build, "x", -5), "1970-01-01 00:00:00 · Build · x\n");
    EXPECT_EQ(text_of(format_line(Category::Link, std::string(300, 'z'), 0)), std::string(240, 'z'));
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "\xE2\x82\xAC";  // €, three bytes each
    // The cut is at 240 characters, not bytes: 240 times 3 is 720.
    EXPECT_EQ(text_of(format_line(Category::Voice, wide, 0)).size(), 720u);
}

TEST_F(AppLogTest, WritesLinesAndReadsThemNewestFirst) {
    install(dir / "logs");
    write(Category::Engine, "first");
    write(Category::Gate, "second");
    auto lines = read_lines(dir / "logs").value();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text_of(lines[0]), "second");
    EXPECT_NE(lines[0].find(" · Gate · "), std::string::npos);
    EXPECT_EQ(text_of(lines[1]), "first");
}

TEST_F(AppLogTest, RotatesExactlyPastOneMebibyte) {
    auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    std::string line = format_line(Category::Engine, "x", 0);
    std::size_t prefix = line.size() - 2;  // everything but "x\n"
    // Fill app.log to 1,048,000 bytes, then a 576-byte line lands exactly on the limit.
    write_file(logs / "app.log", std::string(1048000, 'a'));
    for (int n = 1; n <= 4; ++n) write_file(logs / ("app." + std::to_string(n) + ".log"), "old " + std::to_string(n));
    install(logs);
    // The prefix is 33 bytes, leaving 576 - 33 - 1 = 542 for the text: two b's and 180 three-byte
    // signs. That is 182 characters, so the 240 cut does not shorten it.
    std::size_t text_bytes = 576 - prefix - 1;
    std::string text(text_bytes % 3, 'b');
    for (std::size_t i = 0; i < text_bytes / 3; ++i) text += "\xE2\x82\xAC";  // under 240 characters
    write(Category::Engine, text);
    // A file exactly at the limit is not rotated; the next write does that.
    EXPECT_EQ(std::filesystem::file_size(logs / "app.log"), max_file_bytes);
    EXPECT_FALSE(std::filesystem::exists(logs / "app.5.log"));

    write(Category::Gate, "after");
    // Each old file moves up one number, and "old 3" takes the place of "old 4".
    EXPECT_EQ(read_file(logs / "app.2.log"), "old 1");
    EXPECT_EQ(read_file(logs / "app.4.log"), "old 3");
    EXPECT_EQ(std::filesystem::file_size(logs / "app.1.log"), max_file_bytes);
    std::string fresh = read_file(logs / "app.log");
    auto first_end = fresh.find('\n');
    // A rotated log opens with its own Engine line, ahead of the line that caused the rotation.
    EXPECT_EQ(text_of(fresh.substr(0, first_end + 1)), rotation_text);
    EXPECT_NE(fresh.find(" · Engine · "), std::string::npos);
    EXPECT_EQ(text_of(fresh.substr(first_end + 1)), "after");
}

TEST_F(AppLogTest, RecreatesDeletedFileWithoutHeader) {
    install(dir.path());
    write(Category::Engine, "one");
    std::filesystem::remove(dir / "app.log");
    write(Category::Engine, "two");
    // A header would make the file's text longer than "two".
    EXPECT_EQ(text_of(read_file(dir / "app.log")), "two");
}

TEST_F(AppLogTest, ReadLinesFiltersAndAddsEngineStart) {
    EXPECT_TRUE(read_lines(dir.path()).value().empty());
    write_file(dir / "engine.log", "tolvar engine start: pid 4\nmore\n");
    // With no app.log, the start line is built from engine.log, and the other text there is left
    // out.
    auto only_start = read_lines(dir.path()).value();
    ASSERT_EQ(only_start.size(), 1u);
    EXPECT_TRUE(only_start[0].ends_with(" · Engine · The engine started."));

    // The blank line and the one without separators are skipped and the \r is trimmed. Since a
    // start is already logged, none is added from engine.log.
    write_file(dir / "app.log", "\nno separator here\n2025-01-01 00:00:00 · Engine · The engine started. again\r\n");
    auto lines = read_lines(dir.path()).value();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2025-01-01 00:00:00 · Engine · The engine started. again");
}

TEST_F(AppLogTest, SaveToWritesLinesAndReportsFailure) {
    ASSERT_TRUE(save_to(dir / "out.txt", {"a", "b"}));
    EXPECT_EQ(read_file(dir / "out.txt"), "a\nb\n");
    // The missing parent folder is not created; the system's message comes back as the error.
    auto failed = save_to(dir / "missing" / "out.txt", {"a"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(PanicText, KeepsOnlySafeFileNameCharacters) {
    EXPECT_EQ(panic_text("/src/core/schema.cpp", 10, 4), "Panic at schema.cpp:10:4.");
    EXPECT_EQ(panic_text("C:\\x\\my file.cpp", 1, 2), "Panic at myfile.cpp:1:2.");
    // A path ending in a slash leaves no file name to show.
    EXPECT_EQ(panic_text("/src/dir/", 1, 2), "Panic at unknown location.");
}

}  // namespace
}  // namespace tolvar::app_log
