/*
 * Proves model files by their SHA-256 digest and checks when an earlier proof may stand in for
 * reading the file again. A successful verification leaves its digest in a cache within the
 * process and in a stamp file beside the model; the stamp serves later runs, the cache serves when
 * no stamp can be written. With the last argument of verify_model_file true these proofs may be
 * used, with false the file is hashed regardless. Which way was taken shows in the counter behind
 * files_hashed, so tests compare it with a value read beforehand. Since the cache outlives a
 * single test, the fixture clears its own entries at the end.
 */
#include "inference/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "companion_rig.h"
#include "inference/subprocess.h"
#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
namespace ie = inference::engine;
using namespace std::chrono_literals;

// Bytes that differ from block to block, so a skipped or repeated block shows.
void write_pattern(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(65536, '\0');
    // The xorshift steps below turn zero into zero for good, so the state must start at something
    // else or each byte would be the same.
    std::uint32_t state = 2463534242u;
    // The state carries on from block to block, so each block gets new bytes. The last write is
    // cut to what remains: 65537 bytes go out as 65536 and then 1. For size 0 the loop is skipped,
    // and opening the stream has already made the empty file.
    for (std::uint64_t done = 0; done < size;) {
        for (auto& c : block) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state);
        }
        const auto n = std::min<std::uint64_t>(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// An independent reference: the system's sha256sum prints the digest as 64 hex digits before the
// file name. If the program cannot be run, the empty result makes the caller's comparison fail as
// well.
std::string sha256sum(const fs::path& path) {
    auto run = inference::subprocess::output_with_timeout({"sha256sum", {path.string()}, std::nullopt}, 60000ms);
    EXPECT_TRUE(run && run->status == 0);
    return run ? run->stdout_text.substr(0, 64) : "";
}

TEST(HashFile, EqualsSha256sumAcrossBlockBoundaries) {
    TempDir dir;
    // Nothing at all, a single byte, one below, at and above 65536, and 100 MiB, which is 1600
    // such blocks. Mistakes with the last partial block or an empty final read show at these
    // sizes.
    for (std::uint64_t size : {0ULL, 1ULL, 65535ULL, 65536ULL, 65537ULL, 100ULL << 20}) {
        const fs::path file = dir / ("f" + std::to_string(size));
        write_pattern(file, size);
        auto hashed = ie::hash_file_identified(file);
        ASSERT_TRUE(hashed) << size << ": " << hashed.error().text;
        EXPECT_EQ(hashed->sha256, sha256sum(file)) << size;
        EXPECT_EQ(hashed->identity.size, size);
        EXPECT_EQ(ie::hash_file(file).value(), hashed->sha256);
    }
}

TEST(HashFile, RefusesWhatIsNotAProvableFile) {
    TempDir dir;
    // A folder can be opened for reading on Linux, so the refusal has to come from a check of the
    // file type.
    EXPECT_EQ(ie::hash_file(dir.path()).error().text, "the model path is not a regular file");
    const fs::path fifo = dir / "fifo";
    plant_fifo(fifo);
    // Opening a FIFO for reading normally waits until somebody writes to it. The limit of 5
    // seconds turns such a hang into a failed test.
    EXPECT_TRUE(testing::finishes_within(5, [&] {
        auto hashed = ie::hash_file(fifo);
        return !hashed && hashed.error().text == "the model path is not a regular file";
    }));
    EXPECT_EQ(ie::hash_file(dir / "missing").error().os_code, ENOENT);
    // Verification folds the different hashing errors into the single answer Unreadable, for a
    // folder as for a FIFO, and with earlier proofs allowed or not.
    EXPECT_EQ(ie::verify_model_file(dir.path(), "m", std::string(64, 'a'), true).error(), ie::VerifyFailure(ie::Unreadable{}));
    EXPECT_TRUE(testing::finishes_within(5, [&] {
        auto verified = ie::verify_model_file(fifo, "m", std::string(64, 'a'), false);
        return !verified && verified.error() == ie::VerifyFailure(ie::Unreadable{});
    }));
    EXPECT_FALSE(fs::exists(ie::stamp_path(fifo)));
}

// Holds the hash after its first block, grows the file, lets it go on.
TEST(HashFile, AFileThatGrowsWhileHashedIsRefused) {
    TempDir dir;
    const fs::path file = dir / "model.gguf";
    write_pattern(file, 1 << 20);
    // The lambda bounds the life of the grower: it is there while the file is hashed and is
    // destroyed before the checks below run.
    auto hashed = [&] {
        MeddleAtGate grower(dir / "gate", "verification::hash::first_block",
                            [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; });
        return ie::hash_file(file);
    }();
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().text, "the model file changed while it was being read");
    // A digest of bytes that changed midway proves nothing, so no stamp may be left behind.
    EXPECT_FALSE(fs::exists(ie::stamp_path(file)));
}

// Gives each test a small model file, its true digest and the means to see whether the file was
// hashed. Tests read hashes() at their start, because the counter runs on through the whole
// process and SetUp hashes too.
class Verify : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir / "model.gguf";
        write_file(file, "eleven byte");
        // Plain hashing does not count as a proof: the first verification in the tests below is
        // still expected to hash the file itself.
        digest = ie::hash_file(file).value();
    }
    // Runs while dir is still alive, as members are destroyed after TearDown. Without it, digests
    // of deleted files would stay in the cache for the tests that follow.
    void TearDown() override { ie::forget_digests_under(dir.path()); }
    std::uint64_t hashes() const { return ie::test_hooks::files_hashed(); }
    // The modification time as the stamp writes it, in whole nanoseconds: 12345 s and 678 ns
    // become 12345000000678. The cast makes the multiplication unsigned and 64 bits wide.
    std::string mtime_ns() const {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + st.st_mtim.tv_nsec);
    }
    TempDir dir;
    fs::path file;
    std::string digest;
};

TEST_F(Verify, StampIsWrittenOnceAndStandsInForHashingInALaterRun) {
    const auto start = hashes();
    auto first = ie::verify_model_file(file, "Tiny", digest, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "Tiny");
    EXPECT_EQ(first->sha256, digest);
    EXPECT_EQ(hashes(), start + 1);
    // Pins the stamp byte by byte, since a later run has to read what an earlier one wrote: size,
    // time and digest, each on a line of its own.
    EXPECT_EQ(read_file(ie::stamp_path(file)), "size=11\nmtime_ns=" + mtime_ns() + "\nsha256=" + digest + "\n");
    EXPECT_FALSE(fs::exists(dir / "model.gguf.verified.tmp"));

    // Nothing has changed since the first proof, so this call must not hash; the count is checked
    // after the next one, for both together.
    ASSERT_TRUE(ie::verify_model_file(file, "Tiny", digest, true));
    // A later run: the cache is empty, the stamp remains.
    ie::forget_digest(file);
    ASSERT_TRUE(ie::verify_model_file(file, "Tiny", digest, true));
    EXPECT_EQ(hashes(), start + 1);

    // Untrusted proofs always hash and rewrite the stamp.
    fs::remove(ie::stamp_path(file));
    // The stamp was removed just before, so finding it afterwards shows that this call wrote it.
    ASSERT_TRUE(ie::verify_model_file(file, "Tiny", digest, false));
    EXPECT_EQ(hashes(), start + 2);
    EXPECT_TRUE(fs::exists(ie::stamp_path(file)));
}

TEST_F(Verify, TheCacheStandsInWithinARunWhenNoStampCanBeWritten) {
    // A folder where the stamp would go: it can be neither read nor replaced.
    fs::create_directory(ie::stamp_path(file));
    const auto start = hashes();
    // Failing to write the stamp does not fail the verification; the file itself was proved.
    EXPECT_TRUE(ie::verify_model_file(file, "Tiny", digest, true));
    EXPECT_TRUE(ie::verify_model_file(file, "Tiny", digest, true));
    EXPECT_EQ(hashes(), start + 1);
    EXPECT_TRUE(fs::is_directory(ie::stamp_path(file)));
    EXPECT_EQ(ie::proved_digest(file), digest);
}

TEST_F(Verify, MalformedOrStaleStampsAreIgnoredAndTheFileHashed) {
    const std::string sha = "sha256=" + digest + "\n";
    const std::string time = "mtime_ns=" + mtime_ns() + "\n";
    struct Case {
        std::string stamp;
        bool trusted;
    };
    // Accepted are a leading plus, unknown lines, and a repeated key, where the last one counts:
    // size=3 gives way to size=11. Refused are a wrong, negative, empty or partly numeric size, a
    // time that differs, a missing digest and one of 63 digits. The size of twenty nines exceeds
    // the largest 64-bit value, 18446744073709551615, and must not wrap round to something valid.
    const Case cases[] = {
        {"size=11\n" + time + sha, true},
        {"size=+11\n" + time + sha, true},
        {"junk line\nsize=3\nsize=11\nother=1\n" + time + sha, true},
        {"size=10\n" + time + sha, false},
        {"size=-11\n" + time + sha, false},
        {"size=\n" + time + sha, false},
        {"size=+\n" + time + sha, false},
        {"size=1x\n" + time + sha, false},
        {"size=99999999999999999999\n" + time + sha, false},
        {"size=11\nmtime_ns=1\n" + sha, false},
        {"size=11\n" + time, false},
        {"size=11\n" + time + "sha256=" + digest.substr(1) + "\n", false},
    };
    for (const auto& c : cases) {
        // Both proofs are reset for each case: the previous round left a cached digest and perhaps
        // a fresh stamp, and either would hide what this stamp does.
        ie::forget_digest(file);
        write_file(ie::stamp_path(file), c.stamp);
        EXPECT_EQ(ie::read_stamp(file).has_value(), c.trusted) << c.stamp;
        const auto start = hashes();
        EXPECT_TRUE(ie::verify_model_file(file, "Tiny", digest, true)) << c.stamp;
        EXPECT_EQ(hashes(), start + (c.trusted ? 0 : 1)) << c.stamp;
    }
}

TEST_F(Verify, AMismatchNamesTheActualDigestAndIsRemembered) {
    const std::string wanted(64, '0');
    const auto start = hashes();
    auto failed = ie::verify_model_file(file, "Tiny", wanted, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ie::VerifyFailure(ie::Mismatch{digest}));
    EXPECT_FALSE(fs::exists(ie::stamp_path(file)));
    // The second failure is answered from the cache, as the count below shows: a wrong expectation
    // does not cost another reading of the file.
    EXPECT_EQ(ie::verify_model_file(file, "Tiny", wanted, true).error(), ie::VerifyFailure(ie::Mismatch{digest}));
    EXPECT_EQ(hashes(), start + 1);
    EXPECT_EQ(ie::proved_digest(file), digest);

    // A stamp of the right file for another digest: the cache entry goes.
    ASSERT_TRUE(ie::stamp_verified(file, digest));
    EXPECT_FALSE(ie::verify_model_file(file, "Tiny", wanted, true));
    EXPECT_EQ(ie::proved_digest(file), std::nullopt);
}

TEST_F(Verify, TouchingTheFileForcesANewHash) {
    ASSERT_TRUE(ie::verify_model_file(file, "Tiny", digest, true));
    const auto start = hashes();
    // The new text has the same 11 bytes in length, so the size cannot give the change away; only
    // the modification time can.
    write_file(file, "eleven bytf");
    // The first entry is the access time, set to now, the second the modification time. A fixed
    // moment far in the past differs from the earlier one even on file systems with coarse clocks.
    struct timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto changed = ie::verify_model_file(file, "Tiny", digest, true);
    // The file was read anew and its content no longer has the digest, so one more hash and a
    // failure belong together here.
    EXPECT_FALSE(changed);
    EXPECT_EQ(hashes(), start + 1);
}

TEST_F(Verify, StillCurrentFollowsTheFileNotItsContent) {
    auto proof = ie::verify_model_file(file, "Tiny", digest, false).value();
    EXPECT_TRUE(proof.still_current(file));
    struct stat st {};
    ::stat(file.c_str(), &st);
    // A copy with the same size and modification time is another inode.
    const fs::path copy = dir / "copy";
    write_file(copy, "eleven byte");
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    // Both files exist at once before the rename, so their inodes must differ. Content, size and
    // modification time are equal afterwards, which leaves the identity as the only thing to
    // notice.
    fs::rename(copy, file);
    EXPECT_FALSE(proof.still_current(file));
    EXPECT_FALSE(proof.still_current(dir / "missing"));
    EXPECT_FALSE(proof.still_current(dir.path()));
}

TEST(DigestCache, ForgettingAFolderKeepsItsSiblings) {
    TempDir dir;
    // The name models-x begins with the letters of models, so comparing paths as plain text would
    // wrongly forget it too.
    for (const char* name : {"models/a", "models/sub/b", "models-x/c"}) {
        fs::create_directories((dir / name).parent_path());
        write_file(dir / name, name);
        // The digest here is not that of the content: stamp_verified records what it is told
        // without hashing, so its caller must have proved the file already.
        ASSERT_TRUE(ie::stamp_verified(dir / name, std::string(64, 'f')));
    }
    ie::forget_digests_under(dir / "models");
    EXPECT_EQ(ie::proved_digest(dir / "models/a"), std::nullopt);
    EXPECT_EQ(ie::proved_digest(dir / "models/sub/b"), std::nullopt);
    EXPECT_EQ(ie::proved_digest(dir / "models-x/c"), std::string(64, 'f'));
    // Component by component: a doubled slash names the same file.
    ie::forget_digest(dir.path().string() + "//models-x/c");
    EXPECT_EQ(ie::proved_digest(dir / "models-x/c"), std::nullopt);
}

TEST(StampVerified, NeedsTheFile) {
    TempDir dir;
    // The stamp needs the file's size and time, so a missing model gives the system's error and no
    // stamp.
    EXPECT_EQ(ie::stamp_verified(dir / "missing", std::string(64, 'a')).error().os_code, ENOENT);
    EXPECT_FALSE(fs::exists(dir / "missing.verified"));
}

TEST(BundledModel, FoundUnderTheInstallsShareFolder) {
    TempDir dir;
    // This program file is never created: the lookup works from the path alone, going from
    // prefix/bin over to prefix/share.
    const fs::path program = dir / "prefix" / "bin" / "tolvar";
    const fs::path shipped = dir / "prefix" / "share" / "tolvar" / "models" / "granite-4.1-3b-Q4_K_M.gguf";
    EXPECT_EQ(ie::bundled_model_path(program), std::nullopt);
    fs::create_directories(shipped);
    EXPECT_EQ(ie::bundled_model_path(program), std::nullopt);  // a folder is not the model
    fs::remove(shipped);
    write_file(shipped, "GGUF");
    EXPECT_EQ(ie::bundled_model_path(program), shipped);
    // A bare name has no folder to start from, so nothing is found rather than something relative
    // to the current folder.
    EXPECT_EQ(ie::bundled_model_path("tolvar"), std::nullopt);
}

}  // namespace
}  // namespace tolvar::testing
