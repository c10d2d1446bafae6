// Forget from outside: tolvar-core memory forget on an encrypted store, cut
// off at each of its kill points (status 70), and the next start or Forget
// finishing what it left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "at_rest/at_rest.h"
#include "inference/data_paths.h"
#include "json.h"
#include "secrets/store.h"
#include "support/page_decrypt.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// Each instance has a temporary directory of its own as the store, and each call below runs the
// tool anew on that path, so what one call leaves for the next is what it wrote to disk. The
// member d is initialised from dir and has to stay declared after it.
struct ForgetTool {
    TempDir dir;
    std::string d = dir.path().string();

    std::pair<int, json::Value> memory(const std::vector<std::string>& args, const std::string& env = "") {
        // The subcommand goes before the store path and the other arguments after it, so args
        // needs at least one entry. Each part is quoted for the shell, which keeps a sentence such
        // as "Keeps bees in the garden" one argument.
        std::string line = "memory " + shell_quote(args[0]) + " " + shell_quote(d);
        for (std::size_t i = 1; i < args.size(); ++i) line += " " + shell_quote(args[i]);
        auto r = run_tool(line, {.env = env});
        // Turns the wait status into the plain exit code, with -1 for a process that did not exit
        // by itself. When the tool is killed under a shell, the shell itself still exits, with 128
        // plus the signal number.
        return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.json};
    }
    json::Value sql(const std::string& statement) { return run_tool("sql " + shell_quote(d) + " " + shell_quote(statement)).json; }
    std::string one(const std::string& statement) {
        auto rows = sql(statement);
        return rows.is_array() && !rows.empty() && rows[0][0].is_string() ? rows[0][0].get<std::string>() : "<none>";
    }
    void exec(const std::string& statement) {
        // A failed ASSERT_EQ returns from this helper only; the test that called it is marked
        // failed but runs on.
        auto r = run_tool("sql " + shell_quote(d) + " " + shell_quote(statement));
        ASSERT_EQ(r.status, 0) << statement;
    }
    // A document with one accepted memory; answers (document id, memory id).
    std::pair<std::string, std::string> document(const std::string& origin = "notes.txt",
                                                 const std::string& words = "Ann rows") {
        // The words are pasted unescaped into the JSON script here and into an SQL literal at the
        // end, so they must hold no double quote, backslash or apostrophe.
        const std::string script = (dir / "script.json").string(), file = (dir / "notes.txt").string();
        write_file(script, R"({"candidates":[{"proposed_content":")" + words + R"(","source_span":"0:8"}],)"
                           R"("discarded_count":0})");
        write_file(file, words + " on Sundays.\n");
        auto [status, outcome] = memory({"ingest", file, "--format", "plain_text", "--origin", origin, "--scripted", script});
        EXPECT_EQ(status, 0) << json::dump(outcome);
        const std::string doc = outcome.value("document_id", "");
        // Reads the candidate without a filter and the memory by its exact words, so the helper is
        // meant for one call per store. A second document would leave it open which candidate gets
        // accepted.
        const std::string candidate = one("SELECT id FROM candidate");
        auto decided = memory({"decide", candidate, "accept"});
        EXPECT_EQ(decided.first, 0) << json::dump(decided.second);
        return {doc, one("SELECT memory_id FROM memory_version WHERE content = '" + words + "'")};
    }
};

TEST(MemoryForgetTool, EachKillPointIsFinishedByTheNextStartOrForget) {
    // The flag committed says on which side of the commit the kill falls. Before it nothing may
    // have changed for the user; after it the memory is already gone and only the clean-up is left
    // to finish.
    struct Case {
        std::string point, kind;
        bool committed;
    } cases[] = {
        {"memory::forget::before_commit", "memory", false},
        {"memory::forget::after_commit", "memory", true},
        {"memory::forget::during_cleanup", "memory", true},
        {"memory::forget::before_file_unlink", "source_document", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        ForgetTool tool;
        auto [doc, memory] = tool.document();
        const std::string target = c.kind == "memory" ? memory : doc;
        auto killed = tool.memory({"forget", c.kind, target}, "TOLVAR_KILL_AT=" + c.point);
        EXPECT_EQ(killed.first, 70);
        EXPECT_EQ(tool.one("PRAGMA integrity_check"), "ok");
        if (!c.committed) {
            // Killed before the commit, the memory is still active and the operation row stands at
            // "previewed". The same command given again must run through to "purged", not trip
            // over that row.
            EXPECT_EQ(tool.one("SELECT status FROM memory"), "active");
            EXPECT_EQ(tool.one("SELECT last_completed_step FROM interrupted_operation WHERE operation_type = 'forget'"),
                      "previewed");
            auto again = tool.memory({"forget", c.kind, target});
            EXPECT_EQ(again.first, 0) << json::dump(again.second);
            EXPECT_EQ(again.second["verification"], "purged");
            continue;
        }
        // This holds for the source_document case too: forgetting the document also deletes the
        // memory accepted from it, although the target there is the document's id.
        EXPECT_EQ(tool.one("SELECT status FROM memory"), "deleted");
        auto start = run_tool("startup " + shell_quote(tool.d));
        EXPECT_NE(start.text.find("forget"), std::string::npos) << start.text;
        EXPECT_EQ(tool.one("SELECT verification_result FROM deletion_record WHERE entity_id = '" + target + "'"),
                  "purged");
        EXPECT_EQ(tool.one("SELECT count(*) || '' FROM interrupted_operation WHERE operation_type = 'forget'"), "0");
        // The file check counts for the source_document case alone. Forgetting just the memory
        // makes no demand on the stored document, so for the other kind the condition is false
        // whatever is on disk.
        EXPECT_FALSE(std::filesystem::exists(tool.dir / "source-documents" / doc) && c.kind == "source_document");
    }
}

// kill -9 at ten moments of the clean-up, VACUUM included: the store opens
// whole each time and the next start brings the record to "purged".
TEST(MemoryForgetTool, AKilledCleanupIsFinishedAtTheNextStart) {
    for (std::string moment : {"started", "memory_search", "document_search", "thread_fts", "checkpoint", "space",
                               "vacuum", "vacuumed", "verify", "record"}) {
        SCOPED_TRACE(moment);
        ForgetTool tool;
        auto [status, made] = tool.memory({"remember", "Keeps bees in the garden"});
        ASSERT_EQ(status, 0);
        const std::string id = made["memoryId"];
        const auto gate = tool.dir / "gate";
        // The value -2 can be neither an exit code nor the -1 of memory(), so it shows a thread
        // that never stored its result. The variable is read only after join(), which is why it
        // needs no lock.
        int forget_status = -2;
        // The call blocks until the tool ends, and the tool waits at its gate, so it runs on a
        // second thread while this one looks for the process to kill.
        std::thread forgetting([&] {
            forget_status = tool.memory({"forget", "memory", id},
                                        "TOLVAR_GATE_AT=memory::forget::cleanup::" + moment + " TOLVAR_GATE_DIR=" +
                                            shell_quote(gate.string()))
                                .first;
        });
        pid_t pid = 0;
        // Polls every 10 milliseconds for at most 20 seconds and stops at the first process id
        // found. The error code overload matters: the gate directory may not exist yet, and that
        // must mean another round, not an exception. The id follows the eight characters of
        // "entered-", so "entered-4711" gives 4711.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             pid == 0 && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it(gate, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().starts_with("entered-"))
                    pid = std::stoi(it->path().filename().string().substr(8));
        }
        // SIGKILL cannot be caught, so the tool gets no chance to tidy up. If no process was
        // found, the "go" file is written instead to let a waiting tool continue, as join() would
        // otherwise hang.
        if (pid > 0) ::kill(pid, SIGKILL);
        else write_file(gate / "go", "");
        // Join before the ASSERT below: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole program.
        forgetting.join();
        ASSERT_GT(pid, 0) << "the clean-up never reached its gate";
        EXPECT_EQ(forget_status, 128 + SIGKILL) << "the shell reports the kill";
        EXPECT_EQ(tool.one("PRAGMA integrity_check"), "ok");
        // Opening the store for these queries must not finish the clean-up by itself; the record
        // stays pending until the startup command runs.
        EXPECT_EQ(tool.one("SELECT verification_result FROM deletion_record"), "cleanup pending");
        (void)run_tool("startup " + shell_quote(tool.d));
        EXPECT_EQ(tool.one("SELECT verification_result FROM deletion_record"), "purged");
    }
}

TEST(MemoryForgetTool, PreviewAndForgetBySourceAnswerTheirRecords) {
    ForgetTool tool;
    auto [doc, memory] = tool.document();
    auto preview = tool.memory({"forget-preview", "source_document", doc});
    ASSERT_EQ(preview.first, 0) << json::dump(preview.second);
    // The order is part of the answer: the document comes first and the memory's version last.
    EXPECT_EQ(preview.second["will_remove"][0], json::Value({{"kind", "document"}, {"id", doc}}));
    EXPECT_EQ(preview.second["will_remove"].back(), json::Value({{"kind", "version"}, {"id", tool.one("SELECT id FROM memory_version")}}));
    // No document was brought from that app, which is a success with zero documents and not an
    // error. An unknown kind and an unknown id, tried next, do fail.
    auto none = tool.memory({"forget-source", "claude"});
    ASSERT_EQ(none.first, 0);
    EXPECT_EQ(json::dump(none.second), R"({"documents":0,"deletionIds":[]})");
    auto unknown = tool.memory({"forget", "thread", "x"});
    EXPECT_NE(unknown.first, 0);
    auto missing = tool.memory({"forget", "memory", "nothing"});
    EXPECT_EQ(missing.first, 1);
    EXPECT_EQ(missing.second["kind"], "unknown_memory");
}

// The tool's store is keyed from the secret store: read the pages and log
// frames with that key, as someone holding it would, before and after.
TEST(MemoryForgetTool, AnEncryptedStoreHoldsTheForgottenWordsInNoDecryptedPageOrFrame) {
    ForgetTool tool;
    const std::string marker = "toolzqmarker";
    auto remembered = tool.memory({"remember", "Collects " + marker + " stamps"});
    ASSERT_EQ(remembered.first, 0) << json::dump(remembered.second);
    const std::string typed = remembered.second["memoryId"];
    // Puts a second searchable word, zqname, into the document's origin, so the name is checked as
    // well as the content. The marker itself sits in the document's text and in the memory taken
    // from it.
    auto [doc, extracted] = tool.document("Kept zqname.txt", "the " + marker + " report");
    tool.exec("INSERT INTO thread (id, title, created_at, updated_at, summary) VALUES ('t', 'T', 'x', 'x', 'summary " +
              marker + "')");
    tool.exec("INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('q', 't', 'user', 'a question', 'x')");
    // The answer copies the marker into its content, its reasoning and both JSON columns. Those
    // columns name the typed memory and the document by id, which ties the answer to the two
    // things forgotten below.
    tool.exec("INSERT INTO message (id, thread_id, parent_id, role, content, reasoning, created_at, memory_refs_json, "
              "document_sources_json) VALUES ('a', 't', 'q', 'assistant', 'It says " + marker + "', 'thought " +
              marker + "', 'x', '[{\"memoryId\":\"" + typed + "\",\"snippet\":\"" + marker +
              "\",\"matched\":true}]', '[{\"documentId\":\"" + doc + "\",\"quote\":\"" + marker +
              "\",\"passageId\":\"p\"}]')");
    ASSERT_GT(std::stoi(tool.one("SELECT CAST(count(*) AS TEXT) FROM document_passage")), 0);
    const auto paths = inference::DataPaths::under(tool.dir.path());
    ASSERT_TRUE(fs::exists(paths.source_documents / doc));

    auto key = secrets::migrating_store()->get(at_rest::key_item);
    ASSERT_TRUE(key && *key) << "the tool's store key is in the secret store";
    // Both words must be readable before the forget. Without this, a wrong key or a wrong path
    // could make the search afterwards succeed without having looked at anything.
    auto before = decrypt_store_files(paths.db, **key);
    ASSERT_EQ(before.error, "");
    ASSERT_NE(before.plain.find(marker), std::string::npos);
    ASSERT_NE(before.plain.find("zqname"), std::string::npos);

    for (const auto& [kind, id] : {std::pair<std::string, std::string>{"memory", typed}, {"source_document", doc}}) {
        auto forgot = tool.memory({"forget", kind, id});
        ASSERT_EQ(forgot.first, 0) << kind << json::dump(forgot.second);
    }
    // Two records for two commands: the memory taken from the document is deleted along with it
    // and gets no record of its own.
    EXPECT_EQ(tool.one("SELECT group_concat(verification_result) FROM deletion_record"), "purged,purged");
    EXPECT_EQ(tool.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(tool.one("SELECT status FROM memory WHERE id = '" + extracted + "'"), "deleted");
    EXPECT_FALSE(fs::exists(paths.source_documents / doc));
    auto after = decrypt_store_files(paths.db, **key);
    EXPECT_EQ(after.error, "");
    // At least one page must have been decrypted, since finding no marker in an empty result would
    // prove nothing.
    EXPECT_GT(after.pages, 0u);
    EXPECT_EQ(after.plain.find(marker), std::string::npos);
    EXPECT_EQ(after.plain.find("zqname"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::testing
