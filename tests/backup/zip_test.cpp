// The archive container: what ZipWriter writes reads back through both
// readers, and the bounded reader refuses each bad archive with its sentence.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "backup/zip.h"
#include "support/temp_dir.h"
#include "zip_maker.h"

namespace tolvar::testing {
namespace {

using backup::zip::Bytes;
using backup::zip::read_stored;
using backup::zip::read_zip_safe;
using backup::zip::Refusal;
using backup::zip::ZipWriter;

Bytes written_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir dir;
    const auto path = dir / "a.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    ZipWriter writer(fd);
    for (const auto& [name, text] : entries) {
        auto added = writer.add_stored(name, as_bytes(text));
        EXPECT_TRUE(added.has_value()) << added.error().message;
    }
    auto done = writer.finish();
    EXPECT_TRUE(done.has_value());
    ::close(fd);
    const auto text = read_file(path);
    return Bytes(text.begin(), text.end());
}

TEST(ZipWriter, WritesFixedHeadersThatBothReadersTakeBack) {
    const std::string big(20'000, 'x');  // larger than the write buffer
    const auto archive = written_archive({{"README.md", "hello\n"}, {"documents/d1", ""}, {"big", big}});
    // The first local header: version 20, UTF-8 names, stored, time 0, date 1980-01-01.
    const Bytes head(archive.begin(), archive.begin() + 14);
    EXPECT_EQ(head, (Bytes{0x50, 0x4B, 0x03, 0x04, 20, 0, 0x00, 0x08, 0, 0, 0, 0, 0x21, 0}));
    const auto read_back = [&](const std::vector<backup::zip::Entry>& entries) {
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].first, "README.md");
        EXPECT_EQ(as_text(entries[0].second), "hello\n");
        EXPECT_TRUE(entries[1].second.empty());
        EXPECT_EQ(as_text(entries[2].second), big);
    };
    auto stored = read_stored(archive);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    read_back(*stored);
    auto safe = read_zip_safe(archive);
    ASSERT_TRUE(safe.has_value()) << safe.error().text;
    read_back(*safe);
    // Two archives of the same entries are the same bytes.
    EXPECT_EQ(archive, written_archive({{"README.md", "hello\n"}, {"documents/d1", ""}, {"big", big}}));
}

TEST(ZipWriter, RefusesNamesItCannotRecordAndTooManyEntries) {
    TempDir dir;
    const int fd = ::open((dir / "a.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ZipWriter writer(fd);
    auto nul = writer.add_stored(std::string("a\0b", 3), {});
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message, "cannot record the entry name \"a\\x00b\"");
    EXPECT_FALSE(writer.add_stored(std::string(65'536, 'n'), {}).has_value());
    for (int i = 0; i < 65'536; ++i) ASSERT_TRUE(writer.add_stored(std::to_string(i), {}).has_value());
    auto done = writer.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "the export is larger than 4 GB");
    ::close(fd);
}

TEST(ReadStored, RefusesWhatTheWriterNeverWrites) {
    const auto good = written_archive({{"a.txt", "abc"}});
    auto commented = good;
    commented[commented.size() - 2] = 1;
    commented.push_back('!');
    EXPECT_EQ(read_stored(commented).error(), "the archive has no end-of-central-directory record");
    auto changed = good;
    changed[30 + 5] ^= 1;  // the first data byte
    EXPECT_EQ(read_stored(changed).error(), "a.txt: its contents do not match its checksum");
    const auto deflated = ZipMaker().add("a.txt", "abc", {.method = 8}).bytes();
    EXPECT_EQ(read_stored(deflated).error(), "entry method 8 is not stored");
}

TEST(ReadZipSafe, EndRecordAndCounts) {
    EXPECT_EQ(read_zip_safe(Bytes(21, 0)).error().text, "the archive is too short to hold its end record");
    auto empty = ZipMaker().bytes();
    ASSERT_EQ(empty.size(), 22u);
    EXPECT_TRUE(read_zip_safe(empty).value().empty());

    auto commented = ZipMaker().comment(std::string(65'535, 'c')).add("a", "1").bytes();
    EXPECT_EQ(read_zip_safe(commented).value().size(), 1u);
    commented.push_back('x');
    EXPECT_EQ(read_zip_safe(commented).error().text, "the archive has no end-of-central-directory record");

    ZipMaker fifty;
    for (int i = 0; i < 50'000; ++i) fifty.add(std::to_string(i), "");
    EXPECT_EQ(read_zip_safe(fifty.bytes()).value().size(), 50'000u);
    fifty.add("one more", "");
    const auto many = read_zip_safe(fifty.bytes());
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().text, "the archive contains too many entries to restore");
    EXPECT_EQ(many.error().why, Refusal::Why::too_large);
}

TEST(ReadZipSafe, EachRefusalHasItsSentence) {
    struct Case {
        const char* what;
        Bytes archive;
        std::string sentence;
        Refusal::Why why = Refusal::Why::damaged;
    };
    const std::string zeros(1 << 20, '\0');
    const Case cases[] = {
        {"parent", ZipMaker().add("../x", "1").bytes(), "unsafe archive path: ../x"},
        {"drive", ZipMaker().add("C:x", "1").bytes(), "unsafe archive path: C:x"},
        {"absolute", ZipMaker().add("/etc/x", "1").bytes(), "unsafe archive path: /etc/x"},
        {"backslash", ZipMaker().add("a\\b", "1").bytes(), "unsafe archive path: a\\b"},
        {"double slash", ZipMaker().add("a//b", "1").bytes(), "unsafe archive path: a//b"},
        {"dot part", ZipMaker().add("a/./b", "1").bytes(), "unsafe archive path: a/./b"},
        {"empty name", ZipMaker().add("", "1").bytes(), "an archive entry has an empty name"},
        {"nul", ZipMaker().add(std::string("a\0b", 3), "1").bytes(), "an archive entry name contains a NUL byte"},
        {"not utf-8", ZipMaker().add("a\xff", "1").bytes(), "an entry name is not UTF-8"},
        {"duplicate", ZipMaker().add("a", "1").add("a", "2").bytes(), "duplicate archive entry: a"},
        {"duplicate folder", ZipMaker().add("d/", "").add("d/", "").bytes(), "duplicate archive entry: d/"},
        {"method", ZipMaker().add("a", "1", {.method = 12}).bytes(), "entry compression method 12 is not supported"},
        {"entry too big", ZipMaker().add("a", "", {.stated = (128u << 20) + 1}).bytes(),
         "a: entry exceeds the maximum restore size", Refusal::Why::too_large},
        {"total too big",
         ZipMaker().add("a/", "", {.stated = 128u << 20}).add("b/", "", {.stated = 128u << 20})
             .add("c/", "", {.stated = 128u << 20}).add("d/", "", {.stated = 128u << 20}).add("e", "", {.stated = 1})
             .bytes(),
         "the archive exceeds the maximum restore size", Refusal::Why::too_large},
        {"deflate bomb", ZipMaker().add("bomb", zeros, {.method = 8, .stated = 1000}).bytes(),
         "bomb: could not be decompressed safely"},
        {"inflates short", ZipMaker().add("short", "abc", {.method = 8, .stated = 10}).bytes(),
         "short: decompressed size does not match header"},
        // A small entry reads into a buffer of its own size and one byte more.
        {"inflates one past a small size", ZipMaker().add("p", "abc", {.method = 8, .stated = 2}).bytes(),
         "p: could not be decompressed safely"},
        {"inflates one short of a small size", ZipMaker().add("p", "abc", {.method = 8, .stated = 4}).bytes(),
         "p: decompressed size does not match header"},
        {"stored sizes", ZipMaker().add("s", "abc", {.stated = 4}).bytes(), "s: stored entry sizes disagree"},
        {"checksum", ZipMaker().add("c", "abc", {.crc = 1}).bytes(), "c: its contents do not match its checksum"},
        {"empty with crc", ZipMaker().add("e", "", {.crc = 5}).bytes(), "e: its contents do not match its checksum"},
        {"local past end", ZipMaker().add("l", "abc", {.local_offset = 1u << 30}).bytes(),
         "l: its place in the file is past its end"},
        {"no local header", ZipMaker().add("l", "abc", {.local_offset = 1}).bytes(),
         "l: no local header where the directory says"},
        {"bytes outside", ZipMaker().add("o", "abc", {.packed = 1u << 20, .stated = 1u << 20}).bytes(),
         "o: its bytes reach outside the archive"},
        {"counts disagree", ZipMaker().add("a", "1").counts(1, 2).bytes(), "the archive's two entry counts disagree"},
        {"directory short", ZipMaker().add("a", "1").counts(2, 2).bytes(),
         "the central directory is shorter than its entry count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_zip_safe(c.archive);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text, c.sentence);
        EXPECT_EQ(read.error().why, c.why);
    }
}

TEST(ReadZipSafe, TakesDeflatedEntriesAndLeavesFoldersOut) {
    const std::string text(5000, 'q');
    auto entries = read_zip_safe(ZipMaker().add("d/", "").add("d/a", text, {.method = 8}).add("d", "x").bytes());
    ASSERT_TRUE(entries.has_value()) << entries.error().text;
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].first, "d/a");
    EXPECT_EQ(as_text((*entries)[0].second), text);
    EXPECT_TRUE(read_zip_safe(ZipMaker().add("a/b:c", "1").bytes()).has_value()) << "a colon after the first part";
    // Folders count toward the limits: exactly 128 MiB each and 512 MiB in all pass.
    EXPECT_TRUE(read_zip_safe(ZipMaker().add("a/", "", {.stated = 128u << 20}).add("b/", "", {.stated = 128u << 20})
                                  .add("c/", "", {.stated = 128u << 20}).add("d/", "", {.stated = 128u << 20})
                                  .add("e", "").bytes())
                    .has_value());
}

// Entries many chunks long, read from a file where they lie as from memory:
// a deflated stream one byte longer than stated, or cut one byte short, is
// refused wherever in its chunks that falls; a file cut short after it was
// listed is refused, never read past its end.
TEST(ReadZipSafe, AFileIsReadInChunksAsMemoryIs) {
    std::string text;
    for (std::uint32_t i = 0; text.size() < (1u << 20) + 1; ++i) text += std::to_string(i * 2654435761u);
    const auto stated = static_cast<std::uint32_t>(text.size());
    const auto read_from_file = [](const Bytes& archive) -> std::expected<std::vector<std::string>, std::string> {
        TempDir dir;
        write_file(dir / "a.zip", as_text(archive));
        auto file = open_regular_file(dir / "a.zip");
        if (!file) return std::unexpected("not opened");
        const backup::zip::Source source(*file);
        auto listed = backup::zip::list_zip_safe(source);
        if (!listed) return std::unexpected(listed.error().text);
        std::vector<std::string> texts;
        for (const auto& entry : *listed) {
            auto bytes = backup::zip::read_entry(source, entry);
            if (!bytes) return std::unexpected(bytes.error().text);
            texts.push_back(as_text(*bytes));
        }
        return texts;
    };
    struct Case {
        const char* what;
        ZipEntryOptions options;
        std::string sentence;  // empty: read whole
    };
    const Case cases[] = {
        {"stored", {}, ""},
        {"deflated", {.method = 8}, ""},
        {"deflated, stated one short", {.method = 8, .stated = stated - 1}, "big: could not be decompressed safely"},
        {"deflated, stated one past", {.method = 8, .stated = stated + 1}, "big: decompressed size does not match header"},
        {"stored, checksum off", {.crc = 1}, "big: its contents do not match its checksum"},
    };
    for (const auto& c : cases) {
        const auto archive = ZipMaker().add("small", "s").add("big", text, c.options).bytes();
        const auto from_memory = read_zip_safe(archive);
        const auto from_file = read_from_file(archive);
        if (c.sentence.empty()) {
            ASSERT_TRUE(from_memory && from_file) << c.what;
            EXPECT_EQ(as_text(from_memory->at(1).second), text) << c.what;
            EXPECT_EQ(*from_file, (std::vector<std::string>{"s", text})) << c.what;
        } else {
            ASSERT_FALSE(from_memory) << c.what;
            EXPECT_EQ(from_memory.error().text, c.sentence) << c.what;
            ASSERT_FALSE(from_file) << c.what;
            EXPECT_EQ(from_file.error(), c.sentence) << c.what;
        }
    }

    // Cut short after its directory was read: the entry's bytes are no longer there.
    TempDir dir;
    const auto archive = ZipMaker().add("big", text).bytes();
    write_file(dir / "a.zip", as_text(archive));
    auto file = open_regular_file(dir / "a.zip");
    ASSERT_TRUE(file);
    const backup::zip::Source source(*file);
    auto listed = backup::zip::list_zip_safe(source);
    ASSERT_TRUE(listed && listed->size() == 1u);
    ASSERT_EQ(::truncate((dir / "a.zip").c_str(), 1000), 0);
    auto read = backup::zip::read_entry(source, listed->front());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "big: its bytes could not be read");
}

}  // namespace
}  // namespace tolvar::testing
