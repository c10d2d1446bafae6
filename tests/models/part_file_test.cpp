// A downloaded part is judged as the file at its own name: sized and hashed
// through one open, never through a link planted there.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/part_file.h"
#include "support/planted.h"
#include "support/temp_dir.h"

namespace tolvar::models::part_file {
namespace {

namespace fs = std::filesystem;
using tolvar::testing::TempDir;
using tolvar::testing::write_file;

constexpr std::string_view abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(PartFile, APartIsCheckedAsWhatStandsAtItsName) {
    TempDir dir;
    const fs::path part = dir / "model.part";
    write_file(dir / "outside", "abc");

    fs::create_symlink(dir / "outside", part);
    EXPECT_EQ(check_part(part, 3, abc_sha256), PartCheck::wrong_size) << "a link to the right bytes";
    EXPECT_EQ(size_of(part), std::nullopt);
    fs::remove(part);

    tolvar::testing::plant_fifo(part);
    EXPECT_EQ(check_part(part, 3, abc_sha256), PartCheck::wrong_size) << "a FIFO";
    EXPECT_EQ(size_of(part), std::nullopt);
    fs::remove(part);

    write_file(part, "abc");
    EXPECT_EQ(check_part(part, 3, abc_sha256), PartCheck::good);
    EXPECT_EQ(check_part(part, 4, abc_sha256), PartCheck::wrong_size);
    EXPECT_EQ(check_part(part, 3, std::string(64, '0')), PartCheck::wrong_digest);
    EXPECT_EQ(size_of(part), 3u);
}

}  // namespace
}  // namespace tolvar::models::part_file
