// The provenance mark on PNGs the test builds: both marks written and read
// back, the bytes the hidden mark may touch, every refusal, tampering, the
// inflate limit, and the two small PNG helpers.
#include <gtest/gtest.h>

#include "images/mark.h"
#include "png_fixture.h"

namespace tolvar::images::mark {
namespace {

using testing::PngShape;
using testing::png_of;

std::vector<std::uint8_t> inflate_all(const std::vector<Chunk>& chunks, std::size_t expect) {
    std::vector<std::uint8_t> compressed;
    for (const auto& c : chunks)
        if (c.type == "IDAT") compressed.insert(compressed.end(), c.data.begin(), c.data.end());
    std::vector<std::uint8_t> out(expect + 1024);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, compressed.data(), compressed.size()), Z_OK);
    out.resize(size);
    return out;
}

std::size_t count_manifests(const std::vector<std::uint8_t>& png) {
    auto chunks = parse_chunks(png);
    std::size_t n = 0;
    for (const auto& c : *chunks)
        if (c.type == "tEXt" && testing::as_string(c.data).starts_with(std::string("c2pa.manifest\0", 14))) ++n;
    return n;
}

TEST(PictureMark, MarksBothWaysAndTouchesOnlyThePayloadBits) {
    const PngShape shape{512, 512, 2};
    const auto original = png_of(shape);
    auto marked = mark_png(original, "pic-123456789");  // 13 bytes
    ASSERT_TRUE(marked) << marked.error().message();

    const auto info = read_mark(*marked);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "pic-123456789");
    EXPECT_EQ(info->manifest, manifest_for("pic-123456789"));
    EXPECT_EQ(manifest_for("pic-1-0"),
              R"({"actions":[{"action":"c2pa.created"}],"claim_generator":"Tolvar","format":"tolvar-c2pa-1",)"
              R"("invisible_mark":"lsb-v1","label":"pic-1-0","made_in":"Tolvar"})");

    const std::size_t stride = 512 * 3 + 1;
    const auto before = testing::scanlines_of(shape);
    const auto after = inflate_all(*parse_chunks(*marked), before.size());
    ASSERT_EQ(after.size(), before.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        ++changed;
        EXPECT_EQ(before[i] ^ after[i], 1) << "only the lowest bit, at " << i;
        EXPECT_LT(i, stride) << "all in the first row";
        EXPECT_NE(i % stride, 0u) << "never a filter byte";
    }
    EXPECT_GT(changed, 0u);
    EXPECT_LE(changed, 200u);

    // The manifest chunk follows the one IDAT; IHDR and IEND are kept.
    auto chunks = *parse_chunks(*marked);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "tEXt");
    EXPECT_EQ(chunks[3].type, "IEND");
}

TEST(PictureMark, RefusesWhatItCannotMark) {
    const MarkError unsupported{MarkError::Unsupported{}};
    auto good = png_of({});
    auto bad_crc = good;
    bad_crc[30] ^= 0x01;  // inside IHDR's data
    auto past_end = good;
    past_end.resize(40);
    auto no_idat = *parse_chunks(good);
    std::erase_if(no_idat, [](const Chunk& c) { return c.type == "IDAT"; });
    auto short_pixels = testing::chunks_of({}, std::vector<std::uint8_t>(10, 0));
    auto bad_zlib = *parse_chunks(good);
    bad_zlib[1].data = {1, 2, 3, 4, 5, 6};
    auto cut_zlib = *parse_chunks(good);
    cut_zlib[1].data.resize(cut_zlib[1].data.size() / 2);
    // A shape with a stream cut short: refused before its pixels are
    // inflated, or read and found damaged.
    const auto cut_stream = [](const PngShape& shape) {
        auto chunks = testing::chunks_of(shape, std::vector<std::uint8_t>(4096, 0));
        chunks[1].data.resize(chunks[1].data.size() / 2);
        return write_png(chunks);
    };

    const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
        {"palette", png_of({.colour = 3})},
        {"grey", png_of({.colour = 0})},
        {"16-bit", png_of({.depth = 16})},
        {"interlaced", png_of({.interlace = 1})},
        {"not a PNG", testing::as_bytes("GIF89a and then some more bytes")},
        {"empty", {}},
        {"broken CRC", bad_crc},
        {"chunk past the end", past_end},
        {"no pixel data", write_png(no_idat)},
        {"too few scanline bytes", write_png(short_pixels)},
        {"more pixels than a picture may claim", cut_stream({.width = 10'000, .height = 5'001})},
    };
    for (const auto& [name, png] : cases) {
        auto out = mark_png(png, "pic-1-1");
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error(), unsupported) << name;
        EXPECT_FALSE(read_mark(png)) << name;
    }

    const MarkError unreadable{MarkError::Failed{"the picture data could not be read"}};
    EXPECT_EQ(mark_png(write_png(bad_zlib), "x").error(), unreadable);
    EXPECT_EQ(mark_png(write_png(cut_zlib), "x").error(), unreadable);
    EXPECT_EQ(mark_png(cut_stream({.width = 10'000, .height = 5'000}), "x").error(), unreadable)
        << "at the bound the pixels are read";
    EXPECT_EQ(mark_png(png_of({.width = 1, .height = 1, .colour = 6}), "x").error(), MarkError{MarkError::TooSmall{}});

    const std::string sixty_four(64, 'a');
    const auto roomy = png_of({.width = 32, .height = 32});
    ASSERT_TRUE(mark_png(roomy, sixty_four));
    EXPECT_EQ(read_mark(*mark_png(roomy, sixty_four))->label, sixty_four);
    EXPECT_EQ(mark_png(good, sixty_four + "a").error(), (MarkError{MarkError::Failed{"the label is longer than 64 bytes"}}));
}

// Another writer's PNG, and ours as another reader checks it: an empty
// chunk (IEND) carries the CRC of its type.
TEST(PictureMark, ReadsAndWritesEmptyChunksAsEveryPngWriterDoes) {
    const std::vector<std::uint8_t> iend{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    const std::vector<std::uint8_t> other{
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1, 0x4d, 0x00, 0x00, 0x00, 0x10, 0x49,
        0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x70, 0x50, 0x80, 0x20, 0x06, 0x38, 0x0b, 0x00, 0x36, 0xd4, 0x05, 0x41,
        0x61, 0x50, 0x19, 0x34, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    ASSERT_TRUE(parse_chunks(other));
    EXPECT_EQ(parse_chunks(other)->size(), 3u);
    EXPECT_EQ(dimensions(other), (std::pair<std::uint32_t, std::uint32_t>{3, 2}));

    const auto ours = png_of({.width = 32, .height = 32});
    ASSERT_GE(ours.size(), iend.size());
    EXPECT_TRUE(std::equal(iend.begin(), iend.end(), ours.end() - 12));
    auto marked = mark_png(ours, "pic-1-1");
    ASSERT_TRUE(marked);
    EXPECT_TRUE(std::equal(iend.begin(), iend.end(), marked->end() - 12));
}

TEST(PictureMark, AnyChangeToEitherMarkUnmarksThePicture) {
    const PngShape shape{16, 16, 6};
    const auto marked = *mark_png(png_of(shape), "pic-42-7");
    ASSERT_TRUE(read_mark(marked));
    auto chunks = *parse_chunks(marked);

    // One payload bit: the first scanline byte after the filter byte.
    {
        auto changed = chunks;
        auto scanlines = inflate_all(changed, (16 * 4 + 1) * 16);
        scanlines[1] ^= 1;
        changed[1].data = testing::zlib_of(scanlines);
        EXPECT_FALSE(read_mark(write_png(changed)));
    }
    // The manifest's fields.
    for (const auto& [from, to] : {std::pair{"\"made_in\":\"Tolvar\"", "\"made_in\":\"Other\""},
                                   std::pair{"\"invisible_mark\":\"lsb-v1\"", "\"invisible_mark\":\"lsb-v2\""},
                                   std::pair{"\"label\":\"pic-42-7\"", "\"label\":\"pic-42-8\""},
                                   std::pair{"\"label\":\"pic-42-7\"", "\"label\":7"}}) {
        auto changed = chunks;
        auto text = testing::as_string(changed[2].data);
        text.replace(text.find(from), std::string_view(from).size(), to);
        changed[2].data = testing::as_bytes(text);
        EXPECT_FALSE(read_mark(write_png(changed))) << to;
    }
    // Re-encoded by another program: the same pixels under other filters, the
    // manifest carried over.
    {
        PngShape sub = shape;
        sub.filter = 1;
        auto reencoded = testing::chunks_of(sub, testing::scanlines_of(sub));
        reencoded.insert(reencoded.begin() + 2, chunks[2]);
        EXPECT_FALSE(read_mark(write_png(reencoded)));
    }
    // Marked again: one manifest, the second label.
    const auto twice = *mark_png(marked, "pic-43-8");
    EXPECT_EQ(count_manifests(twice), 1u);
    EXPECT_EQ(read_mark(twice)->label, "pic-43-8");
}

TEST(PictureMark, InflatesNoMoreThanTheScanlinesNeed) {
    // 8 × 8 RGB needs 200 bytes; its pixel data inflates to 64 MiB.
    const PngShape shape{8, 8, 2};
    auto raw = testing::scanlines_of(shape);
    raw.resize(64u << 20, 0);
    const auto bomb = write_png(testing::chunks_of(shape, raw));
    ASSERT_LT(bomb.size(), 200'000u);

    auto marked = mark_png(bomb, "pic-1-1");
    ASSERT_TRUE(marked) << marked.error().message();
    EXPECT_EQ(inflate_all(*parse_chunks(*marked), 200).size(), 200u) << "the rest was never inflated";
    EXPECT_EQ(read_mark(*marked)->label, "pic-1-1");
}

TEST(PictureMark, LabelsBeyondAsciiAreEscapedInTheManifest) {
    const std::string label = "pic-\xC3\xA9-\xF0\x9F\x8E\xA8";  // é and 🎨
    EXPECT_EQ(manifest_for(label).find(R"("label":"pic-\u00e9-\ud83c\udfa8")") != std::string::npos, true)
        << manifest_for(label);
    const auto marked = *mark_png(png_of({}), label);
    EXPECT_EQ(read_mark(marked)->label, label);
}

TEST(PictureMark, DimensionsAndGreyPictures) {
    EXPECT_EQ(dimensions(png_of({.width = 3, .height = 5, .colour = 3, .depth = 16})), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
    auto broken = png_of({.width = 3, .height = 5});
    broken[broken.size() - 20] ^= 0xFF;  // inside the IDAT, before IEND
    EXPECT_FALSE(dimensions(broken));
    EXPECT_FALSE(dimensions(testing::as_bytes("not a picture at all, clearly")));

    const std::vector<std::uint8_t> values{0, 255};
    const auto grey = grey_png(2, 1, values);
    EXPECT_EQ(dimensions(grey), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
    auto chunks = *parse_chunks(grey);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].data, (std::vector<std::uint8_t>{0, 0, 0, 2, 0, 0, 0, 1, 8, 0, 0, 0, 0}));
    EXPECT_EQ(inflate_all(chunks, 3), (std::vector<std::uint8_t>{0, 0, 255}));
    EXPECT_EQ(chunks[2].type, "IEND");
}

}  // namespace
}  // namespace tolvar::images::mark
