// The developer tool's models command and its help, run as its own process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "json.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

// Drives the `models` verbs of the tool through run_tool and checks the exit status, the parsed
// JSON and what is left in the data directory. Calls share nothing but what is on disk, so a test
// makes its own TempDirs, passes the data path in the arguments, and imports before it labels,
// lists or removes, because those steps need the id that import returns. The store tests also
// write rows straight into the database and break a record by hand to reach states the verbs alone
// do not give. The help test calls run_tool directly, as its verbs go beyond `models`.
ToolRun tool(const std::string& args, const std::string& env = "") { return run_tool("models " + args, {.env = env}); }

TEST(ModelsTool, FindsTheProjectorRow) {
    auto run = tool("find qwen3.5-2b.mmproj");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.json["name"], "Qwen3.5 2B picture part");
    EXPECT_EQ(run.json["filename"], "mmproj-F16.gguf");
    // The object is compared whole, so a capability key added or dropped in the tool's answer
    // fails here too.
    EXPECT_EQ(run.json["capabilities"], (json::Value{{"vision", false}, {"tools", false}, {"reasoning", false}, {"thinking_switch", false}}));
    EXPECT_NE(tool("find QWEN3.5-2B").status, 0);
}

TEST(ModelsTool, ImportsListsLabelsAndRemoves) {
    TempDir data, picks;
    model_gguf("llama", "Tool Model").write(picks / "tool.gguf");
    const std::string dir = data.path().string();
    auto imported = tool("import " + dir + " " + (picks / "tool.gguf").string());
    ASSERT_EQ(imported.status, 0);
    const std::string id = imported.json["id"];
    EXPECT_TRUE(id.starts_with("local-"));
    // The arguments form one command line, so the quotes keep the two words together as a single
    // TEXT.
    EXPECT_EQ(tool("label " + dir + " " + id + " 'My model'").json["name"], "My model");
    EXPECT_EQ(tool("list " + dir).json.size(), 1u);
    EXPECT_EQ(tool("gguf " + (picks / "tool.gguf").string()).json["gguf"]["architecture"], "llama");
    EXPECT_EQ(tool("remove " + dir + " " + id).status, 0);
    EXPECT_EQ(tool("list " + dir).json.size(), 0u);
    // This looks at the directory after all the steps above, so a store left behind by import,
    // label or list would fail here as well.
    EXPECT_FALSE(std::filesystem::exists(data / "tolvar.sqlite3")) << "a removal made a store";
    EXPECT_EQ(tool("hub-repo " + hub_fixture_path("repo-gated.json")).json["error"], "needs an account");
}

// A model removed takes what the store keeps of its answers, its memory and
// passage vectors and its refusals, as memory search's own removal does;
// another model's stay.
TEST(ModelsTool, RemovingAModelTakesItsVectorsAndRefusalsFromTheStore) {
    TempDir data, picks;
    model_gguf("llama", "Embed Model").write(picks / "embed.gguf");
    const std::string dir = data.path().string();
    const std::string id = tool("import " + dir + " " + (picks / "embed.gguf").string()).json["id"];
    ASSERT_FALSE(id.empty());
    // Two memories, so that one can carry the model's id and the other a different one. They must
    // be in place before the statements below, which copy their rows out of the memory table.
    for (const std::string text : {"Lives near the sea", "Keeps bees on the roof"})
        ASSERT_EQ(run_tool("memory remember " + dir + " " + shell_quote(text)).status, 0);
    // Builds an SQL expression that gives the table's lowest rowid the model's id and any other
    // row 'other'. With rowids 1 and 2, row 1 belongs to the model and row 2 does not.
    const auto which = [&](const std::string& table) {
        return "CASE WHEN rowid = (SELECT min(rowid) FROM " + table + ") THEN '" + id + "' ELSE 'other' END";
    };
    // The order matters: the document comes before its passages, and the passages before the
    // vectors and refusals selected from them. The plain literals are wrapped in std::string
    // because a braced list in a range-for needs elements of one type.
    for (const std::string& statement :
         {"INSERT INTO memory_vector SELECT current_version_id, id, " + which("memory") + ", x'00', 'x' FROM memory",
          "INSERT INTO embedding_refusal (version_id, model_id, sha256) SELECT current_version_id, " + which("memory") +
              ", 'x' FROM memory",
          std::string("INSERT INTO source_document VALUES ('d', 'h', 'o', 'personal', 's', 'ingested', 'x')"),
          std::string("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                      "('p1', 'd', 0, 'a', 'x'), ('p2', 'd', 1, 'b', 'x')"),
          "INSERT INTO document_passage_vector SELECT n, " + which("document_passage") + ", x'00', 'x' FROM document_passage",
          "INSERT INTO embedding_refusal (passage_n, model_id, sha256) SELECT n, '" + id + "', 'x' FROM document_passage"})
        tool_sql(data, statement);
    // Each table's rows by model: vectors of memories, of passages, refusals.
    const auto by_model = [&] {
        // One string per table, with the model ids of its rows joined by spaces. group_concat over
        // no rows is NULL, which is not a string, so dump() turns it into text instead of the
        // conversion failing. The refusals are sorted first, which puts an id beginning "local-"
        // before "other".
        std::vector<std::string> out;
        for (const auto& value : tool_values(data, {"SELECT group_concat(model_id, ' ') FROM memory_vector",
                                                    "SELECT group_concat(model_id, ' ') FROM document_passage_vector",
                                                    "SELECT group_concat(model_id, ' ') FROM (SELECT model_id FROM "
                                                    "embedding_refusal ORDER BY model_id)"}))
            out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        return out;
    };
    // Shows the rows are there before the removal, or their absence afterwards would prove
    // nothing. The refusals hold the id three times: once from the first memory and twice from the
    // two passages, which both get the model's id.
    ASSERT_EQ(by_model(), (std::vector<std::string>{id + " other", id + " other", fmt::format("{0} {0} {0} other", id)}));

    auto removed = tool("remove " + dir + " " + id);
    ASSERT_EQ(removed.status, 0) << removed.text;
    EXPECT_EQ(removed.json, (json::Value{{"removed", id}}));
    // Five of the eight rows carried the id and are gone; the one row of the other model stays in
    // each table.
    EXPECT_EQ(by_model(), (std::vector<std::string>{"other", "other", "other"}));
}

// The tool's list leaves out what the registry cannot use; `unusable` names
// each with its reason, and `remove` takes it away.
TEST(ModelsTool, NamesTheModelsItCannotUseAndRemovesThem) {
    TempDir data, picks;
    model_gguf("llama", "Tool Model").write(picks / "tool.gguf");
    const std::string dir = data.path().string();
    const std::string id = tool("import " + dir + " " + (picks / "tool.gguf").string()).json["id"];
    const auto active = data / "models" / "active";
    EXPECT_EQ(tool("unusable " + dir).json, json::Value::array());
    // Overwrites the record with JSON cut off after its first comma, `{"id":"local-…",`, so the id
    // can still be seen in the text but the record does not parse.
    write_file(active / (id + ".json"), R"({"id":")" + id + R"(",)");
    EXPECT_EQ(tool("list " + dir).json.size(), 0u);
    auto unusable = tool("unusable " + dir);
    ASSERT_EQ(unusable.status, 0);
    ASSERT_EQ(unusable.json.size(), 1u) << unusable.json.dump();
    EXPECT_EQ(unusable.json[0]["id"], id);
    EXPECT_EQ(unusable.json[0]["reason"], "damaged_record");
    EXPECT_EQ(unusable.json[0]["detail"], "its record is damaged");
    EXPECT_EQ(tool("remove " + dir + " " + id).status, 0);
    EXPECT_EQ(tool("unusable " + dir).json, json::Value::array());
    // The model file goes as well, though the record beside it could not be read.
    EXPECT_FALSE(std::filesystem::exists(active / (id + ".gguf")));
}

TEST(ModelsTool, ATestCatalogueIsCheckedLikeTheShippedOne) {
    TempDir dir;
    write_file(dir / "bad.json", R"({"schema":2,"models":[]})");
    auto bad = tool("catalogue", "TOLVAR_TEST_CATALOGUE=" + (dir / "bad.json").string());
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.json, json::Value::array()) << "a failing test catalogue gives no rows";
    // One complete row under schema 1. It leaves out thinking_switch, a key the projector row
    // above does report, and is accepted all the same. The single result also shows that a test
    // catalogue takes the place of the shipped rows and is not added to them.
    write_file(dir / "one.json", R"({"schema":1,"models":[{"id":"only","name":"Only","family":"F","quant":"Q4_K_M","repo":"o/r",
        "filename":"a.gguf","size_bytes":10,"provider":"M","licence":"MIT","licence_url":"https://x.example","ctx_train":1,
        "capabilities":{"vision":false,"tools":false,"reasoning":false},
        "shape":{"layers":1,"embd":1,"heads":1,"kv_heads":1,"key_dim":1,"value_dim":1,"vocab":1},"note":"n"}]})");
    auto one = tool("catalogue", "TOLVAR_TEST_CATALOGUE=" + (dir / "one.json").string());
    ASSERT_EQ(one.json.size(), 1u);
    EXPECT_EQ(one.json[0]["id"], "only");
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives two
// entries; a blank line in the middle is kept as an empty string, and empty text gives no entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ToolHelp, ListsEveryVerbWithItsArguments) {
    auto help = run_tool("--help");
    // The status is the raw wait status, not the exit code, so WIFEXITED has to hold before
    // WEXITSTATUS means anything. Comparing with 0 directly works elsewhere because a normal exit
    // with code 0 has the raw value 0.
    ASSERT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0) << help.status;
    // One verb of each command the tool has, as the help writes it.
    for (const char* line : {"  app-lock enable DIR PASSWORD", "  chat path DIR THREAD", "  context DIR THREAD [--leaf ID]",
                             "  crash-summary DIR START", "  downloads list DIR", "  engine load DIR MODEL [--say TEXT]",
                             "  fit (--gguf FILE | --row JSON) [--ctx N]", "  flags", "  hardware [--fixture DIR",
                             "  help [VERB]", "  hub search DIR WORDS…", "  inference verify PATH SHA256",
                             "  ipc-call FOLDER COMMAND [ARGS_JSON]", "  log DIR [TEXT]", "  memory remember DIR TEXT",
                             "  models import DIR FILE…", "  network summary DIR", "  privacy mask [NAME…]",
                             "  recommend fast|balanced|best", "  settings view DIR", "  sql DIR STATEMENT",
                             "  startup DIR [ENGINE]", "  store open DIR"}) {
        auto lines = lines_of(help.text);
        // Matching by prefix lets an entry stop early, as the hardware one does inside its
        // bracket. The two leading spaces are part of the match.
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(line); }))
            << line << " is missing from:\n" << help.text;
    }
    auto models = run_tool("help models");
    ASSERT_TRUE(WIFEXITED(models.status) && WEXITSTATUS(models.status) == 0);
    // Compared whole and in order, so a verb added, renamed or moved under `models` has to be
    // changed here too.
    EXPECT_EQ(lines_of(models.text),
              (std::vector<std::string>{"tolvar-core models catalogue", "tolvar-core models find ID",
                                        "tolvar-core models gguf FILE", "tolvar-core models hub-repo ANSWER.json",
                                        "tolvar-core models list DIR", "tolvar-core models unusable DIR", "tolvar-core models import DIR FILE…",
                                        "tolvar-core models label DIR ID [TEXT]", "tolvar-core models remove DIR ID"}));
    auto unknown = run_tool("help no-such-verb");
    // A nonzero exit code cannot be compared with the raw status, so it is decoded first.
    EXPECT_TRUE(WIFEXITED(unknown.status) && WEXITSTATUS(unknown.status) == 2);
    EXPECT_EQ(unknown.text, "");
}

}  // namespace
}  // namespace tolvar::testing
