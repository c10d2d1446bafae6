#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/picture_work.h"
#include "support/png_maker.h"
#include "support/temp_dir.h"

namespace tolvar::formats {
namespace {

// A progressive JPEG of full-size planes whose scans carry one byte each
// (and `padding` more zero bytes in its last), so a decoder reads the rest
// of every band from made-up zero bits: a DC scan of every plane, then
// each of `bands` over one plane in turn. Its one AC code is `code_bits`
// long and stands for `symbol` (0x01: a coefficient of one bit of value).
struct Scans {
    std::uint32_t width = 7000, height = 7000, planes = 1;
    std::vector<std::pair<int, int>> bands;
    std::uint32_t code_bits = 1;
    std::uint8_t symbol = 0x01;
    std::size_t padding = 0;
};

std::vector<std::uint8_t> scans_jpeg(const Scans& s) {
    std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    b.insert(b.end(), 64, 1);
    const auto u16 = [&](std::uint32_t n) {
        b.push_back(static_cast<std::uint8_t>(n >> 8));
        b.push_back(static_cast<std::uint8_t>(n));
    };
    b.insert(b.end(), {0xFF, 0xC2});
    u16(8 + 3 * s.planes);
    b.push_back(8);
    u16(s.height);
    u16(s.width);
    b.push_back(static_cast<std::uint8_t>(s.planes));
    for (std::uint32_t k = 0; k < s.planes; ++k) b.insert(b.end(), {static_cast<std::uint8_t>(k + 1), 0x11, 0});
    b.insert(b.end(), {0xFF, 0xC4, 0, 2 + 2 * 17 + 2, 0x00, 1});
    b.insert(b.end(), 15, 0);
    b.insert(b.end(), {0x00, 0x10});
    for (std::uint32_t i = 1; i <= 16; ++i) b.push_back(i == s.code_bits ? 1 : 0);
    b.push_back(s.symbol);
    const auto scan = [&](std::vector<std::uint8_t> ids, int from, int to) {
        b.insert(b.end(), {0xFF, 0xDA});
        u16(6 + 2 * static_cast<std::uint32_t>(ids.size()));
        b.push_back(static_cast<std::uint8_t>(ids.size()));
        for (const auto id : ids) b.insert(b.end(), {id, 0x00});
        b.insert(b.end(), {static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), 0, 0x00});
    };
    std::vector<std::uint8_t> all;
    for (std::uint32_t k = 0; k < s.planes; ++k) all.push_back(static_cast<std::uint8_t>(k + 1));
    scan(all, 0, 0);
    for (std::size_t i = 0; i < s.bands.size(); ++i)
        scan({static_cast<std::uint8_t>(1 + i % s.planes)}, s.bands[i].first, s.bands[i].second);
    b.insert(b.end(), s.padding, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

PictureWork walk(const std::vector<std::uint8_t>& b) { return picture_work(b.data(), b.size()); }

const std::pair<int, int> full{1, 63};

// What a JPEG's decode costs follows its planes and the codes a decoder
// reads from made-up bits, not its passes alone: each row is within the
// pass limit.
TEST(PictureWork, AJpegsCostCountsItsPlanesAndTheCodesItsDecoderMakesUp) {
    struct Case {
        const char* name;
        Scans scans;
        PictureWorkProblem problem;
    };
    const std::vector<Case> cases = {
        {"grey at the pass limit", {.bands = {full, full, full, full, {1, 49}}}, PictureWorkProblem::none},
        {"four planes at the pass limit",
         {.planes = 4, .bands = [] {
              std::vector<std::pair<int, int>> b(19, full);
              b.push_back({1, 7});
              return b;
          }()},
         PictureWorkProblem::jpeg_cost},
        {"three planes, one pass each", {.planes = 3, .bands = {full, full, full}}, PictureWorkProblem::none},
        {"four full scans of a one-bit code", {.bands = {full, full, full, full}}, PictureWorkProblem::none},
        {"the same of a 16-bit code and 15-bit values",
         {.bands = {full, full, full, full}, .code_bits = 16, .symbol = 0x0F},
         PictureWorkProblem::jpeg_cost},
        // The same long code ends each block's band: one symbol a block.
        {"a 16-bit code that ends the band", {.bands = {full, full, full, full}, .code_bits = 16, .symbol = 0x00},
         PictureWorkProblem::none},
        {"a 16-bit code of sixteen zeros", {.bands = {full, full, full, full}, .code_bits = 16, .symbol = 0xF0},
         PictureWorkProblem::none},
        // A small picture of the costliest codes is cheap whatever it asks.
        {"a small picture of the costliest codes",
         {.width = 640, .height = 480, .planes = 4, .bands = std::vector<std::pair<int, int>>(19, full), .code_bits = 16,
          .symbol = 0x0F},
         PictureWorkProblem::none},
    };
    for (const auto& c : cases) {
        const auto work = walk(scans_jpeg(c.scans));
        EXPECT_EQ(work.problem, c.problem) << c.name << ": " << picture_work_words(work);
        if (c.problem == PictureWorkProblem::jpeg_cost) {
            EXPECT_GT(work.count, jpeg_cost_limit_ms) << c.name;
            EXPECT_EQ(picture_work_words(work), "is a JPEG whose scans and colour planes ask about " +
                                                    std::to_string(work.count) + " ms of decoding, more than the 2500 ms a picture is read in");
        }
    }
    // Past every pixel bound, a claim is the header readers' to refuse.
    EXPECT_EQ(walk(scans_jpeg({.width = 10000, .height = 5001, .planes = 4, .bands = std::vector<std::pair<int, int>>(19, full),
                               .code_bits = 16, .symbol = 0x0F}))
                  .problem,
              PictureWorkProblem::none);
}

// The bound to the byte: four full planes of one pass each come just within
// it, and each byte of a scan's data costs what its eight bits may; the
// first byte that takes the picture past 2500 ms is refused as 2501.
TEST(PictureWork, AJpegsCostIsBoundedAtItsLimitToTheByte) {
    Scans s{.planes = 4, .bands = {full, full, full, full}};
    ASSERT_EQ(walk(scans_jpeg(s)).problem, PictureWorkProblem::none);
    std::size_t low = 0, high = 1 << 22;
    s.padding = high;
    ASSERT_EQ(walk(scans_jpeg(s)).problem, PictureWorkProblem::jpeg_cost);
    while (high - low > 1) {
        s.padding = (low + high) / 2;
        (walk(scans_jpeg(s)).problem == PictureWorkProblem::none ? low : high) = s.padding;
    }
    s.padding = high;
    const auto past = walk(scans_jpeg(s));
    EXPECT_EQ(past.problem, PictureWorkProblem::jpeg_cost);
    EXPECT_EQ(past.count, jpeg_cost_limit_ms + 1);
    EXPECT_EQ(past.bound, jpeg_cost_limit_ms);
}

// A PNG's data is inflated block by block while it is walked: its caller
// may end the walk between blocks, and is asked until then.
TEST(PictureWork, APngsWalkEndsWhenItsCallerSays) {
    const std::string png = testing::square_png(4000, true);
    const std::vector<std::uint8_t> bytes(png.begin(), png.end());
    struct Count {
        int asked = 0, until = 0;
    };
    const auto ask = [](void* c) {
        auto* count = static_cast<Count*>(c);
        return ++count->asked >= count->until;
    };
    Count never{0, 1 << 30};
    const auto whole = picture_work(bytes.data(), bytes.size(), ask, &never);
    EXPECT_FALSE(whole.ended);
    EXPECT_EQ(whole.problem, PictureWorkProblem::none);
    // 16 MB of rows: hundreds of blocks, each a question.
    ASSERT_GT(never.asked, 100);
    Count third{0, 3};
    const auto ended = picture_work(bytes.data(), bytes.size(), ask, &third);
    EXPECT_TRUE(ended.ended);
    EXPECT_EQ(ended.problem, PictureWorkProblem::none);
    EXPECT_EQ(third.asked, 3);
}

// Photos as an encoder writes them, 4000 x 3000 baseline and progressive,
// are read; so is one of full-size colour planes.
TEST(PictureWork, OrdinaryPhotosAreWithinTheCost) {
    testing::TempDir dir;
    const auto photo = dir.path() / "photo.jpg";
    ASSERT_EQ(std::system(("convert -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 '" +
                           photo.string() + "'")
                              .c_str()),
              0);
    for (const char* form : {"", "-interlace JPEG", "-sampling-factor 1x1", "-sampling-factor 1x1 -interlace JPEG"}) {
        const auto out = dir.path() / "out.jpg";
        ASSERT_EQ(std::system(("convert '" + photo.string() + "' " + form + " -quality 92 '" + out.string() + "'").c_str()), 0);
        const std::string read = testing::read_file(out);
        const std::vector<std::uint8_t> bytes(read.begin(), read.end());
        ASSERT_GT(bytes.size(), 1'000'000u) << form;
        const auto work = walk(bytes);
        EXPECT_EQ(work.problem, PictureWorkProblem::none) << form << ": " << picture_work_words(work);
    }
}

}  // namespace
}  // namespace tolvar::formats
