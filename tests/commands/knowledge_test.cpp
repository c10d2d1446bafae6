// The knowledge folder commands on the real app: adding a mixed
// folder, re-adding it, the watch flag, forgetting, the search model, the
// watcher applying file events, and a local turn's prompt carrying the
// folder lines while a large folder is added beside the reply.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "support/docx_maker.h"
#include "support/pdf_maker.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts and a limit of zero still gets one check. The limit is only looked
// at between checks; a check that itself runs a command can outlast it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A failed query and a NULL result both end as -1, a value count(*) cannot give, so an expected 0
// is not met by a query that did not run.
std::int64_t count(db::Connection& conn, const std::string& sql) {
    return conn.query_value<std::int64_t>(sql).value_or(std::nullopt).value_or(-1);
}

class KnowledgeCommands : public RunningApp {
protected:
    // Asks the app for the list anew at each call, so polling with it sees what the watcher
    // changed since the last look.
    json::Value folder_of(const std::string& id) {
        for (const auto& f : ok("knowledge_folders"))
            if (f["folderId"] == id) return f;
        return {};
    }
    TempDir files;
};

// The steps build on one another: the 500 files of the first add, the one the watcher brings and
// the folder forgotten later are what the store is counted for after the stop.
TEST_F(KnowledgeCommands, FoldersAreAddedWatchedAndForgotten) {
    // A quiet period of 100 ms lets the watcher act well inside the 2 s that each attempt below
    // waits.
    start({{"TOLVAR_TEST_FOLDER_QUIET_MS", "100"}});
    // The odd letter case of these extensions is deliberate: such files must be indexed, as the
    // counts after the stop confirm.
    write_file(files / "Notes.TXT", "notes about apples");
    write_file(files / "a.Markdown", "# Garden\n\nthe garden plan");
    write_file(files / "report.PDF", tiny_pdf("the quarterly report"));
    // This document carries a 12 MiB media entry and is still expected among the indexed files,
    // while big.pdf with as much padding is counted as too large.
    write_file(files / "x.docx", make_zip({{"[Content_Types].xml", "<Types/>"},
                                           {"word/document.xml", document_xml("<w:p><w:r><w:t>word words</w:t></w:r></w:p>")},
                                           {"word/media/pad.bin", std::string(12 << 20, 'z'), 0}}));
    write_file(files / "a.doc", "old");
    write_file(files / "README", "read me");
    write_file(files / "big.pdf", "%PDF-1.4\n" + std::string(12 << 20, ' '));
    fs::create_directories(files / "z");
    // The folder name z sorts after the other files, so the cap falls on these notes alone: the
    // four readable files above take four places, 000.md to 495.md take 496, and the last 104 are
    // left out.
    for (int i = 0; i < 600; ++i) write_file(files / "z" / fmt::format("{:03}.md", i), fmt::format("note {}", i));

    // Skipped: a.doc and README by name, big.pdf by size, and the 104
    // candidates in path order past the 500 indexed.
    auto added = ok("knowledge_add_folder", {{"path", files.path().string()}, {"watch", false}});
    ASSERT_TRUE(added.is_object()) << added;
    // 607 files were written and 500 are indexed: 2 + 1 + 104 = 107 are skipped.
    EXPECT_EQ(added["skipped"], 107);
    EXPECT_EQ(added["folder"]["skipped"], 107);
    // The breakdown does not add up to 107: files passed over by name and those past the cap
    // appear only in the total.
    EXPECT_EQ(added["folder"]["skippedBy"], (json::Value{{"notAFile", 0}, {"tooLarge", 1}, {"unreadable", 0}, {"tooSlow", 0}, {"readLater", 0}}));
    EXPECT_EQ(added["folder"]["fileCount"], 500);
    EXPECT_EQ(added["folder"]["watching"], false);
    const std::string id = added["folder"]["folderId"];
    // The trailing slash must not make a second folder: the same id comes back, and the watch flag
    // of the later add replaces the earlier one.
    auto again = ok("knowledge_add_folder", {{"path", files.path().string() + "/"}, {"watch", true}});
    EXPECT_EQ(again["folder"]["folderId"], id);
    EXPECT_EQ(again["folder"]["watching"], true);
    EXPECT_EQ(again["skipped"], 107);
    // The list says what the add said.
    EXPECT_EQ(folder_of(id)["skipped"], 107);
    EXPECT_EQ(folder_of(id)["skippedBy"], again["folder"]["skippedBy"]);

    auto not_folder = refused("knowledge_add_folder", {{"path", (files / "README").string()}, {"watch", true}});
    EXPECT_EQ(not_folder["detail"], "That folder can't be added. Choose a folder that is on this device.");
    // allowWatch overrules the wish to watch, and the answer carries the resulting state, not the
    // requested one.
    EXPECT_EQ(ok("knowledge_set_watch", {{"folderId", id}, {"watching", true}, {"allowWatch", false}})["watching"], false);
    EXPECT_EQ(ok("knowledge_set_watch", {{"folderId", id}, {"watching", true}, {"allowWatch", true}})["watching"], true);

    // The watcher applies a new file after its quiet period; a path out of
    // the folder given to the command changes nothing.
    // The watch is registered by the watcher's own refresh, after the
    // command answered: a file written before it lands is written again.
    bool seen = false;
    // Each attempt writes different text to the same path, so a late watch sees a real change, yet
    // the count can rise only once. 501 also shows that the cap of 500 on an add does not stop a
    // single file event.
    for (int attempt = 0; attempt < 15 && !seen; ++attempt) {
        write_file(files / "fresh.md", fmt::format("a fresh thought {}", attempt));
        seen = eventually([&] { return folder_of(id)["fileCount"] == 501; }, 2s);
    }
    ASSERT_TRUE(seen) << app->output();
    TempDir outside;
    write_file(outside / "secret.md", "not yours");
    // Read as plain text this path starts with the folder's own; only resolving the ".." step
    // shows that it leads to the neighbouring temp folder. The command answers null instead of a
    // refusal, so the count is what proves that nothing was taken in.
    EXPECT_TRUE(ok("knowledge_apply_file_event",
                   {{"folderId", id}, {"path", (files / ".." / outside.path().filename() / "secret.md").string()},
                    {"deleted", false}})
                    .is_null());
    EXPECT_EQ(folder_of(id)["fileCount"], 501);

    auto status = ok("knowledge_embedding_status");
    EXPECT_EQ(status, (json::Value{{"activeModelId", "fast"}, {"fastReady", false}, {"fastIncluded", false},
                                   {"largerInstalled", false}, {"rerankerInstalled", false}}));
    EXPECT_EQ(ok("knowledge_larger_model_id"), "nomic-embed-text-v1.5");
    EXPECT_EQ(ok("knowledge_reranker_model_id"), "bge-reranker-v2-m3");
    EXPECT_EQ(refused("knowledge_set_embedding", {{"modelId", "Nomic-embed-text-v1.5"}})["detail"],
              "that search model is not available");
    EXPECT_GE(ok("knowledge_run_idle").get<int>(), 501);

    // A folder renamed away is gone in the next list.
    TempDir second;
    // The watched folder is a child of the temp folder, so it can be renamed while the temp folder
    // itself stays in place for its cleanup.
    fs::create_directories(second / "kept");
    auto other = ok("knowledge_add_folder", {{"path", (second / "kept").string()}, {"watch", true}});
    const std::string other_id = other["folder"]["folderId"];
    // The folder added last is expected first in the list.
    EXPECT_EQ(ok("knowledge_folders")[0]["folderId"], other_id);
    fs::rename(second / "kept", second / "renamed");
    // Asked once and without polling: the very next list has to notice the missing folder.
    EXPECT_EQ(folder_of(other_id)["gone"], true);
    // Marking the first folder gone keeps its row and its files, although it is still on disk; the
    // counts after the stop rely on that. Forgetting, used next on the other folder, removes the
    // row.
    EXPECT_EQ(ok("knowledge_mark_gone", {{"folderId", id}})["gone"], true);
    EXPECT_TRUE(ok("knowledge_forget_folder", {{"folderId", other_id}}).is_null());
    EXPECT_EQ(refused("knowledge_forget_folder", {{"folderId", other_id}})["detail"], "that folder is not in the list");

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM knowledge_folder"), 1);
    // The 500 files of the add plus fresh.md.
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM knowledge_file WHERE sha256 <> 'unreadable'"), 501);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM knowledge_file WHERE rel_path IN ('x.docx', 'report.PDF', 'Notes.TXT')"), 3);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM knowledge_file WHERE rel_path IN ('big.pdf', 'a.doc', 'README')"), 0);
    // With no search model ready, passages are still stored under the model id fast, with a vector
    // of 1024 zero bytes.
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM knowledge_passage WHERE model_id <> 'fast' OR vector <> zeroblob(1024)"), 0);
    // The test's own connection has to be closed before the app opens the store again.
    conn.reset();

    // After an erase the watcher starts again over the new, empty store.
    start({{"TOLVAR_TEST_FOLDER_QUIET_MS", "100"}});
    // The blanks around the confirmation word are accepted.
    EXPECT_TRUE(ok("data_wipe", {{"confirm", " ERASE "}, {"removeModels", false}}).is_null());
    // The same process and socket carry on after the erase, so this waits for a second start-up
    // report instead of launching again; the commands below need the new store to be open.
    ASSERT_EQ(app->wait_until_started(*client)["schema"]["kind"], "ok") << app->output();
    EXPECT_EQ(ok("knowledge_folders"), json::Value::array());
    TempDir after;
    auto fresh = ok("knowledge_add_folder", {{"path", after.path().string()}, {"watch", true}});
    const std::string fresh_id = fresh["folder"]["folderId"];
    seen = false;
    for (int attempt = 0; attempt < 15 && !seen; ++attempt) {
        write_file(after / "later.md", fmt::format("written after the erase {}", attempt));
        seen = eventually([&] { return folder_of(fresh_id)["fileCount"] == 1; }, 2s);
    }
    EXPECT_TRUE(seen) << app->output();
}

TEST_F(KnowledgeCommands, ALocalTurnCarriesTheFolderLinesAndStreamsBesideAnAdd) {
    TempDir notes, gate;
    // The 500-file add below is held halfway through its walk until the
    // reply has streamed to its end.
    start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
           {"TOLVAR_TEST_ENGINE_NOTES", notes.path().string()},
           {"TOLVAR_GATE_AT", "knowledge::index_folder::halfway"},
           {"TOLVAR_GATE_DIR", gate.path().string()},
           {"TOLVAR_GATE_TIMEOUT_MS", "180000"}});
    const std::string model = use_tiny_model();
    auto settings = ok("models_settings_get", {{"id", model}});
    // The settings are read first and sent back whole with one field changed, so the others keep
    // their values.
    settings["threads"] = 1;
    ok("models_settings_set", {{"id", model}, {"settings", settings}});
    write_file(files / "plan.md", "The lighthouse keeper waters the zebra garden on Tuesdays.");
    // This one-file add must answer although nothing has opened the gate yet: held there, it would
    // outlast the 60 s that a call waits.
    ASSERT_TRUE(ok("knowledge_add_folder", {{"path", files.path().string()}, {"watch", false}}).is_object());
    TempDir many;
    // Exactly 500 files, the most one add indexes, so none is skipped and the final count can be
    // exact.
    for (int i = 0; i < 500; ++i) write_file(many / fmt::format("{:03}.md", i), std::string(4000, 'a' + i % 26));

    // Sent without waiting, since ok() would block until the answer and the add has to stay open
    // during the chat turn. The id is kept to collect the answer later.
    const auto adding = client->send("knowledge_add_folder", {{"path", many.path().string()}, {"watch", false}});
    // The app leaves a file named after its process id when it reaches the gate. Only from then on
    // is the add known to be halfway, so the chat must not start earlier.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::exists(gate / fmt::format("entered-{}", app->pid()), ec);
    }, 120s)) << app->output();

    auto thread = ok("chat_thread_create");
    const std::uint32_t reply = 1;
    ASSERT_TRUE(ok("chat_send", {{"threadId", thread["id"]},
                                 {"text", "When is the zebra garden watered?"},
                                 {"attachmentIds", json::Value::array()},
                                 {"params", {{"maxTokens", 24}}},
                                 {"onEvent", channel(reply)}})
                    .is_object());
    ASSERT_TRUE(client->wait_for_end(reply, 120s)) << app->output();
    std::size_t tokens = 0;
    for (const auto& f : client->frames(reply))
        if (f.contains("message") && f["message"].value("type", "") == "token") ++tokens;
    EXPECT_GT(tokens, 0u);
    // A wait of 0 ms only looks for an answer that has already arrived. This check must come
    // before the go file is written, or the add could finish first.
    EXPECT_FALSE(client->wait(adding, 0ms)) << "the add was still held halfway";
    write_file(gate / "go", "");
    auto added = client->wait(adding, 120s);
    ASSERT_TRUE(added && added->ok) << (added ? added->value : json::Value("no answer"));
    EXPECT_EQ(added->value["folder"]["fileCount"], 500);

    const std::string body = read_file(notes.path() / "chat-request.json");
    // The line pairs the file's path within its folder with its text, and it comes from the small
    // folder whose add had finished before the turn.
    EXPECT_NE(body.find("[plan.md] The lighthouse keeper waters the zebra garden on Tuesdays."), std::string::npos)
        << body;
}

}  // namespace
}  // namespace tolvar::testing
