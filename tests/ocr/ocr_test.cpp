// Text recognition on real pictures and PDFs made in the test: ImageMagick
// renders the text, exiftool stamps the orientation, the PDFs are written here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <future>
#include <fstream>
#include <csignal>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <fmt/format.h>

#include "chat/attachments.h"
#include "formats/picture_kind.h"
#include "formats/picture_work.h"
#include "memory/ingest.h"
#include "ocr/exif.h"
#include "ocr/ocr.h"
#include "formats/reader.h"
#include "photo_capture/photo_capture.h"
#include "pdf_text/text_layer.h"
#include "photo_capture/reader.h"
#include "support/pdf_maker.h"
#include "support/reader_process.h"
#include "support/png_maker.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::ocr {
namespace {

using testing::square_png;
using testing::TempDir;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) { return bytes_of(testing::read_file(p)); }

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A white picture with each (text, baseline y) drawn at 36 points.
void render(const std::filesystem::path& out, const std::vector<std::pair<std::string, int>>& lines, int height = 360) {
    std::string command = fmt::format("convert -size 900x{} xc:white -fill black -font DejaVu-Sans -pointsize 36", height);
    for (const auto& [text, y] : lines) command += fmt::format(" -annotate +30+{} '{}'", y, text);
    ASSERT_TRUE(run(command + " '" + out.string() + "'")) << command;
}

class OcrTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(run("(command -v convert && command -v exiftool)"), "ImageMagick and exiftool (scripts/install-deps.sh)");
        auto data = find_language_data(dir.path());
        TOLVAR_NEEDS(data.has_value(), "Tesseract's English data (tesseract-ocr-eng)");
        vision = std::make_unique<TesseractVision>(*data);
    }
    // A one-page scanned PDF whose picture repeats one empty scan 130,000
    // times: its page takes Poppler's uninterruptible decoder about a minute.
    void write_minute_long_page(const std::filesystem::path& to) {
        const auto script = std::filesystem::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "costly-pictures.mjs";
        ASSERT_EQ(std::system(fmt::format("node -e 'import(\"{}\").then(m => process.stdout.write(m.scannedPagePdf("
                                          "m.progressiveJpeg({{ width: 2000, height: 2000, scans: 130000, empty: true }}), 2000, 2000)))' > '{}'",
                                          script.string(), to.string())
                                  .c_str()),
                  0);
    }
    TempDir dir;
    std::unique_ptr<TesseractVision> vision;
};

TEST(OcrLines, OrderedByTopWithBlankLinesPastOneAndAHalfHeights) {
    struct Case {
        std::vector<TextLine> lines;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"one", 0, 10}}, "one"},
        // gap 15 is exactly 1.5 × 10: still one line end; 16 is past it
        {{{"a", 0, 10}, {"b", 25, 35}, {"c", 51, 61}}, "a\nb\n\nc"},
        // the taller box counts: 1.5 × 20 = 30 > gap 25
        {{{"tall", 0, 20}, {"low", 45, 55}}, "tall\nlow"},
        // found out of order: sorted by top, not left to right
        {{{"right", 5, 15}, {"left", 3, 13}}, "left\nright"},
        // equal tops keep the engine's order
        {{{"second", 7, 17}, {"first", 7, 17}, {"top", 0, 5}}, "top\nsecond\nfirst"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_lines(c.lines), c.joined);
}

TEST(OcrLines, PageRenderSizes) {
    const auto letter = render_size(612, 792);
    EXPECT_EQ(letter.width, 2550);
    EXPECT_EQ(letter.height, 3301);
    EXPECT_DOUBLE_EQ(letter.scale, 300.0 / 72.0);
    const auto wide = render_size(2000, 1000);
    EXPECT_EQ(wide.width, 4000);
    EXPECT_EQ(wide.height, 2000);
    EXPECT_DOUBLE_EQ(wide.scale, 2.0);

    const auto pdf = bytes_of(testing::tiny_pdf("x"));
    auto page = render_pdf_page(pdf, 0);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size.width, 2550);
    EXPECT_EQ(page->size.height, 3301);
}

TEST_F(OcrTest, LinesAndBlocksOfAPicture) {
    render(dir / "text.png", {{"Invoice number 4711", 60}, {"Payable within thirty days", 110}, {"Thank you kindly", 300}});
    auto text = vision->picture_text(file_bytes(dir / "text.png"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Invoice number 4711\nPayable within thirty days\n\nThank you kindly");

    render(dir / "blank.png", {});
    EXPECT_EQ(vision->picture_text(file_bytes(dir / "blank.png")).error(), OcrFailure::no_text);
}

TEST_F(OcrTest, StoredSidewaysReadsUpright) {
    render(dir / "up.png", {{"Sideways receipt", 80}, {"Total 12.50", 140}}, 200);
    for (const std::string ending : {"jpg", "png", "tif"}) {
        const auto stored = dir / ("turned." + ending);
        // Orientation 6: the viewer turns the stored picture a quarter clockwise.
        ASSERT_TRUE(run(fmt::format("convert '{}' -rotate -90 '{}'", (dir / "up.png").string(), stored.string())));
        ASSERT_TRUE(run(fmt::format("exiftool -n -Orientation=6 -overwrite_original '{}'", stored.string())));
        const auto bytes = file_bytes(stored);
        EXPECT_EQ(exif_orientation(bytes), 6) << ending;
        auto text = vision->picture_text(bytes);
        ASSERT_TRUE(text.has_value()) << ending;
        EXPECT_EQ(*text, "Sideways receipt\nTotal 12.50") << ending;
    }
    // Out of range and absent orientations count as up.
    const auto plain = file_bytes(dir / "up.png");
    EXPECT_EQ(exif_orientation(plain), 1);
    ASSERT_TRUE(run(fmt::format("convert '{}' '{}'", (dir / "up.png").string(), (dir / "nine.jpg").string())));
    ASSERT_TRUE(run(fmt::format("exiftool -n -Orientation=9 -overwrite_original '{}'", (dir / "nine.jpg").string())));
    EXPECT_EQ(exif_orientation(file_bytes(dir / "nine.jpg")), 1);
}

TEST_F(OcrTest, UnreadablePicturesFail) {
    render(dir / "whole.png", {{"Some words", 60}});
    const auto whole = file_bytes(dir / "whole.png");
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    const auto heic = bytes_of(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(200, '\x01'));
    // Said as damaged, which the picture is: cut short, or nothing at all.
    for (const auto& bad : {std::vector<std::uint8_t>{}, cut}) {
        EXPECT_EQ(vision->picture_text(bad).error(), OcrFailure::damaged);
    }
    EXPECT_EQ(vision->picture_text(heic).error(), OcrFailure::unreadable_kind);
    EXPECT_EQ(vision->read_picture({}).error(), -1);
    EXPECT_EQ(vision->read_picture(heic).error(), -1);
}

std::string picture(const std::string& name) {
    return testing::read_file(std::filesystem::path(TOLVAR_SOURCE_DIR) / "tests" / "fixtures" / "pictures" / name);
}

// BMPs the decoders refuse, whatever their fault (an information header
// of 64, 41, 0 or 0xFFFFFFFF bytes, sizes of 0xFFFFFFFF, run-length pixels): the words
// reader names the kind, as the engine and the attachment do for the same
// files, never a failure of no kind.
TEST_F(OcrTest, BrokenBmpsAreRefusedAsABmpThisComputerCannotRead) {
    const auto folder = std::filesystem::path(TOLVAR_SOURCE_DIR) / "tests" / "fixtures" / "pictures" / "broken-bmp";
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const auto bytes = bytes_of(testing::read_file(entry.path()));
        EXPECT_EQ(vision->picture_text(bytes).error(), OcrFailure::unreadable_kind) << name;
        EXPECT_EQ(kind_refusal(bytes), (json::Value{{"kind", "unreadable_kind"}, {"format", "BMP"}})) << name;
        chat::Attachments files{dir / "attachments", dir / "data", page_reader(dir.path())};
        auto attached = files.attach(entry.path());
        ASSERT_FALSE(attached) << name;
        EXPECT_NE(attached.error().message().find("the file is " + formats::unreadable_kind_words(formats::PictureKind::bmp)),
                  std::string::npos) << name << ": " << attached.error().message();
        ++seen;
    }
    EXPECT_EQ(seen, 6u);
    // A BMP that reads is no such refusal.
    EXPECT_EQ(formats::refused_picture_kind(bytes_of(picture("tiny.bmp")), false), formats::PictureKind::none);
    // Text that begins with the two letters is no BMP, whatever its script.
    for (const std::string text : {"BMW owners' club: notes for 2026", "BM\tcolumn\tcolumn\tcolumn\n", "BM: world \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"})
        EXPECT_EQ(formats::refused_picture_kind(bytes_of(text), true), formats::PictureKind::none) << text;
}

// Pictures whose header claims more pixels than the budget are refused
// before a pixel is decoded: a few bytes can claim gigabytes.
TEST_F(OcrTest, PicturesPastThePixelBudgetAreRefusedFromTheirHeader) {
    render(dir / "small.png", {{"Within budget", 60}});
    const std::string gif_header = std::string("GIF89a\x10\0\x10\0\0\0\0", 13);
    const std::string big_frame = std::string(",\0\0\0\0\xff\xff\xff\xff\0\x02\x02\x44\x01\0;", 16);
    struct Case { const char* name; std::string bytes; int code; OcrFailure failure; };
    const std::vector<Case> cases = {
        {"a 69-byte PNG claiming 60000 x 60000", square_png(60'000, false), -4, OcrFailure::too_many_pixels},
        {"a 30000 x 30000 PNG", square_png(30'000, true), -4, OcrFailure::too_many_pixels},
        {"a small GIF screen holding a 65535 x 65535 frame", gif_header + big_frame, -4, OcrFailure::too_many_pixels},
        {"a PNG header of 7000 x 7000 without its pixels", square_png(7'000, false), -1, OcrFailure::damaged},
        // ImageMagick's white 8000 x 8000, and the same with its image header box set to 10 x 10.
        {"an 8000 x 8000 JPEG 2000", picture("8000x8000.jp2"), -4, OcrFailure::too_many_pixels},
        {"a JPEG 2000 whose header box claims 10 x 10 of 8000 x 8000", picture("lying-header.jp2"), -1,
         OcrFailure::damaged},
    };
    EXPECT_EQ(cases[0].bytes.size(), 69u);
    for (const auto& c : cases) {
        EXPECT_EQ(vision->read_picture(bytes_of(c.bytes)).error(), c.code) << c.name;
        EXPECT_EQ(vision->picture_text(bytes_of(c.bytes)).error(), c.failure) << c.name;
    }
    EXPECT_EQ(limit_refusal(OcrFailure::too_many_pixels), (json::Value{{"kind", "too_many_pixels"}, {"limit", 50'000'000}}));
    EXPECT_EQ(limit_refusal(OcrFailure::failed), std::nullopt);
    EXPECT_EQ(vision->picture_text(file_bytes(dir / "small.png")).value(), "Within budget");
}

// One run of the tool reading a picture, as a child process: its exit
// status, what it printed, what it wrote to stderr and its peak resident memory.
struct ToolRead {
    int status = -1;
    std::string out;
    std::uint64_t peak_bytes = 0;
    std::string err;
    std::chrono::milliseconds cpu{0};   // the tool's and its readers'
    std::chrono::milliseconds wall{0};
};

ToolRead tool_reads(const std::filesystem::path& picture, const std::filesystem::path& out, const char* verb = "picture") {
    const auto started = std::chrono::steady_clock::now();
    const std::string tool = (std::filesystem::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        const int err = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::execl(tool.c_str(), tool.c_str(), "ocr", verb, picture.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ToolRead read;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &read.status, 0, &usage) != child) return read;
    read.out = testing::read_file(out);
    read.err = testing::read_file(out.string() + ".err");
    read.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    read.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
    read.cpu = ms(usage.ru_utime) + ms(usage.ru_stime);
    return read;
}

// A GIF is read by its first frame alone, the frame a model's reader takes:
// 300 frames of 2000 × 2000 are 1.2 GB decoded whole, and later frames that
// claim gigabytes are never looked at. A TIFF is read by its first page and
// a WebP of frames is refused unread, each in bounded memory.
TEST_F(OcrTest, MultiFramePicturesAreReadByTheirFirstFrameInBoundedMemory) {
    constexpr std::uint64_t bound = 400ull << 20;
    testing::write_file(dir / "frames.gif", testing::frames_gif(2000, 2000, 300));
    ASSERT_LT(std::filesystem::file_size(dir / "frames.gif"), 2u << 20);
    const auto frames = tool_reads(dir / "frames.gif", dir / "frames.json");
    EXPECT_NE(frames.out.find("\"no_text\""), std::string::npos) << frames.out;
    EXPECT_LT(frames.peak_bytes, bound) << "peak " << (frames.peak_bytes >> 20) << " MB";

    render(dir / "words.png", {{"First frame only", 60}}, 120);
    ASSERT_TRUE(run(fmt::format("convert '{}' '{}'", (dir / "words.png").string(), (dir / "words.gif").string())));
    std::string gif = testing::read_file(dir / "words.gif");
    ASSERT_EQ(gif.back(), ';');
    gif.pop_back();
    const std::string huge_frame = std::string(",\0\0\0\0\xff\xff\xff\xff\0\x02\x02\x44\x01\0", 15);
    for (int i = 0; i < 3; ++i) gif += huge_frame;
    EXPECT_EQ(vision->picture_text(bytes_of(gif + ";")).value_or("?"), "First frame only");

    render(dir / "page-one.png", {{"Page one words", 60}}, 120);
    ASSERT_TRUE(run(fmt::format("convert '{}' -size 8000x8000 xc:white -compress zip '{}'", (dir / "page-one.png").string(),
                                (dir / "pages.tif").string())));
    const auto pages = tool_reads(dir / "pages.tif", dir / "pages.json");
    EXPECT_NE(pages.out.find("Page one words"), std::string::npos) << pages.out;
    EXPECT_LT(pages.peak_bytes, bound) << "peak " << (pages.peak_bytes >> 20) << " MB";

    ASSERT_TRUE(run(fmt::format("convert '{}' '{}' -loop 0 '{}'", (dir / "words.png").string(), (dir / "page-one.png").string(),
                                (dir / "moving.webp").string())));
    EXPECT_EQ(vision->read_picture(file_bytes(dir / "moving.webp")).error(), -1);
}

// A BMP of `bits` a pixel with a 40-byte header (or the 12-byte one of OS/2,
// whose sizes are 16-bit) claiming width x height, its palette of colours and `rows`
// bytes of pixels after it.
std::string bmp_claiming(std::int32_t width, std::int32_t height, std::uint16_t bits, std::size_t rows, bool os2 = false) {
    const std::uint32_t info = os2 ? 12 : 40;
    const std::uint32_t palette = bits <= 8 ? (os2 ? 3u : 4u) << bits : 0;
    std::string b(14 + info + palette, '\0');
    const auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, static_cast<std::uint32_t>(b.size() + rows), 4);
    put(10, static_cast<std::uint32_t>(b.size()), 4);
    put(14, info, 4);
    if (os2) {
        put(18, static_cast<std::uint32_t>(width), 2), put(20, static_cast<std::uint32_t>(height), 2);
        put(22, 1, 2), put(24, bits, 2);
    } else {
        put(18, static_cast<std::uint32_t>(width), 4), put(22, static_cast<std::uint32_t>(height), 4);
        put(26, 1, 2), put(28, bits, 2);
    }
    // Colours, not greys: a reader then holds each pixel in full colour.
    for (std::uint32_t i = 0, n = 0; i < palette; i += os2 ? 3 : 4, ++n)
        put(14 + info + i, (n * 37 & 255) | (n * 91 & 255) << 8 | (n * 13 & 255) << 16, 3);
    return b + std::string(rows, '\x55');
}

// A BMP past the pixel budget is refused from its header, as a PNG is,
// never decoded whole to learn its size: a 32 MB one-bit BMP of 16000 x
// 16000 held a gigabyte before its refusal, and a few bytes claiming
// 30000 x 30000 were named a BMP this computer cannot read.
TEST_F(OcrTest, BmpsPastThePixelBudgetAreRefusedFromTheirHeaderInBoundedMemory) {
    struct Case { const char* name; std::string bytes; };
    const std::vector<Case> cases = {
        {"a one-bit 16000 x 16000 BMP with its pixels", bmp_claiming(16'000, 16'000, 1, 2000u * 16'000u)},
        {"a one-bit 8900 x 8900 BMP under the attach limit", bmp_claiming(8'900, 8'900, 1, 1116u * 8'900u)},
        {"a 24-bit header claiming 30000 x 30000 without its pixels", bmp_claiming(30'000, 30'000, 24, 64)},
        {"a top-down 8-bit header claiming 10000 x -10000", bmp_claiming(10'000, -10'000, 8, 64)},
        {"an OS/2 header claiming 65535 x 65535", bmp_claiming(65'535, 65'535, 24, 64, true)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vision->read_picture(bytes_of(c.bytes)).error(), -4) << c.name;
        EXPECT_EQ(vision->picture_text(bytes_of(c.bytes)).error(), OcrFailure::too_many_pixels) << c.name;
    }
    testing::write_file(dir / "large.bmp", cases[0].bytes);
    const auto read = tool_reads(dir / "large.bmp", dir / "large.json");
    EXPECT_EQ(json::parse(read.out).value_or(json::Value()), (json::Value{{"kind", "too_many_pixels"}, {"limit", 50'000'000}})) << read.out;
    // Decoded, its pixels alone take a gigabyte; refused from the header, the
    // tool holds the file and its own start (about 270 MB under the sanitizers).
    EXPECT_LT(read.peak_bytes, 400ull << 20) << "peak " << (read.peak_bytes >> 20) << " MB";
}

// Pictures whose decoding asks far more work than their bytes are refused
// before any decoder walks them, by the picture reader and by the tool alike,
// within moments: a progressive JPEG that repeats its last scan 130,000
// times walks all 765,625 blocks again for each. Real progressive and
// arithmetic-coded JPEGs, and a PNG cut into 600,000 chunks, are read.
TEST_F(OcrTest, PicturesThatAskFarMoreDecodingThanTheirBytesAreRefusedUnread) {
    ASSERT_TRUE(testing::write_costly_pictures(dir.path()));
    struct Case { const char* name; int code; };
    const std::vector<Case> cases = {
        {"scans-130000.jpg", -6}, {"scans-130000-small.jpg", -6}, {"lossless.jpg", -6},
        {"inflates-past.png", -6}, {"many-ztxt.png", -6}, {"scans-10.jpg", -2},
        {"sequential-100.jpg", -6}, {"sequential-130000.jpg", -6}, {"arithmetic-130000.jpg", -6},
        {"behind-markers-130000.jpg", -6}, {"restarts-130000.jpg", -6}, {"one-byte-scans-100.jpg", -6},
        {"four-planes-at-passes.jpg", -6}, {"long-codes.jpg", -6},
        // Past the pixel budget: refused from its header, its 1.6 GB of rows never inflated.
        {"pixels-past.png", -4},
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto read = vision->read_picture(file_bytes(dir / c.name));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // scans-10.jpg is read, and holds no words; the others are refused
        // before a decode.
        if (c.code == -2) {
            EXPECT_EQ(vision->picture_text(file_bytes(dir / c.name)).error(), OcrFailure::no_text) << c.name;
            continue;
        }
        EXPECT_EQ(read.error(), c.code) << c.name;
        EXPECT_LT(ms, 3000) << c.name;
    }
    EXPECT_EQ(vision->picture_text(file_bytes(dir / "scans-130000.jpg")).error(), OcrFailure::too_much_work);
    {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vision->picture_text(file_bytes(dir / "pixels-past.png")).error(), OcrFailure::too_many_pixels);
        const auto tool = tool_reads(dir / "pixels-past.png", dir / "pixels.json");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_NE(tool.out.find("\"too_many_pixels\""), std::string::npos) << tool.out;
    }
    // The scan limit is a JPEG's; a PNG that inflates too far has a bound of its own.
    EXPECT_EQ(limit_refusal(OcrFailure::too_much_work), (json::Value{{"kind", "too_much_work"}}));

    const auto t0 = std::chrono::steady_clock::now();
    const auto tool = tool_reads(dir / "scans-130000.jpg", dir / "scans.json");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(tool.out.find("\"too_much_work\""), std::string::npos) << tool.out;

    render(dir / "words.png", {{"Read in passes", 60}}, 120);
    ASSERT_TRUE(run(fmt::format("convert '{}' -interlace JPEG '{}'", (dir / "words.png").string(),
                                (dir / "progressive.jpg").string())));
    EXPECT_EQ(vision->picture_text(file_bytes(dir / "progressive.jpg")).value_or("?"), "Read in passes");
    EXPECT_EQ(vision->picture_text(file_bytes(dir / "tiny-idat.png")).error(), OcrFailure::no_text);
}

std::string tool_prints(const std::vector<std::string>& args);

// Costly JPEGs within every bound whose decoder refuses their data (one-byte
// scans spread over three or four colour planes) are said as damaged, and a
// reader program that is missing, or there but not runnable, as that: never
// a bare failure. At the largest size a picture is read at, the same scans
// ask more decoding than a picture may, and are refused before a decode.
TEST_F(OcrTest, APictureItsDecoderRefusesAndAMissingReaderAreSaidAsThat) {
    const auto script = std::filesystem::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "costly-pictures.mjs";
    struct Case { int width, height, planes; OcrFailure said; };
    for (const auto& c : {Case{4000, 3000, 3, OcrFailure::damaged}, Case{4000, 3000, 4, OcrFailure::damaged},
                          Case{7071, 7071, 3, OcrFailure::too_much_work}, Case{7071, 7071, 4, OcrFailure::too_much_work}}) {
        const auto path = dir / fmt::format("planes-{}.jpg", c.planes);
        ASSERT_EQ(std::system(fmt::format("node -e 'import(\"{}\").then(m => process.stdout.write(m.oneByteScans("
                                          "{{ width: {}, height: {}, scans: 5, components: {} }})))' > '{}'",
                                          script.string(), c.width, c.height, c.planes, path.string())
                                  .c_str()),
                  0);
        EXPECT_EQ(vision->picture_text(file_bytes(path)).error(), c.said) << c.width << " " << c.planes;
        const auto read = tool_reads(path, dir / "planes.json");
        const auto said = json::parse(read.out).value_or(json::Value());
        if (c.said == OcrFailure::damaged) {
            EXPECT_EQ(said, *reading_refusal(OcrFailure::damaged)) << c.planes << ": " << read.out;
            // The photo door says it in the same words.
            const auto photo = tool_prints({"photo", "propose", path.string()});
            EXPECT_EQ(json::parse(photo).value_or(json::Value()), *reading_refusal(OcrFailure::damaged)) << c.planes << ": " << photo;
        } else {
            EXPECT_NE(read.out.find("\"too_much_work\""), std::string::npos) << read.out;
        }
    }
    // The tool in a tree of its own, its decoders beside it, and the reader
    // program absent, present but not a program, or the real one with a
    // library it needs renamed to one no system has, which the loader refuses.
    const auto built = std::filesystem::path(TOLVAR_BINARY_DIR);
    const auto tree = dir / "tree";
    std::filesystem::create_directories(tree / "tools");
    std::filesystem::create_directories(tree / "lib" / "tolvar");
    std::filesystem::copy_file(built / "tools" / "tolvar-core", tree / "tools" / "tolvar-core");
    std::filesystem::create_symlink(built / "lib" / "tolvar" / "libtolvar_formats.so", tree / "lib" / "tolvar" / "libtolvar_formats.so");
    render(dir / "words.png", {{"Read me", 60}}, 120);
    // A PDF without a text layer, whose page is read from its picture.
    testing::write_file(dir / "scan.pdf", testing::tiny_pdf(""));
    const std::vector<std::string> doors = {"ocr picture " + testing::shell_quote((dir / "words.png").string()),
                                            "ocr pdf " + testing::shell_quote((dir / "scan.pdf").string()),
                                            "photo propose " + testing::shell_quote((dir / "words.png").string())};
    const auto reader = tree / "lib" / "tolvar" / formats::reader::program_name;
    for (const std::string state : {"absent", "not a program", "its libraries missing"}) {
        if (state == "not a program") testing::write_file(reader, "not a program\n");
        if (state == "its libraries missing") {
            const std::string bytes = testing::reader_without_its_libraries();
            ASSERT_FALSE(bytes.empty());
            testing::write_file(reader, bytes);
        }
        if (state != "absent") std::filesystem::permissions(reader, std::filesystem::perms::owner_all);
        for (const auto& door : doors) {
            std::string out;
            FILE* pipe = ::popen(fmt::format("timeout 60 '{}' {} 2>/dev/null", (tree / "tools" / "tolvar-core").string(), door).c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            for (char buffer[4096]; const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);) out.append(buffer, n);
            ::pclose(pipe);
            EXPECT_EQ(json::parse(out).value_or(json::Value()), *reading_refusal(OcrFailure::reader_missing))
                << door << ", " << state << ": " << out;
        }
    }
}

// The walk counts the scans a decoder walks and no more: a real progressive
// JPEG, every cut of it, and the same with segments whose bytes read as
// scan markers (a thumbnail's, a comment's) all pass it.
TEST_F(OcrTest, TheDecodingWalkPassesRealPicturesAndEveryCutOfThem) {
    render(dir / "words.png", {{"Walked", 60}}, 120);
    ASSERT_TRUE(run(fmt::format("convert '{}' -interlace JPEG '{}'", (dir / "words.png").string(),
                                (dir / "real.jpg").string())));
    const std::string real = testing::read_file(dir / "real.jpg");
    const std::string png = testing::read_file(dir / "words.png");
    std::string segment = "\xFF\xFE";
    std::string markers;
    for (int i = 0; i < 500; ++i) markers += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00", 10);
    segment += static_cast<char>((markers.size() + 2) >> 8);
    segment += static_cast<char>((markers.size() + 2) & 0xFF);
    const std::string commented = real.substr(0, 2) + segment + markers + real.substr(2);
    for (const std::string* picture : {&real, &png, &commented}) {
        for (std::size_t cut = 0; cut <= picture->size(); ++cut) {
            const auto work = formats::picture_work(reinterpret_cast<const std::uint8_t*>(picture->data()), cut);
            ASSERT_EQ(work.problem, formats::PictureWorkProblem::none) << cut << " of " << picture->size();
        }
    }
    EXPECT_EQ(vision->picture_text(bytes_of(commented)).value_or("?"), "Walked");
}

// A picture of a kind not read here, or of a form its kind's reader does
// not take, is refused by the words reader naming the kind as attach names
// it, and the picture library's own lines reach neither the tool's answer
// nor its stderr. A photo's doors (the tool's propose, the reader the chat's
// photo is read with) name it by the same record.
TEST_F(OcrTest, PicturesOfAKindOrFormNotReadHereAreRefusedByTheirKind) {
    std::string flag_cleared = picture("tiny-animated.webp");
    ASSERT_GT(flag_cleared.size(), 20u);
    flag_cleared[20] = static_cast<char>(flag_cleared[20] & ~0x02);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tiny.avif", "AVIF"},
        {"tiny.heic", "HEIC"},
        {"tiny-rle.bmp", "BMP"},
        {"tiny-tiled.tiff", "TIFF"},
        {"tiny-animated.webp", "animated WebP"},
        {"flag-cleared.webp", "animated WebP"},
    };
    for (const auto& [name, kind] : cases) {
        const std::string bytes = name == "flag-cleared.webp" ? flag_cleared : picture(name);
        const json::Value want{{"kind", "unreadable_kind"}, {"format", kind}};
        EXPECT_EQ(vision->picture_text(bytes_of(bytes)).error(), OcrFailure::unreadable_kind) << name;
        EXPECT_EQ(kind_refusal(bytes_of(bytes)), want) << name;
        testing::write_file(dir / name, bytes);
        const auto read = tool_reads(dir / name, dir / (name + ".json"));
        EXPECT_NE(read.status, 0) << name;
        EXPECT_EQ(json::parse(read.out).value_or(json::Value()), want) << name << ": " << read.out;
        EXPECT_EQ(read.err, "") << name;
        const auto photo = tool_prints({"photo", "propose", (dir / name).string()});
        EXPECT_EQ(json::parse(photo).value_or(json::Value()), want) << name << ": " << photo;
        const auto picture_bytes = bytes_of(bytes);
        const auto photo_read = photo_capture::system_picture_reader(dir.path())(picture_bytes);
        ASSERT_FALSE(photo_read) << name;
        EXPECT_EQ(photo_capture::to_json(photo_capture::from_read_failure(photo_read.error(), picture_bytes)), want) << name;
    }
}

std::string page_text(const std::string& a, const std::string& b) {
    return fmt::format("BT /F1 28 Tf 72 700 Td ({}) Tj 0 -40 Td ({}) Tj ET", a, b);
}

// A scanned page as a person has one, 600 words at 300 dpi on letter paper,
// is read whole by the tool as it ships, nothing set: the page's budget is
// the reader's CPU time, and the recogniser's pool would spin threads through
// it on a busy computer. The reader runs the pool on one thread, so its CPU
// time never passes the clock's.
TEST_F(OcrTest, AScannedPageOfSixHundredWordsIsReadWholeByTheToolAsShipped) {
    const std::vector<std::string> words = {"garden", "letter", "harbour", "market", "window", "station",
                                            "bridge", "morning", "evening", "summer", "winter", "paper"};
    std::vector<std::string> lines;
    for (int line = 0; line < 50; ++line) {
        std::string text;
        for (int i = 0; i < 12; ++i) text += (i ? " " : "") + words[static_cast<std::size_t>(line * 7 + i * 5) % words.size()];
        lines.push_back(std::move(text));
    }
    const auto scan = testing::scanned_page_pdf(lines, dir.path());
    ASSERT_TRUE(scan.has_value());
    testing::write_file(dir / "page.pdf", *scan);

    const auto read = tool_reads(dir / "page.pdf", dir / "page.json", "pdf");
    const auto out = json::parse(read.out).value_or(json::Value());
    ASSERT_TRUE(out.contains("text")) << read.out;
    std::size_t read_words = 0, right = 0;
    std::istringstream in(out["text"].get<std::string>());
    for (std::string word; in >> word; ++read_words)
        right += std::find(words.begin(), words.end(), word) != words.end();
    EXPECT_EQ(read_words, 600u);
    EXPECT_GE(right, 594u);
    EXPECT_LE(read.cpu, read.wall + std::chrono::milliseconds(500)) << "CPU " << read.cpu.count() << " ms in " << read.wall.count() << " ms";
}

TEST_F(OcrTest, PdfPagesInOrderWithProgress) {
    const auto pdf = bytes_of(testing::pdf_with_pages(
        {page_text("First page heading", "alpha beta"), "", page_text("Third page heading", "gamma delta")}));
    EXPECT_EQ(vision->pdf_pages(pdf), 3);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto text = vision->pdf_text(pdf, [&](std::uint32_t page, std::uint32_t count) { seen.emplace_back(page, count); });
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "First page heading\nalpha beta\n\nThird page heading\ngamma delta");
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));

    seen.clear();
    const auto blank = bytes_of(testing::pdf_with_pages({"", ""}));
    EXPECT_EQ(vision->pdf_text(blank, [&](std::uint32_t p, std::uint32_t c) { seen.emplace_back(p, c); }).error(),
              OcrFailure::no_text);
    EXPECT_EQ(seen.size(), 2u);

    // Past the page limit not a page is read, and the refusal says so.
    seen.clear();
    const auto long_scan = bytes_of(testing::pdf_with_pages(std::vector<std::string>(pdf_text::recognised_page_limit + 1, "")));
    EXPECT_EQ(vision->pdf_text(long_scan, [&](std::uint32_t p, std::uint32_t c) { seen.emplace_back(p, c); }).error(),
              OcrFailure::too_many_pages);
    EXPECT_TRUE(seen.empty());

    EXPECT_EQ(vision->read_pdf_page(pdf, std::int64_t{1} << 31).error(), -1);
    EXPECT_EQ(vision->read_pdf_page(pdf, -1).error(), -1);
    EXPECT_EQ(vision->read_pdf_page(pdf, 3).error(), -1);
}

// Runs the tool with `args` and answers what it printed.
std::string tool_prints(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + testing::shell_quote(a);
    return testing::run_tool(line).text;
}

// What memory import's door reads of a PDF: its text layer, or its pages
// recognised with the language data under `data`; or why not.
std::string memory_import_reads(const std::filesystem::path& data, std::span<const std::uint8_t> pdf) {
    const memory::OcrReader reader = [&](std::span<const std::uint8_t> bytes, const pdf_text::PageProgress& progress,
                                         pdf_text::Deadline deadline) {
        return pdf_text::read_pages(page_reader(data), bytes, progress, {}, deadline);
    };
    auto got = memory::read_document_text(memory::IngestFormat::pdf_text_layer, pdf, memory::no_transcriber(), reader, {});
    return got ? got->text : got.error().message();
}

// A page whose content steps over 100,000 faults (an unknown operator, an
// operand of the wrong type, a bracket that closes nothing) is read: the
// library's line for each fault reaches no terminal or log, whose lines
// grew with the file.
TEST_F(OcrTest, AFaultOnEveryStepOfAPageWritesNoLineForEach) {
    const auto page = [](std::string_view step) {
        std::string content = "BT /F1 24 Tf 72 700 Td (Tulips bloom) Tj ET";
        for (int i = 0; i < 100'000; ++i) content += step;
        return content;
    };
    const struct {
        const char* name;
        std::string pdf;
    } cases[] = {
        {"unknown.pdf", testing::pdf_with_content(page(" zz"))},
        {"wrong-type.pdf", testing::pdf_with_content(page(" (a) (b) Td"))},
        {"brackets-twice.pdf", testing::pdf_with_pages({page(" ]"), page(" ]")})},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / c.name, c.pdf);
        const auto err_path = dir / "faults.err";
        const auto out = testing::run_tool("ocr pdf " + testing::shell_quote((dir / c.name).string()) + " 2>" +
                                           testing::shell_quote(err_path.string()))
                             .text;
        EXPECT_NE(out.find("Tulips bloom"), std::string::npos) << c.name << ": " << out;
        const std::string err = testing::read_file(err_path);
        EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 10) << c.name << ": " << err.substr(0, 300);
    }
}

// A scanned page drawn by a progressive JPEG that repeats its last scan
// 130,000 times takes Poppler's uninterruptible decoder a minute at
// 2000 x 2000: every door that reads a PDF's pages ends that page's child
// at the page's deadline and says the PDF took too long, never that it has
// no text layer.
TEST_F(OcrTest, APageThatTakesTooLongToDrawIsRefusedInWordsByEveryDoor) {
    std::filesystem::create_directories(dir / "folder");
    const auto pdf_path = dir / "folder" / "scan.pdf";
    ASSERT_NO_FATAL_FAILURE(write_minute_long_page(pdf_path));
    const auto pdf = file_bytes(pdf_path);
    ASSERT_GT(pdf.size(), 1'000'000u);
    ASSERT_EQ(vision->pdf_pages(pdf), 1);
    const std::string slow = fmt::format("took too long to read: one of its pages took more than {} seconds",
                                         pdf_text::recognised_page_time.count() / 1000);
    struct Door {
        const char* name;
        std::function<std::string()> read;
        std::string says;
        // What it says on a computer loaded so far past its cores that the
        // clock's backstop runs out before the page's work reaches its budget.
        std::string busy;
    };
    std::filesystem::create_directories(dir / "store");
    tool_prints({"startup", (dir / "store").string()});
    const std::vector<Door> doors = {
        {"ocr pdf", [&] { return tool_prints({"ocr", "pdf", pdf_path.string()}); },
         R"("kind":"too_slow")", R"("kind":"too_busy")"},
        {"the page reader", [&] {
             auto read = pdf_text::read_pages(page_reader(dir.path()), pdf);
             return read ? *read : std::to_string(static_cast<int>(read.error()));
         }, std::to_string(static_cast<int>(pdf_text::PagesError::too_slow)),
         std::to_string(static_cast<int>(pdf_text::PagesError::too_busy))},
        {"attach", [&] {
             chat::Attachments files{dir / "attachments", dir / "data", page_reader(dir.path())};
             auto got = files.attach(pdf_path);
             return got ? std::string("attached") : got.error().message();
         }, slow, pdf_text::too_busy_detail},
        {"memory import", [&] { return memory_import_reads(dir.path(), pdf); }, slow, pdf_text::too_busy_detail},
        {"knowledge add", [&] {
             return tool_prints({"knowledge", "add", (dir / "store").string(), (dir / "folder").string(), "--no-watch"});
         }, R"("skipped":1)", R"("skipped":1)"},
    };
    for (const auto& door : doors) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string said = door.read();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(said.find(door.says) != std::string::npos || said.find(door.busy) != std::string::npos)
            << door.name << ": " << said;
        EXPECT_EQ(said.find("no text layer"), std::string::npos) << door.name << ": " << said;
        EXPECT_LT(took, 3 * pdf_text::recognised_page_time + std::chrono::seconds(5)) << door.name;
    }
}

// A reader of `operation` (formats::reader's) started by this process or by
// a program it runs, once one runs; none within `limit`.
std::optional<pid_t> reader_doing(std::string_view operation, std::chrono::seconds limit) {
    const auto descends_from_us = [](pid_t pid) {
        for (int hops = 0; pid > 1 && hops < 8; ++hops) {
            std::ifstream in(fmt::format("/proc/{}/stat", pid));
            std::string line;
            if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid()) return true;
            pid = parent;
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "cmdline");
            std::vector<std::string> argv;
            for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
            // program, parent, time, cpu, memory, answer bytes, operation
            if (argv.size() < 7 || std::filesystem::path(argv[0]).filename() != formats::reader::program_name ||
                argv[6] != operation)
                continue;
            const pid_t pid = std::stoi(name);
            if (descends_from_us(pid)) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// A page's reader killed from outside (the OOM killer, a person) is said as
// stopped, with a word to try again, by every door that reads a PDF's pages,
// never as a PDF without text or a bare failure: the same bytes read again
// may well be read. The page is one that takes its reader a minute, so the
// reader is always found at work.
TEST_F(OcrTest, APageWhoseReaderIsKilledFromOutsideIsSaidAsStoppedByEveryDoor) {
    const auto pdf_path = dir / "scan.pdf";
    ASSERT_NO_FATAL_FAILURE(write_minute_long_page(pdf_path));
    const auto pdf = file_bytes(pdf_path);
    ASSERT_EQ(vision->pdf_pages(pdf), 1);
    const std::string stopped = "its reader was stopped from outside Tolvar, so it was not read; try again";
    struct Door {
        const char* name;
        std::function<std::string()> read;
        std::string says;
    };
    const std::vector<Door> doors = {
        {"ocr pdf", [&] { return tool_prints({"ocr", "pdf", pdf_path.string()}); }, R"("kind":"reader_stopped")"},
        {"the page reader", [&] {
             auto read = pdf_text::read_pages(page_reader(dir.path()), pdf);
             return read ? *read : std::to_string(static_cast<int>(read.error()));
         }, std::to_string(static_cast<int>(pdf_text::PagesError::reader_stopped))},
        {"one recogniser", [&] {
             auto read = vision->pdf_text(pdf, {});
             return read ? *read : limit_refusal(read.error()).value_or(json::Value("none")).dump();
         }, stopped},
        {"attach", [&] {
             chat::Attachments files{dir / "attachments", dir / "data", page_reader(dir.path())};
             auto got = files.attach(pdf_path);
             return got ? std::string("attached") : got.error().message();
         }, stopped},
        {"memory import", [&] { return memory_import_reads(dir.path(), pdf); }, stopped},
    };
    // A picture's doors: one of noise, which takes its reader seconds.
    const auto noise = dir / "noise.jpg";
    ASSERT_TRUE(run(fmt::format("convert -size 3000x3000 xc:gray +noise Random -colorspace Gray -quality 85 '{}'", noise.string())));
    const std::string stopped_record = limit_refusal(OcrFailure::reader_stopped)->dump();
    const std::vector<Door> picture_doors = {
        {"ocr picture", [&] { return tool_prints({"ocr", "picture", noise.string()}); }, stopped_record},
        {"photo propose", [&] { return tool_prints({"photo", "propose", noise.string()}); }, stopped_record},
    };
    const auto killed = [&](const Door& door, std::string_view operation) {
        auto said = std::async(std::launch::async, door.read);
        const auto reader = reader_doing(operation, std::chrono::seconds(30));
        EXPECT_TRUE(reader.has_value()) << door.name;
        if (reader) { EXPECT_EQ(::kill(*reader, SIGKILL), 0) << door.name; }
        EXPECT_EQ(said.wait_for(std::chrono::seconds(60)), std::future_status::ready) << door.name;
        const std::string got = said.get();
        EXPECT_NE(got.find(door.says), std::string::npos) << door.name << ": " << got;
        EXPECT_EQ(got.find("no text layer"), std::string::npos) << door.name << ": " << got;
        EXPECT_EQ(got.find("unreadable"), std::string::npos) << door.name << ": " << got;
    };
    for (const auto& door : doors) killed(door, formats::reader::page_lines);
    for (const auto& door : picture_doors) killed(door, formats::reader::picture_lines);

    // A knowledge folder keeps a refusal of the bytes against their digest,
    // never one whose reader was stopped: the next event reads them again.
    std::filesystem::create_directories(dir / "folder");
    std::filesystem::copy_file(pdf_path, dir / "folder" / "scan.pdf");
    tool_prints({"startup", (dir / "store").string()});
    auto added = std::async(std::launch::async, [&] {
        return tool_prints({"knowledge", "add", (dir / "store").string(), (dir / "folder").string()});
    });
    for (int read = 1; read <= 2; ++read) {
        const auto reader = reader_doing(formats::reader::page_lines, std::chrono::seconds(30));
        ASSERT_TRUE(reader.has_value()) << "knowledge read " << read << " read nothing";
        ASSERT_EQ(::kill(*reader, SIGKILL), 0);
        ASSERT_EQ(added.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto folder = json::parse(added.get()).value_or(json::Value());
        ASSERT_TRUE(folder.is_object()) << read;
        if (read == 2) break;
        EXPECT_EQ(folder.value("skipped", 0), 1) << folder.dump();
        // Counted as waiting to be read again, never as a file that could not be read.
        EXPECT_EQ(folder["folder"]["skippedBy"].dump(), R"({"notAFile":0,"tooLarge":0,"unreadable":0,"tooSlow":0,"readLater":1})")
            << folder.dump();
        ASSERT_TRUE(folder.contains("folder")) << folder.dump();
        added = std::async(std::launch::async, [&, id = folder["folder"].value("folderId", std::string())] {
            return tool_prints({"knowledge", "event", (dir / "store").string(), id, (dir / "folder" / "scan.pdf").string()});
        });
    }

    // The words an attachment's picture holds: a read whose reader was
    // stopped is not kept, so the next look reads again; a read that found
    // no words is kept.
    int reads = 0;
    auto counted = page_reader(dir.path());
    counted.read_picture = [&reads, inner = counted.read_picture](std::span<const std::uint8_t> picture) {
        ++reads;
        return inner(picture);
    };
    chat::Attachments files{dir / "attachments", dir / "data", counted};
    const auto stored = files.attach(noise);
    ASSERT_TRUE(stored) << stored.error().message();
    for (int look = 1; look <= 2; ++look) {
        auto words = std::async(std::launch::async, [&] { return files.picture_words(*stored); });
        const auto reader = reader_doing(formats::reader::picture_lines, std::chrono::seconds(30));
        ASSERT_TRUE(reader.has_value()) << "look " << look << " read nothing";
        ASSERT_EQ(::kill(*reader, SIGKILL), 0);
        ASSERT_EQ(words.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(words.get(), std::nullopt);
        EXPECT_EQ(reads, look);
    }
    render(dir / "blank.png", {}, 120);
    const auto blank = files.attach(dir / "blank.png");
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ(files.picture_words(*blank), std::nullopt);
    EXPECT_EQ(files.picture_words(*blank), std::nullopt);
    EXPECT_EQ(reads, 3);
}

// PDFs of a few KB whose drawing is the cost, not their bytes: a page that
// fills itself 100,000 times, and forms nested eight deep that fill the page
// ten million times (their text layer walks them as a drawing does). Every
// door refuses each within a page's time, or its text layer's, in words a
// page maps to the person's language ("took too long to read"), and never
// as a PDF without text. The doors of one PDF run at once, each in a child
// of its own, so the test takes one door's time, not five.
TEST_F(OcrTest, DrawHeavyPdfsAreRefusedInWordsWithinTheirDeadlineByEveryDoor) {
    struct Hostile {
        const char* name;
        std::string pdf;
    };
    const std::vector<Hostile> pdfs = {
        {"fills.pdf", testing::draw_heavy_pdf(100'000)},
        {"forms.pdf", testing::nested_forms_pdf(8, 10)},
    };
    struct Door {
        const char* name;
        std::function<std::string(const std::filesystem::path&, const std::vector<std::uint8_t>&)> read;
        std::string says;
        // What it says when the computer is loaded so far past its cores
        // that the clock's backstop runs out before the work reaches its budget.
        std::string busy;
    };
    const std::string slow = "took too long to read";
    const std::vector<Door> doors = {
        {"ocr pdf", [](const auto& path, const auto&) { return tool_prints({"ocr", "pdf", path.string()}); },
         R"("kind":"too_slow")", R"("kind":"too_busy")"},
        {"the page reader", [&](const auto&, const auto& pdf) {
             auto read = pdf_text::read_pages(page_reader(dir.path()), pdf);
             return read                                            ? *read
                    : read.error() == pdf_text::PagesError::too_slow ? std::string("too_slow")
                    : read.error() == pdf_text::PagesError::too_busy ? std::string("too_busy")
                                                                     : std::string("other");
         }, "too_slow", "too_busy"},
        {"attach", [&](const auto& path, const auto&) {
             const auto place = path.parent_path().parent_path();
             chat::Attachments files{place / "attachments", place / "data", page_reader(dir.path())};
             auto got = files.attach(path);
             return got ? std::string("attached") : got.error().message();
         }, slow, pdf_text::too_busy_detail},
        {"memory import", [&](const auto&, const auto& pdf) { return memory_import_reads(dir.path(), pdf); }, slow,
         pdf_text::too_busy_detail},
        {"knowledge add", [](const auto& path, const auto&) {
             const auto store = path.parent_path().parent_path() / "store";
             return tool_prints({"knowledge", "add", store.string(), path.parent_path().string(), "--no-watch"});
         }, R"("tooSlow":1)", R"("unreadable":0,"tooSlow":0,"readLater":1)"},
    };
    // A text layer's work is held to its time and a page's to a page's, each
    // with three times that on the clock for a busy computer.
    const auto bound = 3 * std::max<std::chrono::milliseconds>(pdf_text::PdfBudget{}.time, pdf_text::recognised_page_time) +
                       std::chrono::seconds(5);
    for (const auto& hostile : pdfs) {
        ASSERT_LT(hostile.pdf.size(), 2'000'000u) << hostile.name;
        const auto bytes = bytes_of(hostile.pdf);
        std::vector<std::filesystem::path> places;
        for (std::size_t i = 0; i < doors.size(); ++i) {
            // Each door a folder of its own: its copy, its attachments, its store.
            places.push_back(dir / fmt::format("{}-door-{}", hostile.name, i));
            std::filesystem::create_directories(places.back() / "folder");
            testing::write_file(places.back() / "folder" / hostile.name, hostile.pdf);
            tool_prints({"startup", (places.back() / "store").string()});
        }
        // Every door forked from this one thread before any waits, so no
        // child starts with a lock another thread held; each writes what it
        // said and how long it took.
        std::vector<pid_t> children;
        for (std::size_t i = 0; i < doors.size(); ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                const auto t0 = std::chrono::steady_clock::now();
                const std::string said = doors[i].read(places[i] / "folder" / hostile.name, bytes);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
                testing::write_file(places[i] / "said", said);
                testing::write_file(places[i] / "took", std::to_string(ms.count()));
                ::_exit(0);
            }
            children.push_back(child);
        }
        const auto give_up = std::chrono::steady_clock::now() + 2 * bound;
        for (const pid_t child : children) {
            int status = 0;
            while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() >= give_up) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
        }
        for (std::size_t i = 0; i < doors.size(); ++i) {
            const std::string where = std::string(hostile.name) + " by " + doors[i].name;
            ASSERT_TRUE(std::filesystem::exists(places[i] / "took")) << where << " never answered";
            const std::string said = testing::read_file(places[i] / "said");
            const auto took = std::chrono::milliseconds(std::stoll(testing::read_file(places[i] / "took")));
            EXPECT_TRUE(said.find(doors[i].says) != std::string::npos || said.find(doors[i].busy) != std::string::npos)
                << where << ": " << said;
            EXPECT_EQ(said.find("no text layer"), std::string::npos) << where << ": " << said;
            EXPECT_LT(took, bound) << where << ": " << took.count() << " ms";
        }
    }
}

TEST_F(OcrTest, LockedAndBrokenPdfsFail) {
    std::string locked = testing::tiny_pdf("secret");
    // A standard security handler whose user password is not empty.
    const auto trailer = locked.find("/Root 1 0 R");
    ASSERT_NE(trailer, std::string::npos);
    locked.insert(trailer, fmt::format("/Encrypt << /Filter /Standard /V 1 /R 2 /P -4 /O <{0}> /U <{0}> >> "
                                       "/ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>] ",
                                       std::string(64, 'a')));
    const auto bytes = bytes_of(locked);
    EXPECT_EQ(vision->pdf_pages(bytes), -1);
    EXPECT_EQ(vision->pdf_text(bytes, {}).error(), OcrFailure::failed);
    EXPECT_EQ(vision->pdf_text(bytes_of("%PDF-1.4 nothing else"), {}).error(), OcrFailure::failed);
    EXPECT_EQ(vision->pdf_pages({}), -1);
}

TEST(OcrData, AppCopyFirstThenSystemThenMissing) {
    TempDir dir;
    const char* before = std::getenv("TESSDATA_PREFIX");
    const std::string saved = before ? before : "";
    ::setenv("TESSDATA_PREFIX", (dir / "system").c_str(), 1);
    EXPECT_TRUE(find_language_data(dir / "data").error().is<errors::OcrModelMissing>());
    EXPECT_EQ(page_reader(dir / "data").page_count(bytes_of(testing::tiny_pdf("x"))).error(),
              pdf_text::PageFailure::model_missing);
    std::filesystem::create_directories(dir / "system");
    testing::write_file(dir / "system" / "eng.traineddata", "x");
    EXPECT_EQ(find_language_data(dir / "data").value(), dir / "system");
    std::filesystem::create_directories(tessdata_dir(dir / "data"));
    testing::write_file(tessdata_dir(dir / "data") / "eng.traineddata", "x");
    EXPECT_EQ(find_language_data(dir / "data").value(), tessdata_dir(dir / "data"));
    if (before) ::setenv("TESSDATA_PREFIX", saved.c_str(), 1);
    else ::unsetenv("TESSDATA_PREFIX");
}

}  // namespace
}  // namespace tolvar::ocr

namespace tolvar::ocr {
namespace {

// Photographed text through recognition and the reading rules together.
TEST_F(OcrTest, PhotographedReceiptAndCardsAreRead) {
    render(dir / "receipt.png", {{"Corner Bakery", 60}, {"2026-03-05", 110}, {"Total 10.45", 160}}, 220);
    auto text = vision->picture_text(file_bytes(dir / "receipt.png"));
    ASSERT_TRUE(text.has_value());
    auto receipt = photo_capture::interpret(*text, "2026-01-10");
    ASSERT_TRUE(receipt.has_value()) << *text;
    EXPECT_EQ(std::get<photo_capture::Promise>(*receipt).what, "Pay Corner Bakery 10.45");

    render(dir / "undated.png", {{"Corner Bakery", 60}, {"Total 10.45", 110}}, 160);
    text = vision->picture_text(file_bytes(dir / "undated.png"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(photo_capture::interpret(*text, "2026-01-10").error().kind, photo_capture::PhotoError::Kind::no_amount_or_date);

    render(dir / "card.png", {{"North Studio Ltd", 60}, {"www.north.example", 110}}, 160);
    text = vision->picture_text(file_bytes(dir / "card.png"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(photo_capture::interpret(*text, "2026-01-10").error().kind, photo_capture::PhotoError::Kind::no_name);
}

// The reader a photo capture hands the chat service: trimmed text, and its
// failures in the order the photo errors follow.
TEST_F(OcrTest, ThePhotoReaderAnswersTextOrItsFailureCode) {
    using photo_capture::ReadFailure;
    render(dir / "card.png", {{"Ana Lima", 60}, {"Head of Design", 110}}, 160);
    render(dir / "blank.png", {}, 160);
    const auto read = photo_capture::system_picture_reader(dir / "data");
    using Answer = std::expected<std::string, ReadFailure>;
    EXPECT_EQ(read(file_bytes(dir / "card.png")), Answer("Ana Lima\nHead of Design"));
    EXPECT_EQ(read(file_bytes(dir / "blank.png")), std::unexpected(ReadFailure::no_words));
    // Bytes no decoder takes, as the ocr tool says them.
    EXPECT_EQ(read(bytes_of("not a picture")), std::unexpected(ReadFailure::damaged));

    // No language data anywhere: the model is missing, whatever the bytes.
    const char* before = std::getenv("TESSDATA_PREFIX");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    std::filesystem::create_directories(dir / "empty");
    ::setenv("TESSDATA_PREFIX", (dir / "empty").c_str(), 1);
    EXPECT_EQ(read(file_bytes(dir / "card.png")), std::unexpected(ReadFailure::model_missing));
    if (kept)
        ::setenv("TESSDATA_PREFIX", kept->c_str(), 1);
    else
        ::unsetenv("TESSDATA_PREFIX");
}

}  // namespace
}  // namespace tolvar::ocr

namespace tolvar::ocr {
namespace {

// The readers live in a module the program loads from lib/tolvar beside its
// own folder: the tool copied to a folder of its own finds none and says its
// reader is missing, as the ocr tool does, and reads it once both are beside it.
TEST_F(OcrTest, TheReadersAreLoadedFromBesideTheProgram) {
    render(dir / "card.png", {{"Ana Lima", 60}, {"Head of Design", 110}}, 160);
    const std::filesystem::path bin = dir / "install" / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::filesystem::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core", bin / "tolvar-core");
    auto propose = [&] {
        const std::string out = (dir / "out.json").string();
        const int status = std::system(fmt::format("'{}' photo propose '{}' > '{}' 2>&1", (bin / "tolvar-core").string(),
                                                   (dir / "card.png").string(), out)
                                           .c_str());
        return std::pair(status, testing::read_file(out));
    };
    auto [alone, alone_out] = propose();
    EXPECT_NE(alone, 0);
    EXPECT_NE(alone_out.find(R"("kind":"reader_missing")"), std::string::npos) << alone_out;

    // The module alone is not enough: every read runs in the reader program beside it.
    const std::filesystem::path built = std::filesystem::path(TOLVAR_BINARY_DIR) / "lib" / "tolvar";
    const std::filesystem::path lib = dir / "install" / "lib" / "tolvar";
    std::filesystem::create_directories(lib);
    std::filesystem::create_symlink(built / formats::module_name, lib / formats::module_name);
    auto [module_only, module_only_out] = propose();
    EXPECT_NE(module_only, 0);
    EXPECT_NE(module_only_out.find(R"("kind":"reader_missing")"), std::string::npos) << module_only_out;

    std::filesystem::copy_file(built / formats::reader::program_name, lib / formats::reader::program_name);
    auto [beside, beside_out] = propose();
    EXPECT_EQ(beside, 0) << beside_out;
    EXPECT_NE(beside_out.find("Ana Lima"), std::string::npos) << beside_out;
}

}  // namespace
}  // namespace tolvar::ocr
