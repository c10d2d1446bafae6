// The backup commands through the real app over the headless transport:
// an export with its progress events, a cancel sent before it, the restore
// of that archive with its counts, and the refused content:// path.
#include <gtest/gtest.h>

#include "fixture.h"

namespace tolvar::testing {
namespace {

class BackupCommands : public RunningApp {};

TEST_F(BackupCommands, ExportsWithProgressAndRestoresTheArchive) {
    start();
    ASSERT_TRUE(ok("memory_remember", {{"content", "Swims in the sea in winter"}, {"kind", "assertion"}, {"requestId", "r1"}})
                    .is_string());
    // A cancel before an export has no effect on it.
    EXPECT_TRUE(ok("backup_export_cancel").is_null());
    TempDir picked;
    const json::Value written = ok("backup_export", {{"destination", picked.path().string()}, {"onProgress", channel(1)}});
    ASSERT_TRUE(written.is_object()) << written;
    const std::string name = written["file_name"];
    EXPECT_TRUE(name.starts_with("tolvar-everything-") && name.ends_with(".zip")) << name;
    EXPECT_EQ(written["memories"], 1);
    EXPECT_EQ(written["size_bytes"], std::filesystem::file_size(std::string(written["path"])));
    ASSERT_TRUE(client->wait_for_end(1));
    std::vector<std::string> progress;
    for (const auto& frame : client->frames(1))
        if (frame.contains("message")) progress.push_back(json::dump(frame["message"]));
    EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":1,"total":4})", R"({"done":2,"total":4})",
                                                  R"({"done":3,"total":4})", R"({"done":4,"total":4})"}));

    const json::Value again = ok("backup_import", {{"archivePath", std::string(written["path"])}, {"onProgress", channel(2)}});
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["memories"], 0);
    EXPECT_EQ(again["skipped_existing"], 1) << again;

    const json::Value elsewhere = refused("backup_import", {{"archivePath", "content://"}, {"onProgress", channel(3)}});
    EXPECT_EQ(elsewhere["detail"], "this backup location cannot be opened on this device.") << elsewhere;
    stop();
}

}  // namespace
}  // namespace tolvar::testing
