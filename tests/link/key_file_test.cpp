// The endpoint key file: made once with mode 0600, read back as the same id,
// refused when its length is wrong, and never left torn by a crash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "at_rest/at_rest.h"
#include "key_file.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(LinkKeyFile, MadeOnceWithMode0600AndTheSameIdAfterwards) {
    TempDir dir;
    const auto path = dir.path() / "data" / "link.key";  // the folder is made too
    auto first = load_or_create_key(path);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(std::filesystem::file_size(path), 32u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    auto again = load_or_create_key(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    const auto id = endpoint_id(*first);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(endpoint_id(*again), id);
    // A second device's key differs.
    auto other = load_or_create_key(dir.path() / "other" / "link.key");
    ASSERT_TRUE(other);
    EXPECT_NE(endpoint_id(*other), id);
}

TEST(LinkKeyFile, WrongLengthIsDamagedAndOtherFailuresGiveTheirText) {
    TempDir dir;
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        const auto path = dir.path() / ("k" + std::to_string(size));
        write_file(path, std::string(size, 'k'));
        auto key = load_or_create_key(path);
        ASSERT_FALSE(key) << size;
        EXPECT_EQ(key.error().text, "the link key file is damaged") << size;
        EXPECT_EQ(std::filesystem::file_size(path), size) << "a damaged key is never overwritten";
    }
    // A folder where the file should be: its read error, and a later call tries again.
    const auto folder = dir.path() / "link.key";
    std::filesystem::create_directory(folder);
    auto key = load_or_create_key(folder);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, std::strerror(EISDIR));
    std::filesystem::remove(folder);
    EXPECT_TRUE(load_or_create_key(folder));
}

TEST(LinkKeyFile, ACrashWhileWritingLeavesNoTornKey) {
    TempDir dir;
    const auto path = dir.path() / "link.key";
    // A stale temporary with a loose mode must not lend the key its mode.
    write_file(path.string() + ".tmp", "stale");
    ::chmod((path.string() + ".tmp").c_str(), 0644);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TOLVAR_KILL_AT", "link_key::write", 1);
        (void)load_or_create_key(path);
        _exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 70) << "the writer did not stop between its write and its flush";
    EXPECT_FALSE(std::filesystem::exists(path)) << "only a whole, flushed key is put in place";
    EXPECT_EQ(mode_of(path.string() + ".tmp"), 0600u);
    auto key = load_or_create_key(path);
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(std::filesystem::file_size(path), 32u);
    EXPECT_EQ(mode_of(path), 0600u);
}

// With the at-rest key at hand the seed never lies in the clear: a plain
// file from before is sealed on the next read and keeps its id, a new one is
// made sealed, and a sealed one does not open without the key.
TEST(LinkKeyFile, KeptSealedWithTheAtRestKeyAndAPlainOneSealedOnRead) {
    TempDir dir;
    const auto path = dir.path() / "link.key";
    auto plain = load_or_create_key(path);
    ASSERT_TRUE(plain) << plain.error().text;
    const std::string seed(reinterpret_cast<const char*>(plain->data()), plain->size());
    struct Held {
        Held() { at_rest::remember_key(std::string(64, 'c')); }
        ~Held() { at_rest::remember_key(std::nullopt); }
    };
    {
        Held held;
        auto sealed = load_or_create_key(path);
        ASSERT_TRUE(sealed) << sealed.error().text;
        EXPECT_EQ(endpoint_id(*sealed), endpoint_id(*plain));
        EXPECT_EQ(read_file(path).find(seed), std::string::npos);
        EXPECT_EQ(read_file(path).substr(0, 4), "TLAR");
        EXPECT_EQ(mode_of(path), 0600u);
        auto again = load_or_create_key(path);
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_EQ(*again, *plain);
        const auto fresh_path = dir.path() / "fresh" / "link.key";
        auto fresh = load_or_create_key(fresh_path);
        ASSERT_TRUE(fresh);
        const std::string fresh_seed(reinterpret_cast<const char*>(fresh->data()), fresh->size());
        EXPECT_EQ(read_file(fresh_path).find(fresh_seed), std::string::npos);
    }
    auto without = load_or_create_key(path);
    ASSERT_FALSE(without);
    EXPECT_EQ(read_file(path).substr(0, 4), "TLAR") << "a sealed key is never replaced by a new one";
}

}  // namespace
}  // namespace tolvar::testing
