// The developer tool's pictures command, run as a program: a make with no
// picture model, the mark of a stored picture, saves of marked pictures
// only, and no picture read from outside the pictures folder.
#include <gtest/gtest.h>

#include "images/mark.h"
#include "inference/subprocess.h"
#include "json.h"
#include "png_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tolvar::images {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvar::testing::TempDir;
using tolvar::testing::read_file;
using tolvar::testing::write_file;

std::pair<int, json::Value> run_pictures(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    args.insert(args.begin(), "pictures");
    auto run = inference::subprocess::output_with_timeout(
        {(fs::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string(), std::move(args), env}, 30000ms);
    EXPECT_TRUE(run);
    if (!run) return {-1, {}};
    auto value = json::parse(run->stdout_text.substr(0, run->stdout_text.find('\n')));
    EXPECT_TRUE(value) << run->stdout_text << run->stderr_text;
    return {run->status, value ? *value : json::Value{}};
}

TEST(PicturesTool, MakesChecksAndSavesOnlyInsideThePicturesFolder) {
    TempDir dir;
    auto [status, made] = run_pictures({"make", dir.path().string(), "a fox"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(made["kind"], "no_model");

    fs::create_directories(dir / "pictures");
    const auto plain = testing::png_of({32, 32, 2});
    write_file(dir / "pictures" / "pic-1-1.png", testing::as_string(*mark::mark_png(plain, "pic-1-1")));
    write_file(dir / "pictures" / "plain.png", testing::as_string(plain));
    write_file(dir / "outside.png", testing::as_string(*mark::mark_png(plain, "pic-1-2")));

    auto [checked, mark] = run_pictures({"check", dir.path().string(), (dir / "pictures" / "pic-1-1.png").string()});
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(mark["label"], "pic-1-1");
    EXPECT_EQ(run_pictures({"check", dir.path().string(), (dir / "pictures" / "plain.png").string()}).second["marked"], false);

    auto [saved, bytes] = run_pictures({"save", dir.path().string(), (dir / "pictures" / "pic-1-1.png").string(), (dir / "copy.png").string()});
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(read_file(dir / "copy.png"), read_file(dir / "pictures" / "pic-1-1.png"));
    EXPECT_EQ(bytes["bytes"], fs::file_size(dir / "copy.png"));
    EXPECT_EQ(run_pictures({"save", dir.path().string(), (dir / "pictures" / "plain.png").string(), (dir / "x.png").string()})
                  .second["kind"],
              "mark");
    for (const fs::path& outside : {dir / "outside.png", dir / "pictures" / ".." / "outside.png", dir / "pictures"}) {
        auto [refused, error] = run_pictures({"save", dir.path().string(), outside.string(), (dir / "y.png").string()});
        EXPECT_EQ(refused, 1) << outside;
        EXPECT_TRUE(error.contains("error")) << error;
    }
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    EXPECT_FALSE(fs::exists(dir / "y.png"));

    // A marked picture elsewhere reached through a link, at a picture's name
    // or at the pictures folder itself, is neither checked nor saved.
    TempDir elsewhere;
    write_file(elsewhere / "theirs.png", testing::as_string(*mark::mark_png(plain, "pic-9-9")));
    fs::create_symlink(elsewhere / "theirs.png", dir / "pictures" / "linked.png");
    const fs::path by_name = dir / "pictures" / "linked.png";
    fs::rename(dir / "pictures", elsewhere / "moved");
    fs::create_directory_symlink(elsewhere / "moved", dir / "pictures");
    const fs::path by_folder = dir / "pictures" / "pic-1-1.png";
    for (const fs::path& linked : {by_name, by_folder}) {
        SCOPED_TRACE(linked);
        auto [refused, error] = run_pictures({"save", dir.path().string(), linked.string(), (dir / "z.png").string()});
        EXPECT_EQ(refused, 1);
        EXPECT_TRUE(error.contains("error")) << error;
        EXPECT_EQ(run_pictures({"check", dir.path().string(), linked.string()}).first, 1);
        EXPECT_FALSE(fs::exists(dir / "z.png"));
    }
    fs::remove(dir / "pictures");
    fs::rename(elsewhere / "moved", dir / "pictures");
    auto [own, _] = run_pictures({"check", dir.path().string(), by_folder.string()});
    EXPECT_EQ(own, 0) << "its own folder again";
}

}  // namespace
}  // namespace tolvar::images
