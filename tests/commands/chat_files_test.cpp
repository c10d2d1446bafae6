// Word files and saved chats through the real app over the headless
// transport, on a real encrypted store: what the person attaches and saves,
// checked on disk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "at_rest/protected_files.h"
#include "fixture.h"
#include "support/docx_maker.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using ChatFiles = RunningApp;

std::size_t entries(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// An attachment's kept text or record replaced by a sparse file of 100 GB
// is never read whole: the meter still answers at once, the kept text read
// again from the file it came from, and a record past its bound is named so.
TEST_F(ChatFiles, AnAttachmentsFilesPastTheirBoundsLeaveTheMeterAnswering) {
    start();
    TempDir picks;
    const std::string thread = ok("chat_thread_create")["id"];
    write_file(picks.path() / "notes.txt", std::string(4000, 'w'));
    auto view = ok("chat_attach", {{"threadId", thread}, {"path", (picks.path() / "notes.txt").string()}});
    ASSERT_TRUE(view.is_object()) << view;
    const std::string file = view["id"];
    const fs::path folder = data() / "attachments" / file;
    const auto usage = [&] { return ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", {file}}}); };
    const auto whole = usage()["used"].get<std::int64_t>();
    const auto sparse = [](const fs::path& at) {
        fs::remove(at);
        { std::ofstream(at, std::ios::binary); }
        fs::resize_file(at, 100ull << 30);
    };
    sparse(folder / "text.txt");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(usage()["used"].get<std::int64_t>(), whole) << "the kept text is read again from notes.txt";
    sparse(folder / "meta.json");
    const auto said = call("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", {file}}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(said.ok);
    EXPECT_EQ(said.value.value("reason", ""),
              fmt::format("attachment {} cannot be read: its record is larger than the 16 KB a record can be", file));
}

TEST_F(ChatFiles, AWordFileReachesThePromptAndAChatIsSavedWhole) {
    start();
    TempDir picks;
    const std::string thread = ok("chat_thread_create")["id"];
    const std::string letter_text = "Dear Ann,\nFish\t& chips\nat six\n";
    write_file(picks.path() / "letter.docx",
               make_docx("<w:p><w:r><w:t>Dear Ann,</w:t></w:r></w:p><w:p><w:r><w:t>Fish</w:t><w:tab/>"
                         "<w:t>&amp; chips</w:t><w:br/><w:t>at six</w:t></w:r><w:del><w:r><w:delText>at five"
                         "</w:delText></w:r></w:del></w:p>"));
    auto view = ok("chat_attach", {{"threadId", thread}, {"path", (picks.path() / "letter.docx").string()}});
    ASSERT_TRUE(view.is_object()) << view;
    EXPECT_EQ(view["preview"], "Dear Ann,\nFish\t& chips\nat six");
    EXPECT_EQ(view["mime"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    const std::string file = view["id"];
    const fs::path text_file = data() / "attachments" / file / "text.txt";
    EXPECT_EQ(read_file(text_file).substr(0, 4), "TLAR") << "sealed at rest";
    at_rest::remember_key(secrets::migrating_store()->get(at_rest::key_item).value());
    auto plain = at_rest::read_protected(text_file, at_rest::largest_protected_content);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), letter_text);
    const auto empty = ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", json::Value::array()}});
    const auto with_letter = ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", {file}}});
    EXPECT_GT(with_letter["used"].get<std::int64_t>(), empty["used"].get<std::int64_t>());

    // Records planted with the store's own tool that lead out of their
    // folder, up or through a link, to a Word file beside the store: their
    // text is empty, nothing of the file is read.
    std::string secret;
    for (int i = 0; i < 400; ++i) secret += "<w:p><w:r><w:t>secret words of the store</w:t></w:r></w:p>";
    write_file(data() / "secret.docx", make_docx(secret));
    fs::create_directories(data() / "attachments" / "00ab");
    fs::create_symlink(data() / "secret.docx", data() / "attachments" / "00ab" / "link.docx");
    json::Value planted = json::Value::array();
    for (const std::string path : {"00ab/../../secret.docx", "00ab/link.docx", "../secret.docx"})
        planted.push_back({{"id", "00ab"}, {"kind", "document"}, {"name", "x.docx"}, {"bytes", 1},
                           {"mime", "application/pdf"}, {"path", path}});
    // The append's own check refuses such records, so they are planted in
    // the stored row, as a store an older version wrote may hold them.
    auto plant = run_tool(fmt::format("chat append {} {} user {}", shell_quote(data().string()), thread, shell_quote("x")));
    ASSERT_EQ(plant.status, 0) << plant.text;
    auto stored = run_tool(fmt::format("sql {} {}", shell_quote(data().string()),
                                       shell_quote(fmt::format("UPDATE message SET attachments_json = '{}' WHERE content = 'x'",
                                                               json::dump(planted)))));
    ASSERT_EQ(stored.status, 0) << stored.text;
    auto refused_plant = run_tool(fmt::format("chat append {} {} user {} --attachments {}", shell_quote(data().string()),
                                              thread, shell_quote("y"), shell_quote(json::dump(planted))));
    EXPECT_NE(refused_plant.status, 0) << refused_plant.text;
    const auto planted_usage = ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", json::Value::array()}});
    EXPECT_LT(planted_usage["used"].get<std::int64_t>() - empty["used"].get<std::int64_t>(), 64) << "the planted file was read";

    // A bomb of about 40 KB, 40 MiB unpacked, declaring 1,000 bytes.
    write_file(picks.path() / "bomb.docx",
               make_zip({{"word/document.xml", std::string(40u << 20, ' '), 8, 0, std::nullopt, 1000}}));
    EXPECT_EQ(refused("chat_attach", {{"threadId", thread}, {"path", (picks.path() / "bomb.docx").string()}}),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "that Word file is too large to read"}}));
    EXPECT_EQ(entries(data() / "attachments"), 2u) << "the letter's folder and the planted one";

    // Saved to a picked folder given as a file address with an escaped space.
    ok("chat_thread_update", {{"id", thread}, {"title", "Trip to Oslo!"}});
    const fs::path picked = picks.path() / "My Exports";
    const std::string address = "file://" + (picks.path() / "My%20Exports").string();
    const std::string expected = (picked / fmt::format("trip-to-oslo-{}.json", thread.substr(0, 8))).string();
    EXPECT_EQ(ok("chat_thread_export", {{"id", thread}, {"format", "json"}, {"destination", address}}), expected);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(picked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string first = read_file(expected);
    EXPECT_TRUE(first.starts_with("{\n  \"format\": \"tolvar-chat-export\",\n  \"messages\": [\n")) << first;
    EXPECT_NE(first.find("\"title\": \"Trip to Oslo!\""), std::string::npos);

    // Again, with a message more: the same name, replaced whole.
    auto appended = run_tool(fmt::format("chat append {} {} user {}", shell_quote(data().string()), thread,
                                         shell_quote("Hello there")));
    ASSERT_EQ(appended.status, 0) << appended.text;
    EXPECT_EQ(ok("chat_thread_export", {{"id", thread}, {"format", "json"}, {"destination", address}}), expected);
    const std::string second = read_file(expected);
    EXPECT_NE(second.find("\"content\": \"Hello there\""), std::string::npos) << second;
    // A save that fails at its rename keeps the earlier file whole.
    auto failed = run_tool(fmt::format("chat export {} {} json {}", shell_quote(data().string()), thread,
                                       shell_quote(picked.string())),
                           {.env = "TOLVAR_FAIL_AT=durable_file::replace::rename"});
    EXPECT_EQ(failed.json["kind"], "storage_failure") << failed.text;
    EXPECT_EQ(read_file(expected), second);
    EXPECT_EQ(entries(picked), 1u) << "no temporary is left";

    // Markdown into the exports folder; refusals before anything is made.
    const std::string md = ok("chat_thread_export", {{"id", thread}, {"format", "markdown"}});
    EXPECT_EQ(md, (data() / "exports" / fmt::format("trip-to-oslo-{}.md", thread.substr(0, 8))).string());
    EXPECT_EQ(read_file(md), "# Trip to Oslo!\n\n## You\n\nx\n\n## You\n\nHello there\n");
    // A local model's reply is headed by the model's name, not its internal id.
    const std::string model = use_tiny_model();
    auto replied = run_tool(fmt::format("chat append {} {} assistant {} --model {}", shell_quote(data().string()), thread,
                                        shell_quote("Hi."), shell_quote("local/" + model)));
    ASSERT_EQ(replied.status, 0) << replied.text;
    const std::string name = ok("models_installed")[0]["name"];
    const std::string named = read_file(ok("chat_thread_export", {{"id", thread}, {"format", "markdown"}}).get<std::string>());
    EXPECT_NE(named.find("\n## Assistant (" + name + ")\n\nHi.\n"), std::string::npos) << named;
    EXPECT_EQ(named.find(model), std::string::npos) << named;
    const fs::path unmade = picks.path() / "never";
    EXPECT_EQ(refused("chat_thread_export", {{"id", "no-such"}, {"format", "json"}, {"destination", unmade.string()}})["kind"],
              "unknown_thread");
    EXPECT_FALSE(fs::exists(unmade));
    write_file(picks.path() / "plain", "x");
    EXPECT_EQ(refused("chat_thread_export", {{"id", thread}, {"format", "json"}, {"destination", (picks.path() / "plain").string()}}),
              (json::Value{{"detail", "Not a directory"}, {"kind", "storage_failure"}}));
    EXPECT_EQ(refused("chat_thread_export", {{"id", thread}, {"format", "md"}, {"destination", unmade.string()}}),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "export format md is not markdown or json"}}));
    EXPECT_EQ(refused("chat_thread_export", {{"id", "no-such"}, {"format", "md"}})["kind"], "invalid_chat_operation")
        << "the format is checked before the chat is looked up";
    EXPECT_FALSE(fs::exists(unmade));
}

}  // namespace
}  // namespace tolvar::testing
