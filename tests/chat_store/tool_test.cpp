// The chat store seen from outside: the developer tool drives a
// conversation on an encrypted store, its SQL shows the sync marks, and a
// reply killed mid-stream is failed by the next start-up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "json.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// The program comes from the build tree, so it must be built before these tests run. Every call
// starts a new process, so only what reached the data folder carries over from one command to the
// next.
const std::string tool_path = std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core";

// Single quotes keep the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. An empty text becomes '' and still
// counts as one argument. SQL statements and tags with outer blanks rely on this to arrive
// unchanged.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// Runs a command line; answers its standard output, failing the test on a non-zero exit.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose gives the wait status, not the bare exit code, so a tool that dies from a signal
    // fails here too. The output is still returned, because EXPECT records the failure and goes
    // on.
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// The first argument is the subcommand and the data folder is slipped in right behind it: {"new",
// "Trip"} runs as chat new <dir> Trip. Only the first output line is read as JSON; without a
// newline, find gives npos and substr takes the whole text.
json::Value chat(const std::string& dir, const std::vector<std::string>& args) {
    std::string command = shell_quote(tool_path) + " chat";
    for (std::size_t i = 0; i < args.size(); ++i) {
        command += " " + shell_quote(args[i]);
        if (i == 0) command += " " + shell_quote(dir);
    }
    auto out = run(command);
    auto value = json::parse(out.substr(0, out.find('\n')));
    EXPECT_TRUE(value) << out;
    return value ? *value : json::Value();
}

std::vector<std::string> contents(const json::Value& branch) {
    std::vector<std::string> out;
    for (const auto& m : branch) out.push_back(m["content"].get<std::string>());
    return out;
}

// Rows come back as an array of arrays, columns in the order of the SELECT, so row[0][1] is the
// second column of the first row and a count over an empty table reads [[0]].
json::Value sql(const std::string& dir, const std::string& statement) {
    auto out = run(shell_quote(tool_path) + " sql " + shell_quote(dir) + " " + shell_quote(statement));
    auto value = json::parse(out.substr(0, out.find('\n')));
    EXPECT_TRUE(value) << out;
    return value ? *value : json::Value();
}

TEST(ChatTool, AConversationOnAnEncryptedStoreShowsEachBranch) {
    TempDir dir;
    auto started = json::parse(run(shell_quote(tool_path) + " startup " + shell_quote(dir.path().string())));
    ASSERT_TRUE(started);
    ASSERT_EQ((*started)["schema"]["kind"], "ok") << json::dump(*started);
    // A plain SQLite file starts with this text in its first 16 bytes, so finding it there would
    // mean the pages were written unencrypted.
    ASSERT_EQ(testing::read_file(dir / "tolvar.sqlite3").substr(0, 16).find("SQLite format 3"), std::string::npos)
        << "the store is not encrypted";
    std::string d = dir.path().string();

    auto thread = chat(d, {"new", "Trip"})["id"].get<std::string>();
    auto ask = chat(d, {"append", thread, "user", "Where to?"});
    auto reply = chat(d, {"append", thread, "assistant", "Lisbon.", "--model", "local/a"});
    EXPECT_EQ(contents(chat(d, {"path", thread})), (std::vector<std::string>{"Where to?", "Lisbon."}));

    // Regenerating adds an empty reply beside the first one and makes it the shown one. Indexes
    // count from zero, so the new reply is 1 of 2, and the path ends in an empty text.
    auto again = chat(d, {"regenerate", thread, reply["id"]});
    EXPECT_EQ(again["siblingIndex"], 1);
    EXPECT_EQ(again["siblingCount"], 2);
    EXPECT_EQ(contents(chat(d, {"path", thread})), (std::vector<std::string>{"Where to?", ""}));

    // Editing the first question makes a second root: it has no parent, and the path shrinks to
    // one message because the new version has no reply yet.
    auto edited = chat(d, {"edit", thread, ask["id"], "Where in winter?"});
    EXPECT_EQ(edited["parentId"], nullptr);
    EXPECT_EQ(contents(chat(d, {"path", thread})), (std::vector<std::string>{"Where in winter?"}));

    // Switching to a question does not stop at it but goes down to a leaf below, here the
    // regenerated reply and not the older "Lisbon.". The two roots count as siblings of each
    // other.
    auto leaf = chat(d, {"switch", thread, ask["id"]});
    EXPECT_EQ(leaf["activeLeafId"], again["id"]);
    auto shown = chat(d, {"path", thread});
    EXPECT_EQ(contents(shown), (std::vector<std::string>{"Where to?", ""}));
    EXPECT_EQ(shown[0]["siblingCount"], 2);

    // The deleted reply was the active leaf, so the thread has to fall back on the sibling that
    // remains, whose count drops from 2 to 1.
    auto after_delete = chat(d, {"delete-subtree", thread, again["id"]});
    EXPECT_EQ(contents(after_delete), (std::vector<std::string>{"Where to?", "Lisbon."}));
    EXPECT_EQ(after_delete[1]["siblingCount"], 1);

    // Three tags become two: "travel" repeats "Travel" apart from case, so the first spelling
    // stays, and " Work " loses its blanks. The list filter below ignores case as well.
    EXPECT_EQ(chat(d, {"tags", thread, "Travel", "travel", " Work "}), json::Value({"Travel", "Work"}));
    EXPECT_EQ(chat(d, {"list", "--tag", "TRAVEL"})[0]["id"], thread);
    EXPECT_EQ(chat(d, {"search", "lisb"})[0]["messageId"], reply["id"]);
    EXPECT_EQ(chat(d, {"folder", thread, "  Holidays "})["folder"], "Holidays");
    // A pending commitment suggestion of the first question shows; deleting
    // the chat takes it along.
    const std::string ask_id = ask["id"];
    sql(d, "INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, what, to_whom, due_date, state, "
           "created_at) VALUES ('s1', '" + ask_id + "', 0, 'I''ll go by Friday.', 'go', '', '', 'pending', "
           "'2026-01-01T00:00:00.000Z')");
    EXPECT_EQ(json::dump(chat(d, {"suggestions", thread})),
              R"([{"suggestionId":"s1","userMessageId":")" + ask_id +
                  R"(","sentence":"I'll go by Friday.","what":"go","toWhom":"","dueDate":""}])");
    EXPECT_EQ(chat(d, {"delete", thread}), json::Value::array());
    EXPECT_EQ(chat(d, {"list"}), json::Value::array());
    EXPECT_EQ(chat(d, {"suggestions", thread}), json::Value::array());
    // The rows are counted directly, since an empty answer for a deleted thread would not prove
    // that its suggestion row is gone.
    EXPECT_EQ(json::dump(sql(d, "SELECT count(*) FROM commitment_suggestion")), "[[0]]");
}

// A chat saved without a destination goes to the data folder's own exports
// folder: a link at its name, to a folder elsewhere, to /dev/zero or to
// nothing, is refused in the tool's words as the app refuses it, and the
// link and what it leads to stay as they were; a destination the person
// names is theirs, a link there followed.
TEST(ChatTool, AnExportIntoTheDataFolderIsNotWrittenThroughALinkAtItsExportsFolder) {
    TempDir dir, elsewhere;
    const std::string d = dir.path().string();
    const auto thread = chat(d, {"new", "Trip"})["id"].get<std::string>();
    chat(d, {"append", thread, "user", "Where to?"});
    const fs::path exports = dir / "exports";
    for (const fs::path& target : {elsewhere.path(), fs::path("/dev/zero"), elsewhere / "nothing"}) {
        SCOPED_TRACE(target);
        fs::create_symlink(target, exports);
        std::string out;
        // run expects exit status zero, and a refusal must end with another one, so the pipe is
        // opened and read here. The refusal still prints its JSON on standard output.
        FILE* pipe = ::popen((shell_quote(tool_path) + " chat export " + shell_quote(d) + " " + thread + " md 2>/dev/null").c_str(), "r");
        ASSERT_TRUE(pipe);
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        EXPECT_NE(::pclose(pipe), 0) << out;
        auto refused = json::parse(out.substr(0, out.find('\n')));
        ASSERT_TRUE(refused) << out;
        EXPECT_EQ((*refused)["kind"], "storage_failure") << out;
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        // read_symlink looks at the link without following it, which shows that it was neither
        // replaced nor redirected. Removing it afterwards deletes the link alone and frees the
        // name for the next target and for the plain export after the loop.
        EXPECT_EQ(fs::read_symlink(exports), target);
        fs::remove(exports);
    }
    auto own = chat(d, {"export", thread, "md"});
    EXPECT_EQ(fs::path(own["path"].get<std::string>()).parent_path(), exports) << json::dump(own);
    const fs::path named = dir / "named";
    fs::create_directory_symlink(elsewhere.path(), named);
    auto chosen = chat(d, {"export", thread, "json", named.string()});
    EXPECT_TRUE(fs::is_regular_file(elsewhere / fs::path(chosen["path"].get<std::string>()).filename())) << json::dump(chosen);
}

TEST(ChatTool, TheStoreShowsForkMarksOnlyOnceSyncIsOn) {
    TempDir dir;
    std::string d = dir.path().string();
    run(shell_quote(tool_path) + " store open " + shell_quote(d));
    auto thread = chat(d, {"new", "Plain"})["id"].get<std::string>();
    auto ask = chat(d, {"append", thread, "user", "q"});
    auto reply = chat(d, {"append", thread, "assistant", "a"});
    chat(d, {"regenerate", thread, reply["id"]});
    chat(d, {"edit", thread, ask["id"], "q2"});
    // The tool opens the encrypted store with its key, as the app does.
    auto sql = [&](const std::string& statement) {
        return run(shell_quote(tool_path) + " sql " + shell_quote(d) + " " + shell_quote(statement));
    };
    // ifnull turns a missing mark into the text NULL, so the rows compare as plain strings, in the
    // order in which the calls above wrote them.
    auto forks = [&] { return *json::parse(sql("SELECT ifnull(fork, 'NULL') FROM message ORDER BY n")); };
    EXPECT_EQ(forks(), json::parse(R"([["NULL"],["NULL"],["NULL"],["NULL"]])").value());

    sql("INSERT INTO sync_self (id, device_id, epoch, created_ms) VALUES (1, 'dev', 1, 0)");
    // The last edit left "q2" as the shown branch, so --parent is needed to reach the first
    // question. It already has two replies, which makes this a further version: the row is marked
    // regenerate although it was appended. The four earlier rows stay unmarked.
    auto reply2 = chat(d, {"append", thread, "assistant", "a2", "--parent", ask["id"]});
    chat(d, {"regenerate", thread, reply2["id"]});
    chat(d, {"edit", thread, ask["id"], "q3"});
    EXPECT_EQ(forks(), json::parse(R"([["NULL"],["NULL"],["NULL"],["NULL"],["regenerate"],["regenerate"],["edit"]])").value());
}

TEST(ChatTool, AReplyKilledMidStreamKeepsItsFlushedTextAndFailsAtStartUp) {
    TempDir dir;
    std::string d = dir.path().string();
    ASSERT_EQ((*json::parse(run(shell_quote(tool_path) + " startup " + shell_quote(d))))["schema"]["kind"], "ok");
    auto thread = chat(d, {"new", "Stream"})["id"].get<std::string>();
    auto ask = chat(d, {"append", thread, "user", "Tell me a story"});
    // A finished reply first: its row must come through the crash unchanged.
    run(shell_quote(tool_path) + " chat stream " + shell_quote(d) + " " + thread + " --pieces 3 --every-ms 1");
    EXPECT_EQ(sql(d, "SELECT finish FROM message WHERE role = 'assistant'"), json::Value::parse(R"([["stop"]])"));

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The test needs the child's process id to kill it, which popen does not give. A thousand
    // pieces at 20 ms last about 20 seconds, long enough for the kill to land mid-stream. _exit is
    // reached only when execl fails, and it leaves without running the test program's exit
    // handlers.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(tool_path.c_str(), tool_path.c_str(), "chat", "stream", d.c_str(), thread.c_str(), "--pieces", "1000",
                "--every-ms", "20", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end by now; with it open, the reading loop after
    // the kill would wait forever for the end of the file.
    FILE* lines = ::fdopen(out[0], "r");
    std::string message_id;
    long flushed = 0;
    char line[4096];
    while (flushed < 3 && std::fgets(line, sizeof line, lines)) {
        auto v = json::parse(std::string(line, std::strlen(line) - 1));
        ASSERT_TRUE(v) << line;
        if (v->contains("messageId")) message_id = (*v)["messageId"];
        if (v->contains("flushedPieces")) flushed = (*v)["flushedPieces"];
    }
    ::kill(child, SIGKILL);
    // Lines written before the kill tell the last flush that reached the row.
    while (std::fgets(line, sizeof line, lines))
        if (auto v = json::parse(std::string(line, std::strlen(line) - 1)); v && v->contains("flushedPieces"))
            flushed = (*v)["flushedPieces"];
    std::fclose(lines);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal proves that the stream was cut off and did not finish by itself before the
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(message_id.empty());
    ASSERT_GE(flushed, 3);

    auto before = sql(d, "SELECT id, content, finish FROM message WHERE id <> '" + message_id + "' ORDER BY n");
    run(shell_quote(tool_path) + " startup " + shell_quote(d));
    auto row = sql(d, "SELECT content, finish FROM message WHERE id = '" + message_id + "'");
    // With flushed at 3 this builds "p0 p1 p2 ". The row may hold more than that, but must begin
    // with it, and each piece ends in a blank, so a piece cut in half would show at the last
    // character.
    std::string expected;
    for (long i = 0; i < flushed; ++i) expected += "p" + std::to_string(i) + " ";
    // A flush can land between its print and the kill; never more than one.
    std::string content = row[0][0];
    EXPECT_TRUE(content == expected || (content.starts_with(expected) && content.size() > expected.size()))
        << content;
    EXPECT_TRUE(content.empty() || content.back() == ' ');  // whole batches only
    EXPECT_EQ(row[0][1], "error");
    auto after = sql(d, "SELECT id, content, finish FROM message WHERE id <> '" + message_id + "' ORDER BY n");
    EXPECT_EQ(after, before);
    // The two other rows are the question, whose finish is still null after start-up, and the
    // reply that had ended with "stop". Only the cut-off reply turns into an error.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0][2], nullptr);
    EXPECT_EQ(after[1][2], "stop");
}

}  // namespace
}  // namespace tolvar::testing
