// A chat saved as JSON and as Markdown, compared byte for byte with golden
// files (ids replaced by names), and the file an export is written to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chat/export_file.h"
#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "failure_injection.h"
#include "fixture.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace chat;

// Read from the source tree through a compile-time path, not from a copy beside the test binary.
std::string golden(const std::string& name) {
    return read_file(fs::path(TOLVAR_SOURCE_DIR) / "tests/chat_store/golden" / name);
}

// Each search starts again at the front of the text, so a replacement must not contain the id it
// stands for, and no id may be empty: either would loop forever. Pairs are applied in list order.
std::string named(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [id, name] : names)
        for (auto at = text.find(id); at != std::string::npos; at = text.find(id)) text.replace(at, id.size(), name);
    return text;
}

TEST(ChatExport, AFixtureThreadMatchesItsGoldenJsonAndMarkdown) {
    ChatStore s;
    auto t = s.thread("  Trip plans ");
    auto system = s.add(t, Role::system, "Be brief.");
    auto first = s.add(t, Role::user, "Where to?\x01");
    // Every later message is chained from edited->id, each naming the one before it as its parent,
    // so `first` is left without a reply and the thread holds two branches.
    auto edited = s.run([&](db::Connection& c) { return MessageStore(c).edit_as_new_branch(t, first.id, "Where in May?  \n"); });
    NewMessage cloud = NewMessage::empty();
    cloud.model_ref = "cloud:s1/gpt-x";
    auto a1 = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::string_view(edited->id), cloud); });
    auto q2 = s.add(t, Role::user, "And then?", a1->id);
    NewMessage bare = NewMessage::empty();
    // Unlike "cloud:s1/gpt-x", this reference has no part after a slash, and no label is set for
    // a2 below, so the export has to head the reply with what little it has.
    bare.model_ref = "cloud:s2";
    auto a2 = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::string_view(q2.id), bare); });
    auto tool = s.add(t, Role::tool, "{\"ok\":true}\t", a2->id);
    NewMessage local = NewMessage::empty();
    local.model_ref = "local/qwen";
    auto a3 = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::string_view(tool.id), local); });
    auto spaces = s.add(t, Role::user, "   ", a3->id);
    auto a4 = s.add(t, Role::assistant, "Quote \"this\" \\ that\r\n\b\f", spaces.id);
    s.run([&](db::Connection& c) -> Result<> {
        MessageStore m(c);
        TRY(m.set_content(a1->id, "Lisbon."));
        TRY(m.set_model_label(a1->id, "Office"));
        // The three finish calls differ in which figures they carry: a1 lacks only the last, a2
        // has just the 12.0, and a3 has none beyond "length". Absent values and a whole-number
        // double are thereby part of the golden comparison.
        TRY(m.finish(a1->id, FinishStats{"stop", 12, 3, 0.7, 150, std::nullopt}));
        TRY(m.set_content(a2->id, "Porto.\n\n"));
        TRY(m.finish(a2->id, FinishStats{"stop", std::nullopt, std::nullopt, 12.0, std::nullopt, std::nullopt}));
        TRY(m.set_content(a3->id, "  Bye  "));
        TRY(m.finish(a3->id, FinishStats{"length"}));
        TRY(ThreadStore(c).set_params(t, assistants::GenerationParams{.temperature = 0.7f}));
        // Without a WHERE this pins every message, so it has to follow the last add. The row's own
        // n goes after the decimal point: n = 3 gives 10:20:30.3Z.
        TRY(c.execute("UPDATE message SET created_at = '2025-03-01T10:20:30.' || n || 'Z'"));
        TRY(c.execute("UPDATE thread SET created_at = '2025-03-01T10:00:00.000Z', updated_at = '2025-03-01T11:00:00.000Z'"));
        return {};
    });
    ASSERT_TRUE(s.run([&](db::Connection& c) { return TagStore(c).set_tags(t, {"travel", "Ideas"}); }));
    // Ids are generated anew on each run, so the golden JSON holds these names in their place.
    const std::vector<std::pair<std::string, std::string>> names = {
        {t, "THREAD"}, {system.id, "SYSTEM"}, {first.id, "Q1"}, {edited->id, "Q1-EDITED"}, {a1->id, "A1"}, {q2.id, "Q2"},
        {a2->id, "A2"}, {tool.id, "TOOL"}, {a3->id, "A3"}, {spaces.id, "SPACES"}, {a4.id, "A4"}};
    auto exported = s.run([&](db::Connection& c) { return ThreadStore(c).export_json(t); });
    ASSERT_TRUE(exported);
    EXPECT_EQ(named(*exported, names), golden("export.json"));
    auto markdown = s.run([&](db::Connection& c) { return ThreadStore(c).export_markdown(t); });
    ASSERT_TRUE(markdown);
    // Compared without named(), so this also demands that no generated id appears in the Markdown.
    EXPECT_EQ(*markdown, golden("export.md"));
    // With the installed models' names, a local reply is headed by its name.
    auto named_md = s.run([&](db::Connection& c) {
        // The lookup receives the reference without its "local/" prefix: a3's "local/qwen" arrives
        // as "qwen" and becomes the heading's name.
        return ThreadStore(c).export_markdown(t, [](std::string_view id) -> std::optional<std::string> {
            if (id == "qwen") return "Qwen 3 Small";
            return std::nullopt;
        });
    });
    ASSERT_TRUE(named_md);
    EXPECT_NE(named_md->find("\n## Assistant (Qwen 3 Small)\n"), std::string::npos) << *named_md;
    EXPECT_EQ(named_md->find("local/qwen"), std::string::npos) << *named_md;
}

TEST(ChatExport, EmptyThreadsBlankTitlesBadTextAndUnknownThreads) {
    ChatStore s;
    auto t = s.thread(" ");
    s.run([&](db::Connection& c) -> Result<> {
        // A blank title an earlier version stored, with a tab in it.
        TRY(c.execute("UPDATE thread SET title = ' ' || char(9) || ' ', created_at = '2025-03-01T10:00:00.000Z', "
                      "updated_at = '2025-03-01T10:00:00.000Z'"));
        return {};
    });
    auto exported = s.run([&](db::Connection& c) { return ThreadStore(c).export_json(t); });
    ASSERT_TRUE(exported);
    EXPECT_EQ(named(*exported, {{t, "THREAD"}}), golden("export_empty.json"));
    // The thread has no messages yet, so the title line is the whole document. value_or turns a
    // failed export into a plain mismatch.
    EXPECT_EQ(s.run([&](db::Connection& c) { return ThreadStore(c).export_markdown(t); }).value_or(""), "# Untitled chat\n");

    // Text a sync or a tool wrote that is not UTF-8 comes out replaced.
    auto bad = s.add(t, Role::user, "x");
    s.run([&](db::Connection& c) -> Result<> {
        // The bytes are 'f', FF, 'o'. FF never occurs in valid UTF-8, and the CAST stores it as
        // text unchanged.
        TRY(c.execute("UPDATE message SET content = CAST(X'66FF6F' AS TEXT) WHERE id = '" + bad.id + "'"));
        return {};
    });
    exported = s.run([&](db::Connection& c) { return ThreadStore(c).export_json(t); });
    ASSERT_TRUE(exported);
    // EF BF BD is U+FFFD, one replacement for the one bad byte. The \xBD escape ends at 'o'
    // because that is not a hex digit; a letter from a to f there would be swallowed into it.
    EXPECT_NE(exported->find("\"content\": \"f\xEF\xBF\xBDo\""), std::string::npos) << *exported;

    auto unknown = s.db->with_conn_mut([&](db::Connection& c) { return ThreadStore(c).export_json("nope"); });
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().as<errors::UnknownThread>());
    EXPECT_FALSE(s.db->with_conn_mut([&](db::Connection& c) { return ThreadStore(c).export_markdown("nope"); }));
}

TEST(ChatExport, FileNamesFolderPicksAndTheWrite) {
    // ASCII letters are lowered and each run of other characters becomes one hyphen, but letters
    // and digits beyond ASCII stay as they are, so É keeps its case. Nothing usable gives "chat".
    // The cut to 40 comes after hyphens are trimmed from the ends: 39 a's and " b" make 41
    // characters, and the cut leaves the hyphen last.
    const std::vector<std::pair<std::string, std::string>> slugs = {
        {"Trip to Oslo!", "trip-to-oslo"},
        {"  Hello,   World!!  ", "hello-world"},
        {"\u00C9lan vital", "\u00C9lan-vital"},
        {"!!! ...", "chat"},
        {"", "chat"},
        {"x\u00B2 \u0661\u0662 \u65E5\u672C \u0301", "x\u00B2-\u0661\u0662-\u65E5\u672C"},
        {std::string(60, 'a'), std::string(40, 'a')},
        {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},
    };
    for (const auto& [title, slug] : slugs) EXPECT_EQ(export_slug(title), slug) << title;
    // The id contributes its first eight characters, or all of a shorter one such as "abc". The
    // flag picks .json over .md.
    EXPECT_EQ(export_file_name("Trip to Oslo!", "3f2a9c1e-77aa-4b1c-9d2e-0123456789ab", true), "trip-to-oslo-3f2a9c1e.json");
    EXPECT_EQ(export_file_name("", "3f2a9c1e-77aa", false), "chat-3f2a9c1e.md");
    // The slug already ends in a hyphen from the cut, and the joining hyphen makes it two.
    EXPECT_EQ(export_file_name(std::string(39, 'a') + " b", "abc", false), std::string(39, 'a') + "--abc.md");

    const std::vector<std::pair<std::string, std::string>> picks = {
        {"  /home/ann/My Files \n", "/home/ann/My Files"},
        {"file:///home/ann/My%20Files", "/home/ann/My Files"},
        {"file:///tmp/%C3%A9t%c3%a9/100%/%zz%4", "/tmp/\u00E9t\u00E9/100%/%zz%4"},
        {"file:///tmp/%FF", "/tmp/\uFFFD"},
        {"   ", ""},
        {"FILE:///x", "FILE:///x"},
    };
    for (const auto& [picked, folder] : picks) EXPECT_EQ(folder_from_picker(picked), folder) << picked;
}

TEST(ChatExport, TheWriteReplacesWholeAndAFailureKeepsTheEarlierFile) {
    TempDir dir;
    // Neither level exists yet, so the write has to create both.
    const fs::path folder = dir.path() / "new" / "exports";
    auto path = write_export(folder, "a.json", "first");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(read_file(*path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries. A file created with the usual
    // 0666 under a umask of 022 would show 0644 here.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The intermediate folder is checked too, since a private leaf says nothing about the mode of
    // the parent made on the way.
    for (const auto& made : {dir.path() / "new", folder}) {
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    ASSERT_TRUE(write_export(folder, "a.json", "second, longer"));
    EXPECT_EQ(read_file(*path), "second, longer");

    ::setenv("TOLVAR_FAIL_AT", "durable_file::replace::rename", 1);
    // The variable is set for this one call and cleared before the first assertion, because a
    // failing ASSERT returns at once and would leave the failure armed for later tests in the
    // process.
    auto failed = write_export(folder, "a.json", "third");
    ::unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().as<errors::StorageFailure>());
    EXPECT_EQ(read_file(*path), "second, longer");
    // The single entry is a.json; a temporary left behind by the failed rename would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary is left";

    // Through a file: refused with the system's words, nothing made.
    write_file(dir.path() / "plain", "x");
    auto through = write_export(dir.path() / "plain" / "sub", "a.json", "x");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message(), "storage failure: Not a directory");
    // Here the folder itself is an existing regular file. A bare mkdir on it would report "File
    // exists", yet the caller must get the same words as in the nested case.
    auto onto = write_export(dir.path() / "plain", "a.json", "x");
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().message(), "storage failure: Not a directory");
}

}  // namespace
}  // namespace tolvar::testing
