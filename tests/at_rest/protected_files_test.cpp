// The sealed-file format and its readers and writers on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "at_rest/protected_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tolvar::at_rest;
using tolvar::testing::read_file;
using tolvar::testing::TempDir;
using tolvar::testing::write_file;

namespace {

const std::string files_key_hex(64, 'a');

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct KeyHeld {
    KeyHeld() { remember_key(files_key_hex); }
    ~KeyHeld() { remember_key(std::nullopt); }
};

}  // namespace

TEST(ProtectedFiles, SealedFilesRoundTripAndAreThirtyTwoBytesLonger) {
    TempDir dir;
    KeyHeld held;
    for (std::string content : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
        auto path = dir / "f";
        ASSERT_TRUE(write_protected(path, bytes_of(content)));
        std::string raw = read_file(path);
        EXPECT_EQ(raw.size(), content.size() + 32);
        EXPECT_EQ(raw.substr(0, 4), "TLAR");
        if (!content.empty()) {
            EXPECT_EQ(raw.find(content), std::string::npos);
        }
        auto back = read_protected(path, largest_protected_content);
        ASSERT_TRUE(back);
        EXPECT_EQ(text_of(*back), content);
        // A fresh nonce each time: the same content never gives the same bytes.
        ASSERT_TRUE(write_protected_synced(path, bytes_of(content)));
        EXPECT_NE(read_file(path), raw);
        EXPECT_EQ(text_of(*read_protected(path, largest_protected_content)), content);
        EXPECT_FALSE(fs::exists(dir / "f.tmp"));
    }
}

// The bound is of the content: a sealed file holds its 32 bytes of seal
// beside it, a plain one nothing; one byte past it is refused unread, by size.
TEST(ProtectedFiles, ContentIsReadUpToItsKindsBoundSealedOrPlain) {
    TempDir dir;
    const auto path = dir / "f";
    const std::string at_bound(100, 'b');
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        std::optional<KeyHeld> held;
        if (sealed) held.emplace();
        ASSERT_TRUE(write_protected(path, bytes_of(at_bound)));
        EXPECT_EQ(text_of(*read_protected(path, 100)), at_bound);
        auto past = read_protected(path, 99);
        ASSERT_FALSE(past);
        EXPECT_TRUE(past.error().too_large);
        EXPECT_EQ(past.error().size, sealed ? 132u : 100u);
    }
}

TEST(ProtectedFiles, AnyFlippedBitAfterTheMagicIsDamage) {
    TempDir dir;
    KeyHeld held;
    auto path = dir / "f";
    ASSERT_TRUE(write_protected(path, bytes_of("some document text")));
    std::string sealed = read_file(path);
    for (size_t offset : {size_t(4), size_t(15), size_t(16), size_t(20), sealed.size() - 1}) {
        std::string flipped = sealed;
        flipped[offset] ^= 0x10;
        write_file(path, flipped);
        auto r = read_protected(path, largest_protected_content);
        ASSERT_FALSE(r) << offset;
        EXPECT_EQ(r.error().message, "Damaged");
    }
}

TEST(ProtectedFiles, PlainFilesAndMissingKeys) {
    TempDir dir;
    struct Case {
        std::string content;
        bool key_held;
        std::string expect;  // content, or the error text
    };
    const std::string short_magic = "TLAR but short";
    for (const Case& c : {Case{"abc", true, "abc"}, Case{"plain text", true, "plain text"},
                          Case{short_magic, true, "error:Damaged"}, Case{short_magic, false, "error:encrypted file without a key"},
                          Case{"plain", false, "plain"}}) {
        remember_key(c.key_held ? std::optional<std::string>(files_key_hex) : std::nullopt);
        write_file(dir / "p", c.content);
        auto r = read_protected(dir / "p", largest_protected_content);
        EXPECT_EQ(r ? text_of(*r) : "error:" + r.error().message, c.expect) << c.content;
    }
    // Written without a key: plain, and still readable once a key is held.
    remember_key(std::nullopt);
    ASSERT_TRUE(write_protected(dir / "q", bytes_of("written early")));
    EXPECT_EQ(read_file(dir / "q"), "written early");
    remember_key(files_key_hex);
    EXPECT_EQ(text_of(*read_protected(dir / "q", largest_protected_content)), "written early");
    remember_key(std::nullopt);
}

TEST(ProtectedFiles, SyncedRewriteThatFailsKeepsTheOldFile) {
    TempDir dir;
    KeyHeld held;
    auto folder = dir / "docs";
    fs::create_directories(folder);
    auto path = folder / "doc";
    ASSERT_TRUE(write_protected_synced(path, bytes_of("first version")));
    // The sibling cannot be made: the rewrite fails and the old file stays.
    fs::create_directory(folder / "doc.tmp");
    write_file(folder / "doc.tmp" / "blocker", "x");
    EXPECT_FALSE(write_protected_synced(path, bytes_of("second version")));
    EXPECT_EQ(text_of(*read_protected(path, largest_protected_content)), "first version");
}

TEST(ProtectedFiles, ProtectFolderSealsEveryPlainFileOnce) {
    TempDir dir;
    auto key = *parse_key(files_key_hex);
    auto folder = dir / "source-documents";
    fs::create_directories(folder / "nested" / "deeper");
    write_file(folder / "a.txt", "alpha");
    write_file(folder / "nested" / "b.bin", std::string("\0\1\2", 3));
    write_file(folder / "nested" / "deeper" / "empty", "");
    // Plain content that happens to begin with the magic is sealed too.
    write_file(folder / "looks-sealed", "TLAR, but only by chance, and longer than thirty-two bytes");
    ASSERT_TRUE(protect_folder(folder, key));
    std::map<fs::path, std::string> first;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::string raw = read_file(e.path());
        EXPECT_EQ(raw.substr(0, 4), "TLAR") << e.path();
        first[e.path()] = raw;
    }
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(first[folder / "a.txt"].size(), 5u + 32);
    ASSERT_TRUE(protect_folder(folder, key));
    for (auto& [path, raw] : first) EXPECT_EQ(read_file(path), raw) << path;
    remember_key(files_key_hex);
    EXPECT_EQ(text_of(*read_protected(folder / "looks-sealed", largest_protected_content)),
              "TLAR, but only by chance, and longer than thirty-two bytes");
    remember_key(std::nullopt);
    // A missing folder is fine and stays missing.
    EXPECT_TRUE(protect_folder(dir / "absent", key));
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The walk that seals a folder goes through no link: one at a file's name or
// at a folder inside refuses it, named, and what it leads to outside is
// neither read nor sealed.
TEST(ProtectedFiles, ProtectFolderRefusesALinkAndSealsNothingWhereItLeads) {
    for (const bool to_folder : {false, true}) {
        TempDir dir, outside;
        auto key = *parse_key(files_key_hex);
        const auto folder = dir / "attachments";
        fs::create_directories(folder / "thread");
        write_file(outside / "note.txt", "plain, outside the data folder");
        if (to_folder)
            fs::create_directory_symlink(outside.path(), folder / "thread" / "inside");
        else
            fs::create_symlink(outside / "note.txt", folder / "thread" / "inside");
        auto r = protect_folder(folder, key);
        ASSERT_FALSE(r) << to_folder;
        EXPECT_NE(r.error().text.find("attachments/thread/inside is a link"), std::string::npos) << r.error().text;
        EXPECT_EQ(read_file(outside / "note.txt"), "plain, outside the data folder") << to_folder;
        EXPECT_TRUE(fs::is_symlink(folder / "thread" / "inside")) << to_folder;
    }
}

// The largest content any kind holds is sealed; a file past it, a sparse one
// of 100 GB among them, is no file of ours: sealing the folder passes over it
// unread and leaves it as it is, also when its plain bytes happen to begin
// with the seal's magic. One sealed already at the bound stays as it is.
TEST(ProtectedFiles, ProtectFolderSealsUpToTheLargestKindsBoundAndPassesOverPastIt) {
    TempDir dir;
    auto key = *parse_key(files_key_hex);
    auto folder = dir / "attachments";
    fs::create_directories(folder);
    const std::uint64_t limit = largest_protected_content;
    // Sparse: only the first bytes are written, the rest reads as zeros.
    auto sparse = [&](const std::string& name, const std::string& head, std::uint64_t size) {
        write_file(folder / name, head);
        fs::resize_file(folder / name, size);
    };
    struct Case {
        std::string name, head;
        std::uint64_t size;
        bool sealed_after;
    };
    const std::vector<Case> cases{
        {"at-bound", "b", limit, true},
        {"one-past", "p", limit + 1, false},
        {"magic-one-past", "TLAR", limit + 1, false},
        {"magic-a-seal-past", "TLAR", limit + protected_overhead, false},
        {"huge", "", 100ull << 30, false},
    };
    for (const auto& c : cases) sparse(c.name, c.head, c.size);
    {
        KeyHeld held;
        ASSERT_TRUE(write_protected(folder / "sealed-at-bound", Bytes(limit, 's')));
    }
    const std::string sealed_before = read_file(folder / "sealed-at-bound");
    ASSERT_TRUE(protect_folder(folder, key));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sealed_after) {
            EXPECT_EQ(fs::file_size(folder / c.name), c.size + protected_overhead);
            remember_key(files_key_hex);
            auto back = read_protected(folder / c.name, limit);
            remember_key(std::nullopt);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->size(), c.size);
            EXPECT_EQ(text_of(Bytes(back->begin(), back->begin() + 1)), c.head);
        } else {
            EXPECT_EQ(fs::file_size(folder / c.name), c.size) << "left as it was";
            std::ifstream in(folder / c.name, std::ios::binary);
            std::string head(c.head.size(), '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            EXPECT_EQ(head, c.head);
        }
    }
    EXPECT_EQ(read_file(folder / "sealed-at-bound"), sealed_before);
}

TEST(ProtectedFiles, DebugTextsOfTheErrors) {
    EXPECT_EQ(AtRestError::open_failed("bad file key").debug(), "OpenFailed(\"bad file key\")");
    EXPECT_EQ(AtRestError::store_read("say \"no\" \\ now").debug(), R"(StoreRead("say \"no\" \\ now"))");
    EXPECT_EQ(AtRestError::of(AtRestError::Kind::Damaged).debug(), "Damaged");
}
