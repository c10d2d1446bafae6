// tolvar-core knowledge: a folder added, added again, searched, given an
// event from outside it and a model it does not know, over the tool's own
// encrypted store, as JSON.
#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "formats/reader.h"
#include "support/pdf_maker.h"
#include "support/reader_process.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

TEST(KnowledgeTool, AddsListsSearchesAndRefuses) {
    TempDir data, files, outside;
    write_file(files / "plan.md", "the garden plan for spring");
    write_file(files / "README", "not read");
    write_file(outside / "secret.md", "not yours");
    const auto dir = shell_quote(data.path().string());
    ASSERT_EQ(run_tool("startup " + dir).status, 0);

    auto added = run_tool("knowledge add " + dir + " " + shell_quote(files.path().string()));
    ASSERT_EQ(added.status, 0) << added.text;
    EXPECT_EQ(added.json["skipped"], 1);
    EXPECT_EQ(added.json["folder"]["fileCount"], 1);
    EXPECT_EQ(added.json["folder"]["watching"], true);
    const std::string id = added.json["folder"]["folderId"];
    auto again = run_tool("knowledge add " + dir + " " + shell_quote(files.path().string()) + " --no-watch");
    EXPECT_EQ(again.json["folder"]["folderId"], id);
    EXPECT_EQ(again.json["folder"]["watching"], false);
    EXPECT_EQ(run_tool("knowledge list " + dir).json.size(), 1u);

    auto found = run_tool("knowledge search " + dir + " 'garden plan' 3");
    ASSERT_EQ(found.status, 0) << found.text;
    EXPECT_EQ(found.json["lines"], (json::Value{"[plan.md] the garden plan for spring\n"}));

    ASSERT_EQ(run_tool("knowledge add " + dir + " " + shell_quote(files.path().string())).status, 0);
    auto event = run_tool("knowledge event " + dir + " " + id + " " + shell_quote((outside / "secret.md").string()));
    EXPECT_EQ(event.json["fileCount"], 1) << event.text;
    EXPECT_EQ(run_tool("knowledge set-model " + dir + " nomic").json["error"],
              "storage failure: that search model is not available");
    EXPECT_EQ(run_tool("knowledge set-model " + dir + " nomic-embed-text-v1.5").json["activeModelId"],
              "nomic-embed-text-v1.5");
    auto rows = run_tool("sql " + dir + " 'SELECT rel_path FROM knowledge_file'");
    EXPECT_EQ(rows.json, (json::Value{json::Value{"plan.md"}}));
}

// A PDF whose reader program cannot run (absent, not a program, or one whose
// libraries the loader cannot find) says nothing of the PDF: it waits to be
// read again, is never counted as unreadable, and is read on the first pass
// with the reader whole. The tool runs from a tree of its own, so that its
// reader is the one the case puts beside it.
TEST(KnowledgeTool, AFileWhoseReaderCannotRunWaitsAndIsReadOnceItCan) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(TOLVAR_BINARY_DIR);
    const fs::path real_reader = built / "lib" / "tolvar" / formats::reader::program_name;
    TempDir tree, files;
    fs::create_directories(tree / "tools");
    fs::create_directories(tree / "lib" / "tolvar");
    fs::copy_file(built / "tools" / "tolvar-core", tree / "tools" / "tolvar-core");
    fs::create_symlink(built / "lib" / "tolvar" / "libtolvar_formats.so", tree / "lib" / "tolvar" / "libtolvar_formats.so");
    write_file(files / "report.pdf", tiny_pdf("quarterly tulip figures"));
    const fs::path reader = tree / "lib" / "tolvar" / formats::reader::program_name;
    struct Case {
        const char* name;
        std::function<void()> put;  // the reader the case leaves beside the tool
    };
    const Case cases[] = {
        {"no reader", [] {}},
        {"not a program", [&] {
             write_file(reader, "not a program\n");
             fs::permissions(reader, fs::perms::owner_all);
         }},
        // The real reader, one library it needs renamed to one no system
        // has: the loader refuses it before it reads a byte.
        {"its libraries missing", [&] {
             const std::string bytes = reader_without_its_libraries();
             ASSERT_FALSE(bytes.empty());
             write_file(reader, bytes);
             fs::permissions(reader, fs::perms::owner_all);
         }},
    };
    const std::string add = shell_quote((tree / "tools" / "tolvar-core").string()) + " knowledge add ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(reader);
        ASSERT_NO_FATAL_FAILURE(c.put());
        TempDir data;
        const auto dir = shell_quote(data.path().string());
        const auto pass = [&] {
            std::string out;
            FILE* pipe = ::popen((add + dir + " " + shell_quote(files.path().string()) + " --no-watch 2>/dev/null").c_str(), "r");
            if (!pipe) return json::Value();
            for (char buffer[4096]; const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);) out.append(buffer, n);
            ::pclose(pipe);
            return json::parse(out).value_or(json::Value());
        };
        const auto waiting = pass();
        EXPECT_EQ(json::dump(waiting["folder"]["skippedBy"]),
                  R"({"notAFile":0,"tooLarge":0,"unreadable":0,"tooSlow":0,"readLater":1})") << json::dump(waiting);
        fs::remove(reader);
        fs::create_symlink(real_reader, reader);
        const auto read = pass();
        EXPECT_EQ(read["folder"]["fileCount"], 1) << json::dump(read);
        EXPECT_EQ(read["folder"]["skipped"], 0) << json::dump(read);
        EXPECT_EQ(run_tool("knowledge search " + dir + " 'tulip figures' 3").json["lines"],
                  (json::Value{"[report.pdf] quarterly tulip figures\n"}));
    }
}

}  // namespace
}  // namespace tolvar::testing
