// tolvar-core tools on an encrypted store: a call run through the turn's
// steps leaves its row, and a write call the shell denies never runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

// Drives the command-line tool through three calls and then reads back their log rows. The calls
// share one store and one thread, and the log checks depend on the order in which they ran: clock,
// file read, task note.
TEST(ToolShell, RunsCallsThroughTheLogOnAnEncryptedStore) {
    TempDir dir;
    // The path becomes part of a shell command, so it is quoted once here and reused.
    const std::string d = shell_quote(dir.path().string());
    // Startup has to come first, as the later commands work on the store it sets up. `WEXITSTATUS`
    // takes the exit code out of the raw wait status.
    ASSERT_EQ(WEXITSTATUS(run_tool("startup " + d).status), 0);
    // The calls below name thread t, so its row is put in before them.
    ASSERT_EQ(WEXITSTATUS(run_tool("sql " + d + " \"INSERT INTO thread (id, created_at, updated_at) VALUES ('t', 'x', 'x')\"").status), 0);

    // The offset is in minutes: 330 is 5 hours 30, hence UTC+05:30. The clock needs no approval,
    // so no card appears.
    auto clock = run_tool("tools run " + d + " t current_time --utc-offset 330");
    ASSERT_TRUE(clock.json.is_object()) << clock.text;
    EXPECT_TRUE(clock.json["cards"].empty());
    EXPECT_NE(clock.json["forModel"].get<std::string>().find("UTC+05:30"), std::string::npos);

    std::filesystem::create_directories(dir / "picked");
    write_file(dir / "picked" / "a.md", "alpha");
    // `--answer` stands in for the person replying to the card. The card still offers approval for
    // the whole chat, since this is a read call, although the answer covers only one.
    auto read = run_tool("tools run " + d + " t folder_read '{\"path\":\"a.md\"}' --folder " +
                         shell_quote((dir / "picked").string()) + " --answer allow_once");
    ASSERT_TRUE(read.json.is_object()) << read.text;
    ASSERT_EQ(read.json["cards"].size(), 1u);
    EXPECT_EQ(read.json["cards"][0]["allowInConversation"], true);
    EXPECT_NE(read.json["forModel"].get<std::string>().find("\nalpha\n"), std::string::npos);

    // No `--answer` is given, so the write call ends denied and the model is told so.
    auto note = run_tool("tools run " + d + " t task_note_add '{\"task\":\"x\",\"text\":\"y\"}' --agent");
    EXPECT_EQ(note.json["cards"][0]["allowInConversation"], false) << note.text;
    EXPECT_NE(note.json["forModel"].get<std::string>().find("did not allow"), std::string::npos);

    auto log = run_tool("tools log " + d + " --thread t");
    ASSERT_TRUE(log.json.is_array()) << log.text;
    ASSERT_EQ(log.json.size(), 3u);
    // The newest row comes first: index 0 is the note, 1 the file read, 2 the clock.
    EXPECT_EQ(log.json[0]["tool"], "task_note_add");
    EXPECT_EQ(log.json[0]["status"], "denied");
    EXPECT_EQ(log.json[1]["approvedBy"], "person");
    // The count is the length of alpha.
    EXPECT_EQ(log.json[1]["resultSummary"], "read a.md (5 characters)");
    EXPECT_EQ(log.json[2]["approvedBy"], "not_needed");
    // Time and id together form the page cursor. Starting before the file read leaves older rows,
    // the last of which is the clock call.
    auto page = run_tool("tools log " + d + " --before-ms " + std::to_string(log.json[1]["createdMs"].get<std::int64_t>()) +
                         " --before-id " + log.json[1]["id"].get<std::string>());
    ASSERT_TRUE(page.json.is_array()) << page.text;
    EXPECT_EQ(page.json.back()["tool"], "current_time");
}

}  // namespace
}  // namespace tolvar::testing
