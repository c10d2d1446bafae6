// Saving the log and exported documents: the destination rules in their
// orders, writes that never leave a partial file, the size limit and the
// line cleaning.
#include <sys/mount.h>
#include <sys/stat.h>

#include "commands/logs.h"
#include "fixture.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using LogCommands = RunningApp;

// The expected refusal of logs_save, whose reason carries this prefix; the doc_export refusals
// below have the bare sentence.
json::Value log_refusal(const std::string& sentence) {
    return invalid_setting("logs", "The log could not be saved: " + sentence);
}

TEST_F(LogCommands, SavesOnlyToSafePlacesAndReplacesWholeFiles) {
    start();
    TempDir out;
    // Read before the save, so the last of these lines must turn up in the saved file further
    // down.
    const auto lines = ok("logs_list")["lines"];
    ASSERT_TRUE(lines.is_array());
    ASSERT_FALSE(lines.empty()) << "the app logged its start";

    struct Case {
        std::string destination;
        std::string sentence;
    };
    // One link leads to the app's folder from outside it. The other points at a file that is never
    // created, so finding that file later would mean the save had followed the link.
    fs::create_symlink(data(), out / "into-data");
    fs::create_symlink(out / "elsewhere.txt", out / "link.txt");
    // Some destinations break two rules, and the sentence shows which is checked first:
    // data()/missing/log.txt is in the app's folder and has no parent folder, and the app's folder
    // is named. A file called just ".txt" has no extension, and "log.TXT" fails because letter
    // case counts here.
    const std::vector<Case> cases = {
        {"log.txt", "the place is not a full path"},
        {(out / "a" / ".." / "log.txt").string(), "the place cannot contain parent folder segments"},
        {(out.path() / "").string(), "the file name is missing"},
        {(out / "log.TXT").string(), "the file is not a .txt file"},
        {(out / ".txt").string(), "the file is not a .txt file"},
        {(data() / "missing" / "log.txt").string(), "the place is inside Tolvar's own folder"},
        {(out / "missing" / "log.txt").string(), "the folder does not exist"},
        {(out / "into-data" / "log.txt").string(), "the place is inside Tolvar's own folder"},
        {(out / "link.txt").string(), "the file cannot be saved through a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(refused("logs_save", {{"destination", c.destination}}), log_refusal(c.sentence));
    }
    EXPECT_FALSE(fs::exists(out / "elsewhere.txt")) << "nothing written through the link";

    const fs::path target = out / "log.txt";
    write_file(target, "old");
    // The first line is cut to 512 characters; in the second the tab becomes a space, and \x01 and
    // the two-byte control character U+0085 go. The literal is split before "end" because its "e"
    // would be read as part of the hex escape.
    std::vector<std::string> extra = {std::string(1000, 'x'), "tab\there\x01\xc2\x85" "end"};
    for (int i = 0; i < 600; ++i) extra.push_back("line " + std::to_string(i));
    EXPECT_TRUE(ok("logs_save", {{"destination", target.string()}, {"extraLines", extra}}).is_null());
    const std::string saved = read_file(target);
    EXPECT_TRUE(saved.starts_with(std::string(512, 'x') + "\ntab here" "end\nline 0\n")) << saved.substr(0, 600);
    EXPECT_EQ(saved.find("line 598\n"), std::string::npos) << "the 601st extra line is not saved";
    EXPECT_NE(saved.find("line 597\n"), std::string::npos);
    EXPECT_NE(saved.find(lines.back().get<std::string>()), std::string::npos);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(out.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

    // Documents: letter case of the extension does not count; their own order of rules.
    auto written = ok("doc_export_save", {{"destination", (out / "doc.MD").string()}, {"bytes", {35, 32, 104, 105}}});
    EXPECT_EQ(written, (out / "doc.MD").string());
    EXPECT_EQ(read_file(out / "doc.MD"), "# hi");
    EXPECT_EQ(refused("doc_export_save", {{"destination", (out / ".md").string()}, {"bytes", json::Value::array()}}),
              invalid_setting("doc_export", "the file type is not supported for export"));
    // The reverse of the log's order: for the same kind of path, the missing folder is reported
    // before the app's own folder.
    EXPECT_EQ(refused("doc_export_save",
                      {{"destination", (data() / "missing" / "a.md").string()}, {"bytes", json::Value::array()}}),
              invalid_setting("doc_export", "the folder does not exist"));
    EXPECT_EQ(refused("doc_export_save",
                      {{"destination", (out / "into-data" / "a.pdf").string()}, {"bytes", json::Value::array()}}),
              invalid_setting("doc_export", "the place is inside Tolvar's own folder"));
}

TEST_F(LogCommands, AFailedWriteLeavesTheOldFileWhole) {
    start();
    TempDir mount_point;
    ASSERT_EQ(::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=64k"), 0)
        << "mounting a small tmpfs needs root: " << std::strerror(errno);
    const fs::path target = mount_point / "doc.txt";
    write_file(target, "the old document");
    // 200,000 bytes cannot fit in the 64 KiB mount, so the write runs out of space after the
    // destination has passed its checks.
    auto refusal = refused("doc_export_save", {{"destination", target.string()}, {"bytes", std::vector<int>(200'000, 65)}});
    EXPECT_EQ(refusal["kind"], "invalid_setting");
    EXPECT_TRUE(refusal["reason"].get<std::string>().starts_with("could not write the file: ")) << refusal;
    EXPECT_EQ(read_file(target), "the old document");
    std::size_t entries = 0;
    // Counts what is left in the mount: one entry, the old document.
    for (const auto& e : fs::directory_iterator(mount_point.path())) ++entries, (void)e;
    EXPECT_EQ(entries, 1u) << "the temporary file is gone";
    ::umount(mount_point.path().c_str());
}

TEST(DocumentExport, ThirtyTwoMebibytesAreSavedAndOneByteMoreIsNot) {
    TempDir dir;
    const fs::path data = dir / "tolvar";
    fs::create_directories(data);
    // Exactly at the limit, which is still allowed; the push_back below makes it one byte too
    // many.
    std::vector<std::uint8_t> bytes(commands::logs::max_document_bytes, 'a');
    auto saved = commands::logs::save_document(data, (dir / "big.pdf").string(), bytes);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::file_size(dir / "big.pdf"), bytes.size());
    bytes.push_back('a');
    auto refused = commands::logs::save_document(data, (dir / "bigger.pdf").string(), bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the file is too large to save");
    EXPECT_FALSE(fs::exists(dir / "bigger.pdf"));
}

}  // namespace
}  // namespace tolvar::testing
