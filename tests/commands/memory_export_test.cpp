// The memory export and import commands through the real app over the
// headless transport, on its encrypted store: two folders the same day, the
// stop request, a refused destination, the Markdown vault; a chat export
// uploaded in chunks and read into a transcript, with the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.h"

namespace tolvar::testing {
namespace {

json::Value chunk(const std::string& id, int index, std::string_view bytes) {
    std::vector<int> numbers;
    for (unsigned char b : bytes) numbers.push_back(b);
    return json::Value{{"importId", id}, {"index", index}, {"bytes", numbers}};
}

json::Value reason(std::string_view kind, std::string_view key, std::string_view text) {
    return json::Value{{"kind", kind}, {key, text}};
}

class MemoryExportCommands : public RunningApp {
protected:
    // The import half, in the same app: one start serves both.
    void import_a_chat_export();
};

TEST_F(MemoryExportCommands, ExportsTwiceADayRefusesAnUnwritablePlaceAndImportsAChatExport) {
    start({{"TOLVAR_TEST_EXTRACTION_TOKENS", "16"}});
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
    import_a_chat_export();
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM audit_event WHERE action = 'export'").value(), 3);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM interrupted_operation WHERE operation_type = 'export'").value(), 0);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM extraction_run WHERE status = 'started'").value(), 0);
}

void MemoryExportCommands::import_a_chat_export() {
    namespace fs = std::filesystem;
    const fs::path staging = data() / "import-staging";
    auto staged = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(staging)) names.push_back(e.path().filename().string());
        return names;
    };
    const json::Value bad_id = reason("invalid_chat_operation", "reason", "bad import id");
    // A run refused after it took the staged copy deletes it.
    EXPECT_EQ(ok("memory_import_chunk", chunk("no-model", 0, "[]")), 2);
    struct Refusal {
        std::string command;
        json::Value args;
        json::Value error;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {"memory_import_chunk", chunk("Upper", 0, "[]"), bad_id},
             {"memory_import_run", {{"importId", "a/b"}, {"sourceName", "x"}}, bad_id},
             {"memory_import_cancel", {{"importId", "A"}}, bad_id},
             {"memory_import_status", {{"importId", "A"}}, reason("invalid_chat_operation", "reason", "no such import")},
             {"memory_import_chunk", chunk("late", 1, "x"), reason("invalid_chat_operation", "reason", "import not started")},
             {"memory_import_run", {{"importId", "no-model"}, {"sourceName", "x"}}, {{"kind", "model_unavailable"}}},
         })
        EXPECT_EQ(refused(r.command, r.args), r.error) << r.command << " " << r.args;
    EXPECT_TRUE(staged().empty());

    // A cancel during the copy removes it.
    EXPECT_EQ(ok("memory_import_chunk", chunk("stopped", 0, "[{")), 2);
    EXPECT_TRUE(ok("memory_import_cancel", {{"importId", "stopped"}}).is_null());
    EXPECT_TRUE(staged().empty());

    // Two chunks, cut inside a 4-byte character; a repeated chunk is refused.
    const std::string exported =
        R"([{"name":"Garden","chat_messages":[{"sender":"human","text":"I grow tomatoes 🍅 every summer."},)"
        R"({"sender":"assistant","text":"Nice."}]},{"title":"Empty","mapping":{}}])";
    const std::size_t cut = exported.find("🍅") + 2;
    EXPECT_EQ(ok("memory_import_chunk", chunk("garden", 0, std::string_view(exported).substr(0, cut))), cut);
    EXPECT_EQ(ok("memory_import_chunk", chunk("garden", 1, std::string_view(exported).substr(cut))), exported.size());
    EXPECT_EQ(refused("memory_import_chunk", chunk("garden", 1, "]")),
              reason("invalid_chat_operation", "reason", "chunk 1 out of order: chunk 2 is next"));
    EXPECT_EQ(read_file(staging / "garden.part"), exported);

    use_tiny_model();
    const json::Value run_args{{"importId", "garden"}, {"sourceName", "Chats imported 28 Dec 2026"}};
    const json::Value done = ok("memory_import_run", run_args);
    ASSERT_EQ(done["kind"], "ingested") << done << app->output();
    EXPECT_TRUE(staged().empty());
    EXPECT_EQ(ok("memory_import_status", {{"importId", "garden"}}),
              (json::Value{{"phase", "done"}, {"conversations", 1}, {"userTurns", 1}, {"leftOut", 0}, {"tooLarge", 0}, {"windowsDone", 1},
                           {"windowsTotal", 1}, {"documentId", done["document_id"]}}));
    const json::Value passages = ok("memory_candidates_for", {{"documentId", done["document_id"]}});
    EXPECT_TRUE(passages.is_array()) << passages;

    // The same export again is the stored transcript.
    EXPECT_EQ(ok("memory_import_chunk", chunk("garden-2", 0, exported)), exported.size());
    const json::Value again = ok("memory_import_run", {{"importId", "garden-2"}, {"sourceName", "x"}});
    EXPECT_EQ(again["kind"], "duplicate") << again;
    EXPECT_EQ(again["document_id"], done["document_id"]);
    EXPECT_EQ(ok("memory_import_status", {{"importId", "garden-2"}})["phase"], "done");
    EXPECT_EQ(refused("memory_import_status", {{"importId", "garden"}}),
              reason("invalid_chat_operation", "reason", "no such import"));
}

}  // namespace
}  // namespace tolvar::testing
