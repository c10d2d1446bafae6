// Import staging on a real data folder: ids, chunk order, the 2 GB limit on
// a sparse file, the sweep, and the transcript's windows and span shifts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory/import_staging.h"
#include "support/temp_dir.h"

namespace tolvar::memory::import_staging {
namespace {

namespace fs = std::filesystem;

// Turns the outcome into one string, so a failed EXPECT_EQ prints the error's message instead of a
// bare false.
std::string refusal(const Result<std::uint64_t>& r) { return r ? "ok" : r.error().message(); }

TEST(ImportStaging, IdsAreCheckedBeforeAnyFileIsTouched) {
    testing::TempDir dir;
    const auto paths = inference::DataPaths::under(dir.path());
    // Both ends of the allowed length, 1 and 64, and an id with digits and hyphens. Chunk 0 begins
    // a new import and removes the file of the one before, which is why one file is left at the
    // end.
    for (std::string id : {std::string("a"), std::string(64, 'z'), std::string("2024-06-01-x1")})
        EXPECT_EQ(refusal(append_chunk(paths, id, 0, "x")), "ok") << id;
    // Each id breaks one rule: length 0, length 65, an upper-case letter, an underscore, a dot,
    // and a path that would climb out of the staging folder.
    for (std::string id : {std::string(), std::string(65, 'a'), std::string("A1"), std::string("a_b"), std::string("a.b"),
                           std::string("../x")}) {
        auto r = append_chunk(paths, id, 0, "x");
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().kind(), "invalid_chat_operation");
        EXPECT_NE(r.error().message().find("bad import id"), std::string::npos);
        EXPECT_FALSE(StagingFile::claim(paths, id));
    }
    // Only the last good import stays staged; the bad ids wrote nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(staging_folder(paths)), fs::directory_iterator()), 1);
}

TEST(ImportStaging, ChunksGoInOnlyInOrderAndPrivately) {
    testing::TempDir dir;
    const auto paths = inference::DataPaths::under(dir.path());
    auto early = append_chunk(paths, "a", 1, "late");
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().message().find("import not started"), std::string::npos);

    EXPECT_EQ(append_chunk(paths, "a", 0, "one,").value(), 4u);
    // The value returned is the size so far, not the size of the chunk: 4 + 4 = 8.
    EXPECT_EQ(append_chunk(paths, "a", 1, "two,").value(), 8u);
    EXPECT_FALSE(append_chunk(paths, "a", 1, "two,")) << "a retried chunk is refused";
    EXPECT_FALSE(append_chunk(paths, "a", 3, "four")) << "a skipped chunk is refused";
    // The two refusals left the import as it was: index 2 is still next, and 8 + 5 = 13 bytes.
    EXPECT_EQ(append_chunk(paths, "a", 2, "three").value(), 13u);
    const auto file = staging_folder(paths) / "a.part";
    EXPECT_EQ(testing::read_file(file), "one,two,three");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(staging_folder(paths).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A new import removes the other's file; a discarded import is not started.
    ASSERT_TRUE(append_chunk(paths, "b", 0, "b"));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(discard(paths, "b"));
    EXPECT_NE(refusal(append_chunk(paths, "b", 1, "b")).find("import not started"), std::string::npos);
    {
        ASSERT_TRUE(append_chunk(paths, "c", 0, "c"));
        // The claim owns the staged file from here on. The inner block ends its life, so the check
        // after the block sees what its destructor did.
        auto claimed = StagingFile::claim(paths, "c");
        ASSERT_TRUE(claimed);
        auto opened = claimed->open();
        ASSERT_TRUE(opened);
        auto read = read_opened_file(*opened);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "c");
    }
    EXPECT_FALSE(fs::exists(staging_folder(paths) / "c.part")) << "the run's claim deletes the copy when dropped";
}

TEST(ImportStaging, TwoGigabytesIsTheLimitAndThePassingCopyIsDeleted) {
    testing::TempDir dir;
    const auto paths = inference::DataPaths::under(dir.path());
    const auto file = staging_folder(paths) / "big.part";
    // 10 more bytes land exactly on the limit and 11 pass it by one. The second round reuses the
    // id, so its chunk 0 has to start over a file that is already full.
    for (std::size_t chunk : {10u, 11u}) {
        // An empty first chunk is allowed and creates the file that truncate then extends.
        ASSERT_TRUE(append_chunk(paths, "big", 0, ""));
        // The file grows behind append_chunk's back, so the next result shows that the limit
        // counts the bytes on disk: (max_bytes - 10) + 10 = max_bytes.
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(max_bytes - 10)), 0);  // sparse: no real 2 GB written
        auto r = append_chunk(paths, "big", 1, std::string(chunk, 'x'));
        if (chunk == 10) {
            EXPECT_EQ(r.value(), max_bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), "document_read_failed");
            EXPECT_NE(r.error().message().find("export larger than 2 GB"), std::string::npos);
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST(ImportStaging, SweepDeletesEverythingStagedAndCounts) {
    testing::TempDir dir;
    const auto paths = inference::DataPaths::under(dir.path());
    EXPECT_EQ(sweep(paths).value(), 0u) << "no folder yet";
    ASSERT_TRUE(append_chunk(paths, "stale", 0, "a chat export in the clear"));
    // Written directly, not through append_chunk, so the sweep must go by what lies in the folder.
    testing::write_file(staging_folder(paths) / "other.part", "x");
    EXPECT_EQ(sweep(paths).value(), 2u);
    // The folder itself stays; only its contents go.
    EXPECT_TRUE(fs::is_empty(staging_folder(paths)));
}

TEST(ImportStaging, WindowsCutOnCharactersAndAfterBlankLines) {
    using W = std::vector<std::pair<std::size_t, std::size_t>>;
    // Windows are byte ranges, start included and end excluded. Empty text has none, not one empty
    // window.
    EXPECT_EQ(windows("", 6000), W{});
    EXPECT_EQ(windows("0123456789", 6000), (W{{0, 10}}));
    // The limit would allow a cut at 6, but the blank line ends at 5, so the window closes there.
    EXPECT_EQ(windows("abc\n\ndef", 6), (W{{0, 5}, {5, 8}}));
    EXPECT_EQ(windows("\n\nabcdefgh", 6), (W{{0, 6}, {6, 10}})) << "a blank line at the window's start is no cut";
    // The euro sign fills bytes 2 to 4, so a cut at 4 would split it and moves back to 2. The next
    // window holds the sign and "c", exactly 4 bytes.
    EXPECT_EQ(windows("ab\xe2\x82\xac" "cd", 4), (W{{0, 2}, {2, 6}, {6, 7}})) << "back to the first byte of the euro sign";
    // One character is longer than the limit. The window grows to hold it whole, since going back
    // would leave an empty window and no progress.
    EXPECT_EQ(windows("\xf0\x9f\x98\x80z", 1), (W{{0, 4}, {4, 5}}));
    // A 4-byte character across byte 6000 stays whole in the next window.
    const std::string long_text = std::string(5998, 'a') + "\xf0\x9f\x98\x80" + std::string(10, 'b');
    EXPECT_EQ(windows(long_text, 6000), (W{{0, 5998}, {5998, 6012}}));
}

TEST(ImportStaging, ShiftIntoMovesGoodSpansAndCountsBadOnes) {
    inference::ExtractionOutput result{{{"kept", "1:2"}}, 7};
    // Two spans are good, "12:40" and "+3:+4". The other six lack a side, are negative, are not
    // numbers, or, with twenty digits, do not fit in 64 bits.
    inference::ExtractionOutput window{{{"tea", "12:40"}, {"a", "12"}, {"b", ":40"}, {"c", "12:"}, {"d", "-1:3"},
                                        {"e", "a:b"}, {"f", "+3:+4"}, {"g", "99999999999999999999:1"}},
                                       2};
    shift_into(result, 6000, std::move(window));
    // 6000 is added to both ends, 12:40 becoming 6012:6040. The plus signs are read but not
    // written back, and the candidate already in the result is not shifted again.
    EXPECT_EQ(result.candidates, (std::vector<inference::ExtractedCandidate>{{"kept", "1:2"}, {"tea", "6012:6040"}, {"f", "6003:6004"}}));
    // 7 already in the result, 2 the window brought along, and 6 bad spans.
    EXPECT_EQ(result.discarded_count, 7u + 2u + 6u);

    // 4294967290 + 10 + 1 would pass the 32-bit maximum, so the count stops at that maximum
    // instead of wrapping to a small number.
    inference::ExtractionOutput full{{}, 4294967290u};
    shift_into(full, 0, inference::ExtractionOutput{{{"x", "bad"}}, 10});
    EXPECT_EQ(full.discarded_count, 4294967295u);
}

}  // namespace
}  // namespace tolvar::memory::import_staging
