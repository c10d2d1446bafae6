// The memory export commands through the real app over the headless
// transport, on its encrypted store: two folders the same day, the stop
// request, a refused destination, the Markdown vault.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.h"

namespace tolvar::testing {
namespace {

using MemoryExportCommands = RunningApp;

TEST_F(MemoryExportCommands, ExportsTwiceADayAndRefusesAnUnwritablePlace) {
    start();
    ASSERT_TRUE(ok("memory_remember", {{"content", "Plays the cello on Sundays"}, {"kind", "assertion"}, {"requestId", "r1"}})
                    .is_string());
    TempDir picked;
    const auto dest = picked.path() / "exports";
    const json::Value first = ok("memory_export", {{"destination", dest.string()}});
    ASSERT_TRUE(first.is_object()) << first;
    const std::string folder = first["destination"];
    const std::string name = std::filesystem::path(folder).filename().string();
    ASSERT_EQ(name.size(), 24u) << name;
    EXPECT_EQ(name.substr(0, 14), "tolvar-export-");
    EXPECT_EQ(first["memories"], 1);
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(folder) / "README.md"), 2323u);
    EXPECT_NE(read_file(std::filesystem::path(folder) / "tolvar-export.json").find("\"folder_name\": \"" + name + "\""),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A stop raised before an export is cleared by its start.
    EXPECT_TRUE(ok("memory_export_cancel").is_null());
    const json::Value second = ok("memory_export", {{"destination", dest.string()}});
    EXPECT_EQ(second["destination"], folder + "-2");

    write_file(picked.path() / "a-file", "x");
    const json::Value refused_place = refused("memory_export", {{"destination", (picked.path() / "a-file" / "in").string()}});
    EXPECT_NE(json::dump(refused_place).find("Tolvar could not write to that folder. Pick another folder and try again."),
              std::string::npos)
        << refused_place;

    // The vault beside them, in the same app: its own name, its note.
    const json::Value vault = ok("memory_export_markdown", {{"destination", dest.string()}});
    ASSERT_TRUE(vault.is_object()) << vault;
    const std::filesystem::path vault_folder = std::string(vault["destination"]);
    EXPECT_EQ(vault_folder.filename().string(), "tolvar-markdown-" + name.substr(14));
    EXPECT_EQ(vault["documents"], 0);
    EXPECT_NE(read_file(vault_folder / "Plays the cello on Sundays.md").find("\nPlays the cello on Sundays\n"),
              std::string::npos);
    EXPECT_EQ(vault["size_bytes"], std::filesystem::file_size(vault_folder / "Plays the cello on Sundays.md") +
                                       std::filesystem::file_size(vault_folder / "Commitments.md") +
                                       std::filesystem::file_size(vault_folder / "README.md"));
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM audit_event WHERE action = 'export'").value(), 3);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM interrupted_operation").value(), 0);
}

}  // namespace
}  // namespace tolvar::testing
