// One hostile name through every door of the real app that takes a name:
// from a file it is shown without the characters that reorder or break what
// is around it; typed by the person it is refused.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/gguf_writer.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// A direction override that turns "exe.ptf" round, a bell, a line break and
// markup, then a line separator; a file's own name has no slash.
const std::string hostile = "evil\u202Eftp.exe\a\n<script>x</script>\u2028";
const std::string hostile_file = "evil\u202Eftp.exe\a\n<b>x<\\b>\u2028";

class HostileNames : public RunningApp {};

TEST_F(HostileNames, ShownCleanFromAFileAndRefusedWhereTyped) {
    start();
    TempDir picks;
    const std::string thread = ok("chat_thread_create")["id"];

    model_gguf("llama", hostile).write(picks / "model.gguf");
    write_file(picks / (hostile_file + ".txt"), "a note");
    fs::create_directories(picks / hostile_file);
    write_file(picks / hostile_file / "notes.md", "a note");
    write_file(picks / "api.json", json::dump(json::Value{
        {"openapi", "3.0.3"},
        {"info", {{"title", hostile}, {"version", "1"}}},
        {"servers", json::Value::array({{{"url", "https://api.example.com"}}})},
        {"paths", {{"/items", {{"get", {{"operationId", "listItems"}, {"responses", {{"200", {{"description", "ok"}}}}}}}}}}},
    }));
    struct FromFile { const char* door; std::string command; json::Value args; std::string shown; };
    const std::vector<FromFile> from_files = {
        {"an imported model", "models_import", {{"path", (picks / "model.gguf").string()}}, "evilftp.exe<script>x</script>"},
        // A control character is a file name's "_", a backslash too.
        {"an attached file", "chat_attach", {{"threadId", thread}, {"path", (picks / (hostile_file + ".txt")).string()}},
         "evilftp.exe__<b>x<_b>.txt"},
        // A description's line breaks read as spaces.
        {"a web service's description", "api_import", {{"path", (picks / "api.json").string()}}, "evilftp.exe <script>x</script>"},
        {"a folder of files to search", "knowledge_add_folder", {{"path", (picks / hostile_file).string()}, {"watch", false}},
         "evilftp.exe<b>x<\\b>"},
    };
    std::string model_id;
    for (const auto& f : from_files) {
        const auto answer = ok(f.command, f.args);
        EXPECT_EQ((answer.contains("folder") ? answer["folder"] : answer).value("name", ""), f.shown) << f.door;
        if (f.command == "models_import") model_id = answer.value("id", "");
    }
    ASSERT_FALSE(model_id.empty());
    for (const auto& m : ok("models_installed"))
        if (m["id"] == model_id) {
            EXPECT_EQ(m["name"], "evilftp.exe<script>x</script>") << "listed";
        }

    for (const std::string& name : {hostile, std::string("evil\u202Eftp")}) {
        struct Typed { const char* door; std::string command; json::Value args; };
        const std::vector<Typed> typed = {
            {"a folder", "chat_set_folder", {{"threadId", thread}, {"folder", name}}},
            {"a tag", "chat_thread_update", {{"id", thread}, {"tags", json::Value::array({name})}}},
            {"a model's own name", "models_rename", {{"id", model_id}, {"name", name}}},
            {"a tool server", "mcp_server_add", {{"server", {{"name", name}, {"url", "https://tools.example.com/mcp"}}}}},
            {"a webhook", "webhook_add",
             {{"webhook", {{"name", name}, {"url", "https://hooks.example.com/log"}, {"events", json::Value::array({"reply_finished"})}}}}},
        };
        for (const auto& t : typed) {
            SCOPED_TRACE(t.door);
            refused(t.command, t.args);
        }
    }
    EXPECT_TRUE(ok("mcp_servers_list")["servers"].empty());
    EXPECT_TRUE(ok("webhooks_list")["webhooks"].empty());
}

}  // namespace
}  // namespace tolvar::testing
