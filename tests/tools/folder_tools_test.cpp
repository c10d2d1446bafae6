// The folder tools on a real folder: confinement, listing order and limits,
// reading in parts, and the files that are refused.
#include <gtest/gtest.h>

#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/planted.h"
#include "support/temp_dir.h"
#include "tools/folder_tools.h"

namespace tolvar::tools {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

struct Folder {
    testing::TempDir outside;
    testing::TempDir dir;
    fs::path root = dir / "picked";
    std::shared_ptr<FolderGrant> grant = std::make_shared<FolderGrant>();
    FolderList list{grant};
    FolderRead read{grant};

    Folder() {
        fs::create_directories(root / "notes");
        EXPECT_TRUE(grant->set(root.string()));
    }
    std::string listed(const json::Value& args = json::Value::object()) {
        auto out = list.run({}, args);
        return out ? out->text : "error: " + out.error();
    }
    std::string got(const json::Value& args) {
        auto out = read.run({}, args);
        return out ? out->text : "error: " + out.error();
    }
};

TEST(FolderTools, PathsStayInsideThePickedFolder) {
    Folder f;
    write_file(f.root / "notes" / "a.md", "alpha");
    write_file(f.root / ".env", "KEY=1");
    write_file(f.outside / "secret.txt", "outside");
    fs::create_symlink(f.outside / "secret.txt", f.root / "leak.txt");
    fs::create_symlink(f.root / "notes" / "a.md", f.root / "inner.md");
    testing::plant_fifo(f.root / "pipe.txt");
    write_file(f.root / "latin.txt", "caf\xe9");
    write_file(f.root / "nul.txt", std::string("a\0b", 3));
    write_file(f.root / "exact.txt", std::string(max_read_bytes, 'x'));
    write_file(f.root / "over.txt", std::string(max_read_bytes + 1, 'x'));
    write_file(f.root / "report.docx", "PK");

    struct Case { std::string path; std::string result; };
    const std::string outside = "error: the path must be inside the picked folder";
    std::vector<Case> cases{
        {"notes/a.md", "alpha"},
        {"./notes/a.md", "alpha"},
        {"inner.md", "alpha"},
        {"..", outside},
        {"notes/../notes/a.md", outside},
        {"/etc/passwd", outside},
        {"leak.txt", outside},
        {".env", "error: hidden files and folders are not available"},
        {"notes/.hidden.md", "error: hidden files and folders are not available"},
        {"missing.txt", "error: no such file or folder"},
        {"notes", "error: that is a folder, not a file; use folder_list"},
        {"pipe.txt", "error: that is a folder, not a file; use folder_list"},
        {"report.docx", "error: only text files can be read"},
        {"latin.txt", "error: the file is not UTF-8 text"},
        {"nul.txt", "error: only text files can be read"},
        {"over.txt", "error: the file is larger than 1 MB, too large to read"},
        {"", "error: a file path is needed"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.got(json::Value{{"path", c.path}}), c.result) << c.path;
    auto exact = f.read.run({}, json::Value{{"path", "exact.txt"}});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->summary, "read exact.txt (1048576 characters)");
    EXPECT_EQ(f.listed(json::Value{{"path", "notes/a.md"}}), "error: that is a file, not a folder; use folder_read");
    EXPECT_EQ(f.listed(json::Value{{"path", "../"}}), outside);

    f.grant->set(std::nullopt);
    EXPECT_EQ(f.listed(), "error: no folder is picked; ask the person to pick one for this chat");
    EXPECT_EQ(f.got(json::Value{{"path", "a.md"}}), "error: no folder is picked; ask the person to pick one for this chat");
    EXPECT_EQ(f.list.describe(json::Value::object()), "List the files in the picked folder");
    EXPECT_EQ(f.read.describe(json::Value{{"path", "a.md"}}), "Read the picked folder/a.md");
}

// A name swapped between a small file and what may not be read (a file past
// the bound, a FIFO, a link out of the folder) is judged by what the read
// opened: each answer is the small file or the swapped thing named, never the
// small file's check applied to the other.
TEST(FolderTools, AFileSwappedAtItsNameIsJudgedByWhatWasOpened) {
    Folder f;
    write_file(f.outside / "secret.txt", "outside");
    struct Case {
        std::string spare;
        void (*plant)(const Folder&, const fs::path&);
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"big.txt", [](const Folder&, const fs::path& at) { write_file(at, std::string(max_read_bytes + 1, 'x')); },
         "error: the file is larger than 1 MB, too large to read"},
        {"fifo.txt", [](const Folder&, const fs::path& at) { testing::plant_fifo(at); },
         "error: that is a folder, not a file; use folder_list"},
        {"out.txt", [](const Folder& folder, const fs::path& at) { fs::create_symlink(folder.outside / "secret.txt", at); },
         "error: the file cannot be read"},
    };
    for (const auto& c : cases) {
        const fs::path name = f.root / "swap.txt";
        const fs::path spare = f.root / c.spare;
        fs::remove(name);
        write_file(name, "alpha");
        c.plant(f, spare);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
        });
        std::set<std::string> seen;
        for (int i = 0; i < 3000; ++i) seen.insert(f.got(json::Value{{"path", "swap.txt"}}));
        stop = true;
        swapper.join();
        // The swap's other answers: the name missing or outside at the confine, before any open.
        for (const auto& answer : seen)
            EXPECT_TRUE(answer == "alpha" || answer == c.refusal || answer == "error: no such file or folder" ||
                        answer == "error: the path must be inside the picked folder")
                << c.spare << ": " << answer.substr(0, 80);
        fs::remove(name);
        fs::remove(spare);
    }
}

TEST(FolderTools, ListsFoldersFirstByLowerCaseNameAndCapsAt200) {
    Folder f;
    for (std::string name : {"b", "A", "a.txt", "README"}) write_file(f.root / name, "12345");
    fs::create_directory(f.root / "Z");
    write_file(f.root / ".hidden", "");
    write_file(f.outside / "o.txt", "");
    fs::create_symlink(f.outside / "o.txt", f.root / "out.txt");
    EXPECT_EQ(f.listed(), "notes/\nZ/\nA (5 bytes, not a text file)\na.txt (5 bytes)\nb (5 bytes, not a text file)\n"
                          "README (5 bytes, not a text file)");
    EXPECT_EQ(f.list.run({}, json::Value::object())->summary, "6 items listed");
    EXPECT_EQ(f.listed(json::Value{{"path", "notes"}}), "The folder is empty.");
    EXPECT_EQ(f.list.describe(json::Value{{"path", "notes"}}), "List the files in picked/notes");

    for (int i = 0; i < 250; ++i) write_file(f.root / "notes" / fmt::format("n{:03}.md", i), "");
    auto many = f.list.run({}, json::Value{{"path", "notes"}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->summary, "250 items listed");
    EXPECT_TRUE(many->text.starts_with("n000.md (0 bytes)\n"));
    EXPECT_TRUE(many->text.ends_with("n199.md (0 bytes)\n[50 more not shown]"));
    fs::remove_all(f.root / "notes");
    fs::create_directory(f.root / "one");
    write_file(f.root / "one" / "x.md", "");
    EXPECT_EQ(f.list.run({}, json::Value{{"path", "one"}})->summary, "1 item listed");
}

TEST(FolderTools, ReadsInPartsCountingCharacters) {
    Folder f;
    std::string text;
    for (int i = 0; i < 15000; ++i) text += (i % 2 ? "\u00e9" : "a");
    write_file(f.root / "long.md", text);
    struct Case { json::Value offset; std::size_t chars; std::string note; };
    std::vector<Case> cases{
        {nullptr, 6000, "\n[Characters 0 to 6000 of 15000. Read on with offset 6000.]"},
        {12000, 3000, ""},
        {15000, 0, ""},
    };
    for (const auto& c : cases) {
        json::Value args{{"path", "long.md"}};
        if (!c.offset.is_null()) args["offset"] = c.offset;
        auto out = f.read.run({}, args);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->text.ends_with(c.note));
        EXPECT_EQ(utf8::char_count(out->text.substr(0, out->text.size() - c.note.size())), c.chars);
        EXPECT_EQ(out->summary, "read long.md (15000 characters)");
    }
    // Offset 11 starts on a character, not a byte: the twelfth is "é".
    EXPECT_TRUE(f.got(json::Value{{"path", "long.md"}, {"offset", 11}}).starts_with("\u00e9a"));
    EXPECT_EQ(f.got(json::Value{{"path", "long.md"}, {"offset", 15001}}), "error: offset is past the end of the file");
    for (json::Value bad : {json::Value(-1), json::Value(1.5), json::Value("3")})
        EXPECT_EQ(f.got(json::Value{{"path", "long.md"}, {"offset", bad}}), "error: offset must be a whole number, 0 or more");
    EXPECT_EQ(f.got(json::Value{{"path", "long.md"}, {"offset", nullptr}}).substr(0, 3), "a\u00e9");
}

}  // namespace
}  // namespace tolvar::tools
