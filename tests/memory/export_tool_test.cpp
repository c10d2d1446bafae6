// The memory export from outside: tolvar-core memory export on an encrypted
// store, killed at its steps, and tolvar-core startup settling what it left.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "json.h"
#include "memory/records.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

// Runs the real tool on a data folder of its own. dir must stay the first member, since d and dest
// are built from it in declaration order.
struct ExportTool {
    TempDir dir;
    std::string d = dir.path().string();
    std::string dest = (dir / "out").string();

    // The subcommand goes before the data folder and the other arguments after it, so {"export",
    // dest} becomes: memory export <d> <dest>. args needs at least one element. The first value
    // returned is the exit code, or -1 when the process did not exit normally, as when a signal
    // ended it.
    std::pair<int, json::Value> memory(const std::vector<std::string>& args, const std::string& env = "") {
        std::string line = "memory " + shell_quote(args[0]) + " " + shell_quote(d);
        for (std::size_t i = 1; i < args.size(); ++i) line += " " + shell_quote(args[i]);
        auto r = run_tool(line, {.env = env});
        return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.json};
    }
    std::string one(const std::string& statement) {
        auto rows = run_tool("sql " + shell_quote(d) + " " + shell_quote(statement)).json;
        return rows.is_array() && !rows.empty() ? json::dump(rows[0][0]) : "<none>";
    }
    std::vector<std::string> folders() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code overload a destination that does not exist yet gives an empty list
        // instead of an exception. The order of the names is not defined.
        for (const auto& e : std::filesystem::directory_iterator(dest, ec)) names.push_back(e.path().filename().string());
        return names;
    }
};

// A finished export sets the baseline, then one export is killed on each side of the rename and
// the next startup has to settle it.
TEST(MemoryExportTool, ExportsAnEncryptedStoreAndTheNextStartSettlesAKilledOne) {
    ExportTool tool;
    ASSERT_EQ(tool.memory({"remember", "Grows tomatoes on the balcony"}).first, 0);
    // A plain SQLite file begins with these 16 bytes. The length is passed explicitly so that the
    // closing zero byte is part of the comparison.
    EXPECT_NE(read_file(tool.dir / "tolvar.sqlite3").substr(0, 16), std::string("SQLite format 3\0", 16)) << "the store is encrypted";

    auto [status, outcome] = tool.memory({"export", tool.dest});
    ASSERT_EQ(status, 0) << json::dump(outcome);
    const std::string folder = outcome["destination"];
    EXPECT_EQ(std::filesystem::path(folder).filename().string().substr(0, 14), "tolvar-export-");
    EXPECT_EQ(outcome["memories"], 1);
    // The size is exact, so any edit that changes the length of the README text has to change this
    // number too.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(folder) / "README.md"), 2323u);
    EXPECT_NE(read_file(std::filesystem::path(folder) / "tolvar-export.json").find("Grows tomatoes on the balcony"),
              std::string::npos);

    // Pairs a kill point with the kind the next startup must report for it.
    struct Case {
        const char* point;
        const char* report;
    };
    // The rename is the dividing line: a kill before it leaves work to throw away, a kill after it
    // leaves a finished folder that only has to be recorded.
    for (const Case c : {Case{"memory::export::before_rename", "discarded"}, Case{"memory::export::after_rename", "reconciled"}}) {
        SCOPED_TRACE(c.point);
        const auto before = tool.folders().size();
        // The kill point ends the process with exit code 70. Death by a signal would show up here
        // as -1.
        EXPECT_EQ(tool.memory({"export", tool.dest}, std::string("TOLVAR_KILL_AT=") + c.point).first, 70);
        auto started = run_tool("startup " + shell_quote(tool.d));
        EXPECT_NE(started.text.find(std::string("\"kind\":\"") + c.report + "\""), std::string::npos) << started.text;
        EXPECT_EQ(tool.one("SELECT count(*) FROM interrupted_operation"), "0");
        // The first case starts with one folder and still has one after startup; the second goes
        // from one to two, since the renamed folder is kept.
        EXPECT_EQ(tool.folders().size(), before + (std::string(c.report) == "reconciled" ? 1 : 0));
        // A second startup must find nothing to settle, so neither word may appear again.
        auto again = run_tool("startup " + shell_quote(tool.d));
        EXPECT_EQ(again.text.find("reconciled"), std::string::npos);
        EXPECT_EQ(again.text.find("discarded"), std::string::npos);
    }
    // One event comes from the undisturbed export and one from the reconciled export; the
    // discarded one leaves none.
    EXPECT_EQ(tool.one("SELECT count(*) FROM audit_event WHERE action = 'export'"), "2");
}

// The same settling for the Markdown form, where the kill comes after a write and the unfinished
// folder is already on disk.
TEST(MemoryExportTool, WritesAVaultAndTheNextStartRemovesOneKilledMidway) {
    ExportTool tool;
    ASSERT_EQ(tool.memory({"remember", "Grows tomatoes on the balcony"}).first, 0);
    auto [status, outcome] = tool.memory({"export", tool.dest, "--markdown"});
    ASSERT_EQ(status, 0) << json::dump(outcome);
    const std::filesystem::path vault = std::string(outcome["destination"]);
    EXPECT_EQ(vault.filename().string().substr(0, 16), "tolvar-markdown-");
    EXPECT_EQ(outcome["memories"], 1);
    // The note's file name is the memory's own text, and the memory's answer setting is written
    // inside it.
    EXPECT_NE(read_file(vault / "Grows tomatoes on the balcony.md").find("use_in_answers: true\n"), std::string::npos);

    EXPECT_EQ(tool.memory({"export", tool.dest, "--markdown"}, "TOLVAR_KILL_AT=memory::markdown_export::after_write").first,
              70);
    EXPECT_EQ(tool.folders().size(), 2u) << "the vault and the killed one's temporary folder";
    auto started = run_tool("startup " + shell_quote(tool.d));
    EXPECT_NE(started.text.find("\"kind\":\"discarded\""), std::string::npos) << started.text;
    // Comparing the names and not just the count shows that the finished vault is the folder that
    // survived.
    EXPECT_EQ(tool.folders(), std::vector<std::string>{vault.filename().string()});
    EXPECT_EQ(tool.one("SELECT count(*) FROM interrupted_operation"), "0");
}

// Imports a small chat file with a scripted candidate, follows it into the store, then offers a
// file the importer has to refuse.
TEST(MemoryImportTool, ImportsAChatExportThroughTheStagingAndLeavesTheFileBe) {
    ExportTool tool;
    const auto file = tool.dir / "conversations.json";
    write_file(file, R"([{"title":"Bees","mapping":{"a":{"message":{"author":{"role":"user"},"create_time":1,)"
                     R"("content":{"parts":["I keep bees in the garden"]}}}}}])");
    const auto script = tool.dir / "script.json";
    write_file(script, R"({"candidates":[{"proposed_content":"Keeps bees","source_span":"9:20"}]})");
    auto [status, out] = tool.memory({"import", file.string(), "--scripted", script.string(), "--source", "Chats imported 1 Jan 2027"});
    ASSERT_EQ(status, 0) << json::dump(out);
    EXPECT_EQ(out["outcome"]["kind"], "ingested") << json::dump(out);
    // Only the sum is checked, so the test holds whether the one candidate is written normally or
    // quarantined.
    EXPECT_EQ(out["outcome"]["candidates_written"].get<int>() + out["outcome"]["quarantined_written"].get<int>(), 1)
        << json::dump(out);
    EXPECT_EQ(out["status"]["phase"], "done");
    EXPECT_EQ(out["status"]["conversations"], 1);
    EXPECT_EQ(out["status"]["documentId"], out["outcome"]["document_id"]);
    // The --source text is stored unchanged as the document's origin. The inner quotes come from
    // the JSON form that one() returns.
    EXPECT_EQ(tool.one("SELECT origin FROM source_document"), "\"Chats imported 1 Jan 2027\"");
    EXPECT_EQ(tool.one("SELECT source_span FROM candidate"), "\"9:20\"");
    EXPECT_TRUE(std::filesystem::exists(file)) << "the person's own file is only copied";
    // The copy made for the import is gone once it is done, while the staging folder itself
    // remains.
    EXPECT_TRUE(std::filesystem::is_empty(tool.dir / "import-staging"));

    // This is valid JSON but has neither chat export's shape, so the refusal is about the format
    // and not about parsing.
    write_file(file, R"({"conversations":[]})");
    auto [refused, error] = tool.memory({"import", file.string(), "--scripted", script.string()});
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(error, (json::Value{{"kind", "document_read_failed"}, {"detail", "not a ChatGPT or Claude export"}}));
}

// The staging folder is the data folder's own: a link at it, wherever it
// leads, takes no copy of the person's chats through the tool either.
TEST(MemoryImportTool, ALinkAtTheStagingFolderTakesNoCopy) {
    ExportTool tool;
    TempDir elsewhere;
    const auto file = tool.dir / "conversations.json";
    write_file(file, R"([{"title":"Bees","mapping":{"a":{"message":{"author":{"role":"user"},"create_time":1,)"
                     R"("content":{"parts":["I keep bees in the garden"]}}}}}])");
    const auto script = tool.dir / "script.json";
    write_file(script, R"({"candidates":[{"proposed_content":"Keeps bees","source_span":"9:20"}]})");
    // The link is in place before the tool runs, so the import finds the staging name already
    // taken by a link to another folder.
    std::filesystem::create_directory_symlink(elsewhere.path(), tool.dir / "import-staging");
    auto [status, out] = tool.memory({"import", file.string(), "--scripted", script.string()});
    EXPECT_EQ(status, 1) << json::dump(out);
    EXPECT_EQ(out["kind"], "storage_failure") << json::dump(out);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    // The import fails without replacing or removing the link, and the checks around this one show
    // that nothing was written through it or into the store.
    EXPECT_TRUE(std::filesystem::is_symlink(tool.dir / "import-staging"));
    EXPECT_EQ(tool.one("SELECT count(*) FROM source_document"), "0");
}

}  // namespace
}  // namespace tolvar::testing
