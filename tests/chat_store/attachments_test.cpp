// The attachment store on a real folder: kinds and limits, names, the text
// read out of documents (a real PDF by the PDF reader), strict base64, and
// the paths of records that are never trusted.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <bit>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "at_rest/protected_files.h"
#include "base64.h"
#include "chat/attachments.h"
#include "formats/decoders.h"
#include "pdf_text/text_layer.h"
#include "regular_file.h"
#include "support/pdf_maker.h"
#include "support/docx_maker.h"
#include "support/planted.h"
#include "support/png_maker.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// A PDF of about 100 KB whose one content stream inflates to 64 MB of
// one-letter words, all drawn inside the page so the text reader keeps each.
std::string pdf_bomb() {
    std::string content = "BT /F1 12 Tf ";
    std::string lines;
    for (int y = 20; y < 760; y += 12) lines += fmt::format("1 0 0 1 20 {} Tm (A A A A A A A A A A A A A A A A A A A A) Tj\n", y);
    while (content.size() < (64u << 20)) content += lines;
    content += "ET";
    uLongf size = compressBound(content.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
              content.size(), 9);
    packed.resize(size);
    return pdf_with_content(packed, " /Filter /FlateDecode");
}

std::string b64(const std::string& bytes) {
    return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A 12 × 8 picture in two colours, written by Leptonica as a lossy WebP and
// as a deflated TIFF, and by ImageMagick as HEIC, AVIF, JPEG 2000 and a
// WebP of two frames; plasma.webp is ImageMagick's 1400 × 1400 plasma at quality 5.
std::string picture_fixture(const std::string& name) {
    return read_file(fs::path(TOLVAR_SOURCE_DIR) / "tests" / "fixtures" / "pictures" / name);
}

// A 1 × 1 GIF.
const std::string one_pixel_gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                                "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                                43);

// A 24-bit BMP of side × side with a ramp and noise, which PNG keeps at
// nearly its full size and JPEG at a fraction of it.
std::string noisy_bmp(std::uint32_t side) {
    const std::uint32_t row = (side * 3 + 3) & ~3u;
    std::string out(54 + row * side, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<std::uint32_t>(out.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, side);
    put32(22, side);
    out[26] = 1;
    out[28] = 24;
    std::uint32_t seed = 7;
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side * 3; ++x) {
            seed = seed * 1664525u + 1013904223u;
            out[54 + y * row + x] = static_cast<char>((x + y) / 2 + (seed >> 26));
        }
    return out;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct AttachmentsTest : ::testing::Test {
    TempDir data;
    TempDir picks;
    chat::Attachments files{data.path() / "attachments", data.path()};

    fs::path pick(const std::string& name, const std::string& bytes) {
        write_file(picks.path() / name, bytes);
        return picks.path() / name;
    }
    std::size_t folders() {
        std::error_code ec;
        if (!fs::exists(files.folder(), ec)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(files.folder()), fs::directory_iterator()));
    }
};

std::string reason(const CoreError& e) {
    auto* r = e.as<errors::InvalidChatOperation>();
    return r ? r->reason : e.message();
}

TEST_F(AttachmentsTest, AttachReadsKindsTextAndRefusesWhatItCannotKeep) {
    auto pdf = files.attach(pick("Report.PDF", tiny_pdf("Quarterly figures")));
    ASSERT_TRUE(pdf) << pdf.error().message();
    EXPECT_EQ(pdf->view.kind, "document");
    EXPECT_EQ(pdf->view.mime, "application/pdf");
    EXPECT_EQ(pdf->view.name, "Report.PDF");
    EXPECT_EQ(pdf->path, pdf->id() + "/Report.PDF");
    EXPECT_EQ(pdf->id().size(), 16u);
    EXPECT_NE(files.stored_text(*pdf).value_or("").find("Quarterly figures"), std::string::npos);
    EXPECT_EQ(*files.get(pdf->id()), *pdf);

    auto picture = files.attach(pick("photo.png", "\x89PNG\r\n\x1a\n" + std::string(chat::image_limit - 8, 'p')));
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_FALSE(files.file_view(*picture).thumbnail) << "over 1 MiB: no thumbnail";
    const auto before = folders();

    plant_fifo(picks.path() / "pipe.txt");
    // Attached in this process: a blocking open of the FIFO ends the test here, in seconds.
    const HeldTo held(30, "attaching a FIFO among the refused files");
    fs::create_directories(picks.path() / "folder.txt");
    write_file(data.path() / "settings.json", "{}");
    struct Case {
        fs::path path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {pick(".profile", "x"), "files of type . are not supported yet"},
        {pick("notes", "x"), "files of type . are not supported yet"},
        {pick("letter.docx", "PK"), "cannot read text from that Word file: the file is damaged"},
        {pick("blank.docx", make_docx("<w:p/><w:p/>")), "that Word file has no text, so there is nothing to read"},
        {pick("big.docx", std::string(chat::docx_limit + 1, 'd')), "the file is 33.6 MB; the limit for this kind of file is 32 MB"},
        {pick("big.png", std::string(chat::image_limit + 1, 'p')), "the file is 10.5 MB; the limit for this kind of file is 10 MB"},
        {pick("big.txt", std::string(chat::text_limit + 1, 't')), "the file is 5.2 MB; the limit for this kind of file is 5 MB"},
        {pick("latin1.txt", "caf\xe9"), "the file is not valid UTF-8 text"},
        {pick("scan.pdf", tiny_pdf("")), "That PDF has no text layer (it may be a scan), so there is nothing to read."},
        {picks.path() / "pipe.txt", "that is a FIFO, not a file"},
        {picks.path() / "folder.txt", "that is a folder, not a file"},
        {picks.path() / "gone.txt", "cannot read the file: no file"},
        {picks.path() / "letter.docx" / "inside.txt", "cannot read the file: no file: a part of its path is a file, not a folder"},
        {data.path() / "settings.json", "This file cannot be opened here."},
    };
    for (const auto& c : cases) {
        auto refused = files.attach(c.path);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(reason(refused.error()), c.reason) << c.path;
    }
    EXPECT_EQ(folders(), before) << "a refusal leaves no folder";
}

// Whatever sits at the name instead of a file is refused at once, a FIFO
// with no writer among them, and the refusal carries what was found.
TEST_F(AttachmentsTest, SomethingNotAFileAtTheNameIsRefusedAtOnceWithItsKind) {
    plant_fifo(picks.path() / "pipe.txt");
    fs::create_directories(picks.path() / "folder.txt");
    const auto before = folders();
    const std::vector<std::pair<fs::path, NotRegularKind>> cases = {
        {picks.path() / "pipe.txt", NotRegularKind::fifo},
        {picks.path() / "folder.txt", NotRegularKind::folder},
        {"/dev/null", NotRegularKind::device},
        {"/proc/self/environ", NotRegularKind::other},
    };
    for (const auto& [path, kind] : cases) {
        EXPECT_TRUE(finishes_within(10, [&] {
            auto refused = files.attach(path);
            const auto* found = refused ? nullptr : refused.error().as<errors::NotAFile>();
            return found && found->found == kind;
        })) << path << " should be refused as " << kind_name(kind);
    }
    EXPECT_EQ(folders(), before) << "a refusal leaves no folder";
}

// Every picture is kept as a kind every model's reader takes, judged by its
// bytes whatever its name says: PNG, JPEG and GIF as they are, any other
// picture the file readers read written anew as PNG.
TEST_F(AttachmentsTest, PicturesAreKeptAsPngJpegOrGifAndOthersAreWrittenAnewOrRefusedInWords) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string mime;
        std::string file;  // the stored file's name
        bool same_bytes;
    };
    const std::vector<Case> cases = {
        {"photo.webp", picture_fixture("tiny.webp"), "image/png", "photo.png", false},
        {"scan.png", picture_fixture("tiny.tiff"), "image/png", "scan.png", false},
        {"shot.jpg", picture_fixture("tiny.bmp"), "image/png", "shot.png", false},
        {"moving.png", one_pixel_gif, "image/gif", "moving.png", true},
        {"square.webp", square_png(8, true), "image/png", "square.webp", true},
        // By their own names, and under names of no kind at all.
        {"scan.tiff", picture_fixture("tiny.tiff"), "image/png", "scan.png", false},
        {"scan.TIF", picture_fixture("tiny.tiff"), "image/png", "scan.png", false},
        {"shot.bmp", picture_fixture("tiny.bmp"), "image/png", "shot.png", false},
        {"camera-roll", picture_fixture("tiny.bmp"), "image/png", "camera-roll.png", false},
        {"scan.jp2", picture_fixture("tiny.jp2"), "image/png", "scan.png", false},
        {"page.pgm", "P5\n3 2\n255\n\x10\x80\xff\x01\x40\xc0", "image/png", "page.png", false},
        {"sticker.gif.txt", one_pixel_gif, "image/gif", "sticker.gif.txt", true},
    };
    for (const auto& c : cases) {
        auto stored = files.attach(pick(c.name, c.bytes));
        ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
        EXPECT_EQ(stored->view.name, c.name);
        EXPECT_EQ(stored->view.mime, c.mime) << c.name;
        EXPECT_EQ(stored->path, stored->id() + "/" + c.file) << c.name;
        const auto kept = files.model_picture(*stored);
        ASSERT_TRUE(kept) << c.name;
        EXPECT_EQ(kept->first, c.mime) << c.name;
        const auto bytes = base64::decode_strict(kept->second);
        ASSERT_TRUE(bytes);
        // The chip says the size of the person's file, not of the one made from it.
        EXPECT_EQ(stored->view.bytes, c.bytes.size()) << c.name;
        if (c.same_bytes) EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes) << c.name;
        else EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "\x89PNG\r\n\x1a\n") << c.name;
        // What the model is sent is a picture the readers size as the one attached.
        const auto* d = formats::decoders();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->picture_pixels(*bytes), d->picture_pixels(std::span(
                                                 reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())))
            << c.name;
        EXPECT_TRUE(files.file_view(*stored).thumbnail) << c.name;
    }
    // A WebP kept before pictures were written anew goes to a model as PNG.
    auto older = files.attach(pick("older.webp", square_png(8, true)));
    ASSERT_TRUE(older);
    write_file(files.folder() / older->path, picture_fixture("tiny.webp"));
    const auto older_part = files.model_picture(*older);
    ASSERT_TRUE(older_part);
    EXPECT_EQ(older_part->first, "image/png");
    EXPECT_TRUE(older_part->second.starts_with("iVBORw0KGgo"));

    // The phone's pictures follow the same rule, whatever they are called.
    for (const auto& name : {"from-phone.webp", "from-phone.tiff", "from-phone"}) {
        auto received = files.receive(name, b64(picture_fixture("tiny.webp")), std::nullopt, 0);
        ASSERT_TRUE(received) << name << ": " << received.error().message();
        EXPECT_EQ(received->view.mime, "image/png") << name;
        EXPECT_EQ(received->view.bytes, picture_fixture("tiny.webp").size()) << name;
    }

    const auto before = folders();
    // A TIFF the readers cannot take is named as one, as a tiled one is.
    for (const auto& [name, bytes, said] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"notes.webp", "RIFF\x10\x00\x00\x00WEBPVP8 not really", "the picture cannot be read; send it as a PNG or JPEG file"},
             {"cut.png", picture_fixture("tiny.tiff").substr(0, 40),
              "the file is a picture in the TIFF format, which this computer cannot read; save it as PNG or JPEG"}}) {
        auto refused = files.attach(pick(name, bytes));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(reason(refused.error()), said) << name;
    }
    EXPECT_EQ(folders(), before);
}

// A picture of a kind this computer cannot read is refused by its kind,
// under its own name, another picture's or none, by either door; the other
// kinds' names keep their kinds, and text that only begins like a picture
// stays text.
TEST_F(AttachmentsTest, PicturesOfKindsNotReadHereAreRefusedByTheirKindWhateverTheirName) {
    const auto refusal = [](std::string_view kind) {
        return fmt::format("the file is a picture in the {} format, which this computer cannot read; save it as PNG "
                           "or JPEG", kind);
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"IMG_4410.heic", picture_fixture("tiny.heic"), "HEIC"},
        {"IMG_4410.HEIF", picture_fixture("tiny.heic"), "HEIC"},
        {"IMG_4410.jpg", picture_fixture("tiny.heic"), "HEIC"},
        {"notes.txt", picture_fixture("tiny.heic"), "HEIC"},
        {"cover.avif", picture_fixture("tiny.avif"), "AVIF"},
        {"cover.png", picture_fixture("tiny.avif"), "AVIF"},
        {"wave.webp", picture_fixture("tiny-animated.webp"), "animated WebP"},
        // Its animation flag cleared, its frames still in their chunks.
        {"still.webp", picture_fixture("tiny-animated.webp").replace(20, 1, 1, '\x00'), "animated WebP"},
        {"art.jxl", "\xFF\x0A" + std::string(30, '\x02'), "JPEG XL"},
    };
    const auto before = folders();
    for (const auto& c : cases) {
        auto attached = files.attach(pick(c.name, c.bytes));
        ASSERT_FALSE(attached) << c.name;
        EXPECT_EQ(reason(attached.error()), refusal(c.kind)) << c.name;
        auto received = files.receive(c.name, b64(c.bytes), std::nullopt, 0);
        ASSERT_FALSE(received) << c.name;
        EXPECT_EQ(reason(received.error()), refusal(c.kind)) << c.name;
    }
    EXPECT_EQ(folders(), before) << "a refusal leaves no folder";

    // Text that begins as a weak picture signature ("BM…", "P3 ") keeps the
    // kind its name gives; under a picture's name or none it is a picture.
    const std::string ascii_pnm = "P3\n1 1\n255\n0 0 0\n";
    auto text = files.attach(pick("plan.txt", ascii_pnm));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->view.kind, "document");
    auto letter = files.attach(pick("BMW.txt", "BMW service due in March\n"));
    ASSERT_TRUE(letter) << letter.error().message();
    EXPECT_EQ(letter->view.mime, "text/plain");
    auto picture = files.attach(pick("plan", ascii_pnm));
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_EQ(picture->view.mime, "image/png");
    // A HEIC's head read whole: a file of fewer bytes than the head is judged as far as it goes.
    EXPECT_EQ(reason(files.attach(pick("IMG.heic", picture_fixture("tiny.heic").substr(0, 12))).error()), refusal("HEIC"));
}

// Real files of the kinds that are written anew, in forms the readers do
// not take (a run-length BMP, a tiled TIFF),
// are refused by their kind, and a PDF under a picture's name or none is
// the document its bytes say.
TEST_F(AttachmentsTest, FormsOfAConvertedKindTheReadersDoNotTakeAreRefusedByTheirKind) {
    for (const auto& [name, fixture, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"scan.bmp", "tiny-rle.bmp", "BMP"},
             {"scan.tiff", "tiny-tiled.tiff", "TIFF"},
             {"scan.png", "tiny-tiled.tiff", "TIFF"}}) {
        auto attached = files.attach(pick(name, picture_fixture(fixture)));
        if (attached) {
            EXPECT_EQ(attached->view.mime, "image/png") << name;
            continue;
        }
        EXPECT_NE(reason(attached.error()).find(kind), std::string::npos) << name << ": " << reason(attached.error());
    }
    const std::string pdf = tiny_pdf("Invoice 42");
    for (const auto& name : {"invoice.png", "invoice"}) {
        auto attached = files.attach(pick(name, pdf));
        ASSERT_TRUE(attached) << name << ": " << attached.error().message();
        EXPECT_EQ(attached->view.mime, "application/pdf") << name;
    }
}

// A BMP of w x h pixels whose colours come from colour(x, y): 24 bits a
// pixel as every reader takes it, or laid out by colour masks (16 or 32
// bits, the 40-byte header with its masks after it or the 124-byte one with
// them inside, rows bottom-up or top-down) as graphics programs write a
// picture with an alpha channel.
struct BmpForm {
    std::uint32_t bits = 24;
    std::uint32_t header = 40;
    bool top_down = false;
    std::uint32_t red = 0, green = 0, blue = 0, alpha = 0;
    // Uncompressed: the masks are the fixed ones of its bits and not written.
    bool plain = false;
};
std::string bmp_of(std::uint32_t w, std::uint32_t h, const BmpForm& f,
                   const std::function<std::array<std::uint32_t, 3>(std::uint32_t, std::uint32_t)>& colour) {
    const std::uint32_t masks = f.bits != 24 && !f.plain && f.header == 40 ? 12 : 0;
    const std::uint32_t data = 14 + f.header + masks;
    const std::uint32_t row = (w * f.bits + 31) / 32 * 4;
    std::string out(data + row * h, '\0');
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, static_cast<std::uint32_t>(out.size()), 4);
    put(10, data, 4);
    put(14, f.header, 4);
    put(18, w, 4);
    put(22, f.top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h, 4);
    put(26, 1, 2);
    put(28, f.bits, 2);
    put(30, f.bits == 24 || f.plain ? 0 : 3, 4);
    if (f.bits != 24 && !f.plain) {
        put(54, f.red, 4);
        put(58, f.green, 4);
        put(62, f.blue, 4);
        if (f.header > 40) put(66, f.alpha, 4);
    }
    auto place = [](std::uint32_t value, std::uint32_t mask) {
        if (mask == 0) return 0u;
        const int shift = std::countr_zero(mask);
        const std::uint32_t top = mask >> shift;
        return ((value * top + 127) / 255) << shift;
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t stored = f.top_down ? y : h - 1 - y;
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto [r, g, b] = colour(x, y);
            const std::size_t at = data + stored * row + x * (f.bits / 8);
            if (f.bits == 24) {
                put(at, b | g << 8 | r << 16, 3);
            } else {
                // The alpha is half: a reader that keeps it would show another picture.
                put(at, place(r, f.red) | place(g, f.green) | place(b, f.blue) | place(128, f.alpha), f.bits / 8);
            }
        }
    }
    return out;
}

// A BMP laid out by colour masks is read as the same picture as its 24-bit
// form, by the conversion at attach and the words reader alike; one cut
// short is refused, never read past its end.
TEST_F(AttachmentsTest, ABmpLaidOutByColourMasksIsReadAsItsTwentyFourBitForm) {
    const auto* d = formats::decoders();
    ASSERT_TRUE(d && d->convert_picture && d->picture_pixels);
    auto span_of = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const auto stripes = [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint32_t, 3>{x % 2 ? 255u : 0u, y % 2 ? 255u : 0u, (x / 2 + y) % 2 ? 255u : 0u};
    };
    const auto full = bmp_of(7, 5, {}, stripes);
    const auto want = d->convert_picture(span_of(full), 1u << 20);
    ASSERT_TRUE(want);
    const std::vector<std::pair<std::string, BmpForm>> forms = {
        {"32-bit, the 124-byte header, as graphics programs write it", {32, 124, false, 0xff0000, 0xff00, 0xff, 0xff000000}},
        {"32-bit, top-down", {32, 124, true, 0xff0000, 0xff00, 0xff, 0xff000000}},
        {"32-bit, the 40-byte header and its masks, red lowest", {32, 40, false, 0xff, 0xff00, 0xff0000, 0}},
        {"16-bit 5-6-5", {16, 40, false, 0xf800, 0x07e0, 0x001f, 0}},
        {"16-bit 5-5-5 with an alpha bit", {16, 108, true, 0x7c00, 0x03e0, 0x001f, 0x8000}},
        // Uncompressed, after each header size, the 52 and 56-byte ones included.
        {"32-bit uncompressed, the 40-byte header", {32, 40, false, 0xff0000, 0xff00, 0xff, 0, true}},
        {"32-bit uncompressed, the 52-byte header", {32, 52, false, 0xff0000, 0xff00, 0xff, 0, true}},
        {"32-bit uncompressed, the 56-byte header, top-down", {32, 56, true, 0xff0000, 0xff00, 0xff, 0, true}},
        {"32-bit uncompressed, the 124-byte header", {32, 124, false, 0xff0000, 0xff00, 0xff, 0, true}},
        {"16-bit uncompressed, the 52-byte header", {16, 52, false, 0x7c00, 0x03e0, 0x001f, 0, true}},
        {"16-bit uncompressed, the 56-byte header", {16, 56, true, 0x7c00, 0x03e0, 0x001f, 0, true}},
    };
    for (const auto& [name, form] : forms) {
        const auto bmp = bmp_of(7, 5, form, stripes);
        EXPECT_EQ(d->picture_pixels(span_of(bmp)), 35) << name;
        const auto got = d->convert_picture(span_of(bmp), 1u << 20);
        ASSERT_TRUE(got) << name << ": " << got.error();
        EXPECT_EQ(got->bytes, want->bytes) << name;
        auto attached = files.attach(pick("logo.bmp", bmp));
        ASSERT_TRUE(attached) << name << ": " << attached.error().message();
        EXPECT_EQ(attached->view.mime, "image/png") << name;
        auto cut = files.attach(pick("cut.bmp", bmp.substr(0, bmp.size() - 3)));
        ASSERT_FALSE(cut) << name;
        EXPECT_NE(reason(cut.error()).find("BMP"), std::string::npos) << name;
    }
    // Pixels said to start inside the headers, or masks said to follow a
    // 40-byte header where the pixels already begin, are refused by the
    // kind's name, never read with header bytes as pixels or pixels as masks.
    const auto warm = [](std::uint32_t x, std::uint32_t y) { return std::array<std::uint32_t, 3>{200u, 100u + x, 50u + y}; };
    const auto with_offset = [](std::string bmp, std::uint32_t at) {
        for (int i = 0; i < 4; ++i) bmp[10 + i] = static_cast<char>((at >> (8 * i)) & 0xff);
        return bmp;
    };
    std::string maskless = bmp_of(7, 5, {32, 40, false, 0xff0000, 0xff00, 0xff, 0}, warm);
    maskless.erase(54, 12);
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"BI_BITFIELDS after a 40-byte header without its masks", with_offset(maskless, 54)},
        {"32-bit masked, pixels said to start inside its 124-byte header",
         with_offset(bmp_of(7, 5, {32, 124, false, 0xff0000, 0xff00, 0xff, 0xff000000}, warm), 54)},
        {"32-bit uncompressed, pixels said to start inside its 40-byte header",
         with_offset(bmp_of(7, 5, {32, 40, false, 0, 0, 0, 0, true}, warm), 30)},
    };
    for (const auto& [name, bmp] : broken) {
        EXPECT_FALSE(d->convert_picture(span_of(bmp), 1u << 20)) << name;
        auto refused = files.attach(pick("logo.bmp", bmp));
        EXPECT_FALSE(refused) << name;
        if (!refused) {
            EXPECT_NE(reason(refused.error()).find("the BMP format"), std::string::npos) << name << ": " << reason(refused.error());
        }
    }
    // The file a graphics program writes by default for a picture with alpha.
    auto written = files.attach(pick("logo.bmp", picture_fixture("tiny-32.bmp")));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->view.mime, "image/png");
    EXPECT_EQ(d->picture_pixels(span_of(picture_fixture("tiny-32.bmp"))), 6);
}

// A BMP's size is read from its header, as its pixel count is, never by
// decoding it: a short file claiming a large picture has that size, which
// the pixel budget then refuses, not "no size".
TEST(PictureSize, ABmpsSizeIsItsHeadersAsItsPixelCountIs) {
    const auto* d = formats::decoders();
    ASSERT_TRUE(d && d->picture_size && d->picture_pixels);
    auto span_of = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const auto put = [](std::string& b, std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The file header and an information header of `info` bytes, with a few
    // bytes of pixels at most.
    const auto header = [&](std::uint32_t info, std::uint32_t w, std::int32_t h, std::uint32_t bits) {
        std::string b(14 + info + 8, '\0');
        b[0] = 'B';
        b[1] = 'M';
        put(b, 2, static_cast<std::uint32_t>(b.size()), 4);
        put(b, 10, 14 + info, 4);
        put(b, 14, info, 4);
        if (info == 12) {
            put(b, 18, w, 2);
            put(b, 20, static_cast<std::uint32_t>(h), 2);
            put(b, 22, 1, 2);
            put(b, 24, bits, 2);
        } else {
            put(b, 18, w, 4);
            put(b, 22, static_cast<std::uint32_t>(h), 4);
            put(b, 26, 1, 2);
            put(b, 28, bits, 2);
        }
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    const Case cases[] = {
        {"the 12-byte header's 16-bit fields", header(12, 8, 8, 24), std::pair{8u, 8u}},
        {"one bit a pixel, 16000 x 16000 claimed in a few bytes", header(40, 16000, 16000, 1), std::pair{16000u, 16000u}},
        {"24 bits, top-down", header(40, 30000, -20000, 24), std::pair{30000u, 20000u}},
        {"24 bits, the 124-byte header", header(124, 7, 5, 24), std::pair{7u, 5u}},
        {"no columns", header(40, 0, 5, 24), std::nullopt},
        {"a negative width", header(40, 0xFFFFFFF9u, 5, 24), std::nullopt},
    };
    for (const auto& c : cases) {
        std::uint32_t width = 0, height = 0;
        const bool read = d->picture_size(span_of(c.bytes), width, height);
        EXPECT_EQ(read ? std::optional(std::pair(width, height)) : std::nullopt, c.size) << c.name;
        if (c.size) {
            EXPECT_EQ(d->picture_pixels(span_of(c.bytes)), std::int64_t{c.size->first} * c.size->second) << c.name;
        }
    }
}

// The size a model's reader decodes a picture at, read from its kept
// file's header: of each kind a model is handed, and of one written anew;
// a GIF whose first frame passes its screen has no size its header settles;
// a refused picture and a file that is no picture are not handed at all.
TEST_F(AttachmentsTest, APicturesSizeIsWhatItsKeptHeaderSays) {
    std::string wide_frame = one_pixel_gif;
    wide_frame[32] = '\x02';  // the first frame is 2 pixels wide on a 1-pixel screen
    const std::string noise = noisy_bmp(64);
    const auto jpeg = formats::decoders()->convert_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size()), 8000);
    ASSERT_TRUE(jpeg && jpeg->jpeg);
    struct Case {
        std::string name, bytes;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    const Case cases[] = {
        {"square.png", square_png(9, true), std::pair{9u, 9u}},
        {"dot.gif", one_pixel_gif, std::pair{1u, 1u}},
        {"wide.gif", wide_frame, std::pair{0u, 0u}},
        {"noise.jpg", std::string(jpeg->bytes.begin(), jpeg->bytes.end()), std::pair{64u, 64u}},
        {"plasma.webp", picture_fixture("plasma.webp"), std::pair{1400u, 1400u}},
    };
    for (const auto& c : cases) {
        auto stored = files.attach(pick(c.name, c.bytes));
        ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
        EXPECT_EQ(files.model_picture_size(*stored), c.size) << c.name;
    }
    auto refused = files.attach(pick("refused.png", square_png(12, true)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(files.model_picture_size(*refused), (std::pair{12u, 12u}));
    ASSERT_TRUE(files.mark_refused(*refused, "picture 1 could not be decoded"));
    EXPECT_EQ(files.model_picture_size(*refused), std::nullopt);
    auto text = files.attach(pick("notes.txt", "some notes"));
    ASSERT_TRUE(text);
    EXPECT_EQ(files.model_picture_size(*text), std::nullopt);
}

// The thumbnail follows the kept file's own size: a small picture written
// anew as a PNG of more than a megabyte shows none, and its chip still
// says the small file's size.
TEST_F(AttachmentsTest, AThumbnailIsOnlyOfAKeptFileWithinItsBound) {
    const std::string webp = picture_fixture("plasma.webp");  // 1400 × 1400 in 16 KB
    auto stored = files.attach(pick("plasma.webp", webp));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->view.bytes, webp.size());
    const auto kept = files.model_picture(*stored);
    ASSERT_TRUE(kept);
    ASSERT_GT(base64::decode_strict(kept->second)->size(), chat::thumbnail_limit);
    EXPECT_FALSE(files.file_view(*stored).thumbnail);
}

// Written anew, a picture is PNG unless that passes the bound, then JPEG;
// one that passes it either way, or whose header claims too many pixels, is
// refused.
TEST(ConvertPicture, PngThenJpegWithinTheBound) {
    const auto* d = formats::decoders();
    ASSERT_TRUE(d && d->convert_picture);
    const std::string bmp = noisy_bmp(64);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(bmp.data()), bmp.size());
    auto png = d->convert_picture(bytes, bmp.size() * 2);
    ASSERT_TRUE(png);
    EXPECT_FALSE(png->jpeg);
    ASSERT_GT(png->bytes.size(), 8000u) << "the noise keeps the PNG large";
    auto jpeg = d->convert_picture(bytes, 8000);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_TRUE(jpeg->jpeg);
    EXPECT_LE(jpeg->bytes.size(), 8000u);
    EXPECT_EQ(d->picture_pixels(jpeg->bytes), 64 * 64);
    EXPECT_EQ(d->convert_picture(bytes, 100).error(), -5);
    const std::string huge = square_png(60'000, false);
    EXPECT_EQ(d->convert_picture(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()), 1u << 30)
                  .error(),
              -4);
}

// A picture whose decoding asks far more work than its bytes is refused in
// words at attach, before a decoder walks it, and within moments; ordinary
// pictures of the same forms are kept, and an arithmetic-coded JPEG, which
// the engine's reader does not take, is written anew as one it does.
TEST_F(AttachmentsTest, PicturesThatAskFarMoreDecodingThanTheirBytesAreRefusedInWords) {
    ASSERT_TRUE(write_costly_pictures(picks.path() / "made"));
    const auto made = [&](const char* name) { return read_file(picks.path() / "made" / name); };
    struct Case { const char* name; const char* words; };
    const std::vector<Case> cases = {
        {"scans-130000.jpg", "the picture is a progressive JPEG of 130000 scans, more than the 100 a picture is read in"},
        {"scans-130000-small.jpg", "the picture is a progressive JPEG of 130000 scans"},
        {"lossless.jpg", "the picture is a lossless or hierarchical JPEG"},
        {"inflates-past.png", "the picture is a PNG whose data inflates past the 3630 bytes its pixels take"},
        {"many-ztxt.png", "the picture is a PNG of 200 compressed text or profile chunks"},
        // A sequential frame reads each colour component in one scan.
        {"sequential-100.jpg", "the picture is a sequential JPEG of 100 scans, more than its 1 colour component takes"},
        {"sequential-130000.jpg", "the picture is a sequential JPEG of 130000 scans, more than its 1 colour component takes"},
        {"arithmetic-130000.jpg", "the picture is a progressive JPEG of 130000 scans, more than the 100"},
        {"behind-markers-130000.jpg", "the picture is a progressive JPEG of 130000 scans, more than the 100"},
        {"restarts-130000.jpg", "the picture is a progressive JPEG of 130000 scans, more than the 100"},
        // Within the scan limit, each of its scans of one byte decoding every block's coefficients.
        {"one-byte-scans-100.jpg", "the picture is a JPEG whose scans go over its blocks 103 times, more than the 5"},
        // Within the pass limit, over four colour planes or with a long code
        // its decoder reads again and again: seconds of decoding each.
        {"four-planes-at-passes.jpg", "the picture is a JPEG whose scans and colour planes ask about 6910 ms of decoding, more than the 2500 ms"},
        {"long-codes.jpg", "the picture is a JPEG whose scans and colour planes ask about 5471 ms of decoding, more than the 2500 ms"},
    };
    ASSERT_LE(made("scans-130000.jpg").size(), chat::image_limit);
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        auto refused = files.attach(pick(c.name, made(c.name)));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.name;
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(reason(refused.error()).rfind(c.words, 0), 0u) << reason(refused.error());
        EXPECT_NE(reason(refused.error()).find(", which asks too much work to read; save it again as PNG or JPEG"),
                  std::string::npos)
            << reason(refused.error());
        const std::string bytes = made(c.name);
        EXPECT_EQ(chat::check_picture(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                  chat::PictureCheck::too_costly)
            << c.name;
    }
    EXPECT_EQ(folders(), 0u);
    // Past the pixel budget, its rows all there (1.6 GB once inflated): refused
    // for its size from the header, not after inflating them.
    {
        const std::string bytes = made("pixels-past.png");
        ASSERT_LE(bytes.size(), chat::image_limit);
        const auto t0 = std::chrono::steady_clock::now();
        auto refused = files.attach(pick("pixels-past.png", bytes));
        EXPECT_EQ(chat::check_picture(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                  chat::PictureCheck::too_large);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        ASSERT_FALSE(refused);
        EXPECT_EQ(reason(refused.error()), "the picture is larger than 50 megapixels; send a smaller copy of it");
    }
    auto kept = files.attach(pick("scans-10.jpg", made("scans-10.jpg")));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->view.mime, "image/jpeg");
    auto chunks = files.attach(pick("tiny-idat.png", made("tiny-idat.png")));
    ASSERT_TRUE(chunks) << chunks.error().message();
    EXPECT_EQ(chunks->view.mime, "image/png");
    auto arithmetic = files.attach(pick("arithmetic.jpg", made("arithmetic.jpg")));
    ASSERT_TRUE(arithmetic) << arithmetic.error().message();
    EXPECT_EQ(arithmetic->view.mime, "image/png");
    EXPECT_EQ(arithmetic->view.name, "arithmetic.jpg");

    // A stored picture of that form (restored, synced, or kept before this
    // rule) is not given to a model.
    auto stored = files.attach(pick("old.jpg", made("scans-10.jpg")));
    ASSERT_TRUE(stored);
    const std::string costly = made("scans-130000.jpg");
    ASSERT_TRUE(at_rest::write_protected(files.stored_file(*stored)->path,
                                         std::span(reinterpret_cast<const std::uint8_t*>(costly.data()), costly.size())));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(files.model_picture(*stored).error(), chat::PictureCheck::too_costly);
    EXPECT_FALSE(files.image_part(*stored));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A FIFO, a socket or a link to /dev/zero at a refusal mark's name (put
// there in the data folder) neither holds the mark nor takes it: the
// picture is marked within moments and never given to a model again; a
// stored file of the same kind is refused in words, not waited on.
TEST_F(AttachmentsTest, ARefusalMarkIsWrittenWhateverSitsAtItsName) {
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> kinds = {
        {"a FIFO", plant_fifo},
        {"a link to /dev/zero", plant_device_link},
        {"a dangling link", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.string() + ".gone", p); }},
    };
    for (const auto& [kind, plant] : kinds) {
        auto picture = files.attach(pick("p.png", square_png(8, true)));
        ASSERT_TRUE(picture) << picture.error().message();
        const auto folder = files.stored_file(*picture)->path.parent_path();
        plant(folder / "refused");
        EXPECT_FALSE(files.is_refused(*picture)) << kind;
        EXPECT_TRUE(finishes_within(5, [&] { return files.mark_refused(*picture, "picture 1 could not be decoded").has_value(); }))
            << kind;
        EXPECT_TRUE(files.is_refused(*picture)) << kind;
        EXPECT_FALSE(files.model_picture(*picture)) << kind;
        // The writer itself, at a name the mark does not clear first: refused in words.
        if (kind == "a dangling link") continue;
        plant(folder / "other");
        const std::vector<std::uint8_t> bytes{'w', 'o', 'r', 'd', 's'};
        EXPECT_TRUE(finishes_within(5, [&] {
            auto written = at_rest::write_protected(folder / "other", bytes);
            return !written && written.error().message.starts_with("found a ");
        })) << kind;
    }
}

// The refusal mark is written in the attachment's own folder and nowhere a
// link leads: that folder moved elsewhere and linked back takes no mark, and
// a mark found through the link is none.
TEST_F(AttachmentsTest, ARefusalMarkIsNeverWrittenOrReadThroughALinkedFolder) {
    auto picture = files.attach(pick("p.png", square_png(8, true)));
    ASSERT_TRUE(picture) << picture.error().message();
    const auto own = files.folder() / picture->id();
    TempDir elsewhere;
    fs::rename(own, elsewhere / "moved");
    fs::create_directory_symlink(elsewhere / "moved", own);
    EXPECT_FALSE(files.mark_refused(*picture, "picture 1 could not be decoded"));
    EXPECT_FALSE(fs::exists(elsewhere / "moved" / "refused")) << "no mark written through the link";
    write_file(elsewhere / "moved" / "refused", "a mark put there by hand");
    EXPECT_FALSE(files.is_refused(*picture)) << "no mark read through the link";
}

TEST_F(AttachmentsTest, APictureMarkedRefusedIsNeverGivenToAModelAgain) {
    auto picture = files.attach(pick("p.png", square_png(8, true)));
    ASSERT_TRUE(picture) << picture.error().message();
    auto other = files.attach(pick("q.png", square_png(9, true)));
    ASSERT_TRUE(other);
    ASSERT_TRUE(files.model_picture(*picture));
    EXPECT_FALSE(files.is_refused(*picture));
    ASSERT_TRUE(files.mark_refused(*picture, "picture 1 could not be decoded"));
    EXPECT_TRUE(files.is_refused(*picture));
    EXPECT_FALSE(files.model_picture(*picture));
    EXPECT_FALSE(files.image_part(*picture));
    EXPECT_TRUE(files.model_picture(*other)) << "only the refused one";
    EXPECT_TRUE(files.file_view(*picture).thumbnail) << "the person still sees it";
}

TEST_F(AttachmentsTest, APdfThatInflatesWithoutEndIsRefusedAndItsMemoryReturns) {
    const std::string bomb = pdf_bomb();
    ASSERT_LT(bomb.size(), 1u << 20);
    const auto before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto refused = files.attach(pick("bomb.pdf", bomb));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused);
    EXPECT_TRUE(reason(refused.error()).starts_with("Cannot read text from that PDF: it ")) << reason(refused.error());
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_LT(resident_bytes(), before + (64u << 20)) << "the read's memory went with it";
    EXPECT_EQ(folders(), 0u);

    // Each budget refuses with its own sentence; a small PDF fits them all.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(bomb.data()), bomb.size());
    auto out_of_memory = pdf_text::text_layer(bytes, {.memory_bytes = 64u << 20, .time = std::chrono::seconds(60)});
    ASSERT_FALSE(out_of_memory);
    EXPECT_EQ(out_of_memory.error().detail, "it needs more memory than Tolvar gives one file, so it was not read");
    auto out_of_time = pdf_text::text_layer(bytes, {.memory_bytes = 16ull << 30, .time = std::chrono::milliseconds(300)});
    ASSERT_FALSE(out_of_time);
    EXPECT_EQ(out_of_time.error().detail, "it took too long to read, so it was not read");
    const std::string small = tiny_pdf("Quarterly figures");
    const auto small_bytes = std::span(reinterpret_cast<const std::uint8_t*>(small.data()), small.size());
    auto read = pdf_text::text_layer(small_bytes, {.memory_bytes = 256u << 20, .time = std::chrono::seconds(10)});
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_NE(read->find("Quarterly figures"), std::string::npos);
    auto pages = pdf_text::text_layer(small_bytes, {.pages = 0});
    ASSERT_FALSE(pages);
    EXPECT_EQ(pages.error().detail, "it has more than 0 pages");
}

// What a picked path may lead to beyond the file it names: a link, the
// kernel's files, a data-folder file under a second name.
TEST_F(AttachmentsTest, AttachReachesNoLinkNoSystemFileAndNoDataFile) {
    write_file(data.path() / "settings.json", "{\"secret\": 1}");
    fs::create_directories(data.path() / "deep" / "er");
    write_file(data.path() / "deep" / "er" / "notes.md", "kept");
    fs::create_symlink("/proc/self/environ", picks.path() / "env.txt");
    fs::create_symlink(data.path() / "settings.json", picks.path() / "settings.txt");
    fs::create_symlink(pick("plain.txt", "fine"), picks.path() / "to-plain.txt");
    fs::create_symlink("/proc/self", picks.path() / "me");
    fs::create_hard_link(data.path() / "settings.json", picks.path() / "hard.txt");
    fs::create_hard_link(data.path() / "deep" / "er" / "notes.md", picks.path() / "hard-deep.md");
    const auto before = folders();
    struct Case {
        fs::path path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {picks.path() / "env.txt", "the file is a link; attach the file it points to"},
        {picks.path() / "settings.txt", "the file is a link; attach the file it points to"},
        {picks.path() / "to-plain.txt", "the file is a link; attach the file it points to"},
        {"/proc/self/environ", "that is not a regular file"},
        {picks.path() / "me" / "environ", "that is not a regular file"},
        {picks.path() / "hard.txt", "This file cannot be opened here."},
        {picks.path() / "hard-deep.md", "This file cannot be opened here."},
    };
    for (const auto& c : cases) {
        auto refused = files.attach(c.path);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(reason(refused.error()), c.reason) << c.path;
    }
    EXPECT_EQ(folders(), before) << "a refusal leaves no folder";

    // A file with a second name outside the data folder is still attached.
    write_file(picks.path() / "mine.txt", "mine");
    fs::create_hard_link(picks.path() / "mine.txt", picks.path() / "also-mine.txt");
    auto twice = files.attach(picks.path() / "also-mine.txt");
    ASSERT_TRUE(twice) << twice.error().message();
    EXPECT_EQ(files.stored_text(*twice), "mine");
}

TEST_F(AttachmentsTest, ShownNamesHoldNoDirectionControls) {
    // "invoice<RLO>fdp.txt" would show as "invoicetxt.pdf".
    auto attached = files.attach(pick("invoice\u202Efdp.txt", "text"));
    ASSERT_TRUE(attached) << attached.error().message();
    EXPECT_EQ(attached->view.name, "invoicefdp.txt");
    auto received = files.receive("cv\u2067\u200F\u061Cgpj.txt\u2069", std::nullopt, std::string("t"), 1);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(received->view.name, "cvgpj.txt");
    for (const char* name : {"a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2068g\u200Eh", "\u202Eabcdefgh"})
        EXPECT_EQ(chat::safe_attachment_name(name).size(), 8u) << name;
    // The same rule as every shown name: joined emoji stay one picture, a
    // joiner or a zero-width space between letters goes.
    struct Case { std::string in, out; } cases[] = {
        {"family \U0001F468\u200D\U0001F469\u200D\U0001F467.txt", "family \U0001F468\u200D\U0001F469\u200D\U0001F467.txt"},
        {"\U0001F3F3\uFE0F\u200D\U0001F308 notes.md", "\U0001F3F3\uFE0F\u200D\U0001F308 notes.md"},
        {"in\u200Dvo\u200Bice.txt", "invoice.txt"},
        {"a/b:c.txt", "a_b_c.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::safe_attachment_name(c.in), c.out) << c.in;
    auto joined = files.receive("crew \U0001F469\u200D\U0001F680.txt", std::nullopt, std::string("t"), 1);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(joined->view.name, "crew \U0001F469\u200D\U0001F680.txt");
}

TEST_F(AttachmentsTest, LongTextIsCutAndItsLengthKept) {
    const std::string exact(chat::kept_text_bytes, 'a');
    auto whole = files.attach(pick("exact.txt", exact));
    ASSERT_TRUE(whole);
    EXPECT_FALSE(fs::exists(files.folder() / whole->id() / "text.cut"));
    auto cut = files.attach(pick("long.txt", exact + "b"));
    ASSERT_TRUE(cut);
    auto prompt = files.prompt_text(*cut, false);
    EXPECT_TRUE(prompt.cut);
    EXPECT_EQ(prompt.full_length, 65'537u);
    EXPECT_EQ(prompt.text.size(), chat::kept_text_bytes);

    // Without its text.txt the file is read again; without the file, unreadable.
    fs::remove(files.folder() / cut->id() / "text.txt");
    fs::remove(files.folder() / cut->id() / "text.cut");
    prompt = files.prompt_text(*cut, false);
    EXPECT_EQ(prompt.full_length, 65'537u);
    EXPECT_TRUE(prompt.cut);
    fs::remove(files.folder() / cut->path);
    prompt = files.prompt_text(*cut, false);
    EXPECT_TRUE(prompt.unreadable);
    EXPECT_EQ(prompt.text, "");
}

// Each file an attachment keeps is read within its kind's bound: at the bound
// it is read, one byte past it or as a sparse file of 100 GB it is refused
// before a byte is read, and the door says so: a record past its bound in
// words, kept text past its bound read again from the file it came from, a
// kept file past its kind's limit as unreadable, a picture as too large.
TEST_F(AttachmentsTest, EachKeptFileIsReadWithinItsKindsBound) {
    auto notes = files.attach(pick("notes.txt", "the kept words"));
    ASSERT_TRUE(notes) << notes.error().message();
    const fs::path dir = files.folder() / notes->id();
    const std::string record = read_file(dir / "meta.json");
    const auto sized = [](std::uint64_t size, char fill) { return std::string(size, fill); };
    const auto sparse = [](const fs::path& at) {
        fs::remove(at);
        std::ofstream(at, std::ios::binary);
        fs::resize_file(at, 100ull << 30);
    };
    const auto record_reads = [&] { return files.get(notes->id()).has_value(); };
    const auto record_refused_in_words = [&] {
        auto got = files.get(notes->id());
        return !got && reason(got.error()).find("larger than the 16 KB a record can be") != std::string::npos;
    };

    // The record, padded with spaces that JSON reads past.
    write_file(dir / "meta.json", record + sized(chat::meta_record_bytes - record.size(), ' '));
    EXPECT_TRUE(record_reads());
    write_file(dir / "meta.json", record + sized(chat::meta_record_bytes + 1 - record.size(), ' '));
    EXPECT_TRUE(record_refused_in_words());
    sparse(dir / "meta.json");
    EXPECT_TRUE(finishes_within(10, record_refused_in_words));
    write_file(dir / "meta.json", record);

    // The kept text; past its bound the file it came from is read again.
    write_file(dir / "text.txt", sized(chat::kept_text_bytes, 'k'));
    EXPECT_EQ(files.prompt_text(*notes, false).text, sized(chat::kept_text_bytes, 'k'));
    write_file(dir / "text.txt", sized(chat::kept_text_bytes + 1, 'k'));
    EXPECT_EQ(files.prompt_text(*notes, false).text, "the kept words");
    sparse(dir / "text.txt");
    EXPECT_TRUE(finishes_within(10, [&] { return files.prompt_text(*notes, false).text == "the kept words"; }));
    EXPECT_FALSE(files.stored_text(*notes));

    // The file itself, at its kind's limit and past it, with no kept text beside it.
    fs::remove(dir / "text.txt");
    write_file(dir / "notes.txt", sized(chat::text_limit, 'n'));
    EXPECT_EQ(files.prompt_text(*notes, false).text.size(), chat::kept_text_bytes);
    write_file(dir / "notes.txt", sized(chat::text_limit + 1, 'n'));
    EXPECT_TRUE(files.prompt_text(*notes, false).unreadable);
    sparse(dir / "notes.txt");
    EXPECT_TRUE(finishes_within(10, [&] { return files.prompt_text(*notes, false).unreadable; }));

    // A picture's kept file, past the picture limit.
    auto gif = files.attach(pick("dot.gif", one_pixel_gif));
    ASSERT_TRUE(gif) << gif.error().message();
    const fs::path kept = files.folder() / gif->path;
    write_file(kept, one_pixel_gif + sized(chat::image_limit - one_pixel_gif.size(), '\0'));
    EXPECT_TRUE(files.model_picture(*gif));
    write_file(kept, one_pixel_gif + sized(chat::image_limit + 1 - one_pixel_gif.size(), '\0'));
    EXPECT_EQ(files.model_picture(*gif).error(), chat::PictureCheck::too_large);
    sparse(kept);
    EXPECT_TRUE(finishes_within(10, [&] {
        return !files.model_picture(*gif) && !files.image_data(gif->id()) && !files.file_view(*gif).thumbnail;
    }));
}

// A removal list from a record may hold anything: an empty or path-like
// entry removes nothing, and the valid entry beside it only its own folder.
TEST_F(AttachmentsTest, BulkRemovalSkipsEmptyAndPathLikeEntries) {
    write_file(data.path() / "canary", "secret");
    auto keep = files.receive("keep.txt", std::nullopt, std::string("keep"), 4);
    ASSERT_TRUE(keep) << keep.error().message();
    const std::vector<std::string> bad = {"", "/", ".", "..", "./", "/" + keep->id(), "../canary", "../attachments",
                                          keep->id() + "/..", keep->id() + "/../../canary", "zz", " " + keep->id(), "..\\x"};
    for (const auto& entry : bad) {
        auto gone = files.receive("gone.txt", std::nullopt, std::string("gone"), 4);
        ASSERT_TRUE(gone) << gone.error().message();
        files.remove_paths({{entry}, {gone->path}});
        EXPECT_FALSE(fs::exists(files.folder() / gone->id())) << "the valid entry beside \"" << entry << "\" is removed";
        EXPECT_TRUE(fs::exists(files.folder() / keep->id() / "meta.json")) << "\"" << entry << "\" removed another attachment";
        EXPECT_EQ(read_file(data.path() / "canary"), "secret") << entry;
        ASSERT_TRUE(fs::is_directory(files.folder())) << "\"" << entry << "\" removed the attachments folder";
    }
    EXPECT_EQ(folders(), 1u);
}

TEST(CutText, CutsAtALateLineBreakOrACharacterBoundary) {
    std::string text(70'000, 'x');
    text[40'000] = '\n';
    EXPECT_EQ(chat::cut_text(text, 65'536).size(), 40'000u);
    text[40'000] = 'x';
    text[30'000] = '\n';
    EXPECT_EQ(chat::cut_text(text, 65'536).size(), 65'536u);
    std::string accents = std::string(65'535, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(chat::cut_text(accents, 65'536).size(), 65'535u);
}

TEST_F(AttachmentsTest, ReceivedFilesHaveSafeNamesAndStrictBase64) {
    auto doc = files.receive("a:b/c.txt", std::nullopt, std::string("hello"), 5);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->view.name, "a_b_c.txt");
    EXPECT_EQ(doc->path, doc->id() + "/text.txt");
    EXPECT_EQ(files.file_view(*doc).preview, "hello");
    auto picture = files.receive("p.png", b64(square_png(4, true)), std::nullopt, 99);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->view.bytes, square_png(4, true).size());
    EXPECT_EQ(files.image_data(picture->id()), (std::pair<std::string, std::string>{"image/png", b64(square_png(4, true))}));
    const auto before = folders();
    struct Case {
        std::string name;
        std::optional<std::string> picture;
        std::optional<std::string> text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"...", std::nullopt, std::string("x"), "the file has no usable name"},
        {"p.png", std::string("aGVsbG8"), std::nullopt, "the picture arrived as text that is not base64"},
        {"p.png", std::string("aG=sbG8="), std::nullopt, "the picture arrived as text that is not base64"},
        {"p.png", std::string("aGVs\nG8="), std::nullopt, "the picture arrived as text that is not base64"},
        {"blank.png", std::nullopt, std::nullopt, "the picture cannot be read; send it as a PNG or JPEG file"},
        {"hello.png", std::string("aGVsbG8="), std::nullopt, "the picture cannot be read; send it as a PNG or JPEG file"},
        {"doc.txt", std::nullopt, std::nullopt, "cannot store the file: a document arrived with no text"},
        {"tool.exe", std::nullopt, std::string("x"), "files of type .exe are not supported yet"},
    };
    for (const auto& c : cases) {
        auto refused = files.receive(c.name, c.picture, c.text, 1);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(reason(refused.error()), c.reason) << c.name;
    }
    auto big = files.receive("big.pdf", std::nullopt, std::string("x"), chat::pdf_limit + 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(reason(big.error()), "the file is 33.6 MB; the limit for this kind of file is 32 MB");
    EXPECT_EQ(folders(), before);
}

TEST_F(AttachmentsTest, StoredPathsAreNeverTrusted) {
    write_file(data.path() / "canary", "secret");
    auto doc = files.receive("n.txt", std::nullopt, std::string("kept"), 4);
    ASSERT_TRUE(doc);
    // A record whose path leads out of its folder, as sync could write it.
    auto planted = *doc;
    planted.path = "../canary";
    fs::remove(files.folder() / doc->id() / "text.txt");
    EXPECT_TRUE(files.prompt_text(planted, false).unreadable);
    auto picture = files.receive("p.png", b64(square_png(4, true)), std::nullopt, 0);
    ASSERT_TRUE(picture);
    fs::remove(files.folder() / picture->path);
    fs::create_symlink(data.path() / "canary", files.folder() / picture->path);
    EXPECT_FALSE(files.image_data(picture->id())) << "a link out of the folder is not served";
    EXPECT_FALSE(files.file_view(*picture).thumbnail);

    fs::create_directories(files.folder() / "00ff");
    write_file(files.folder() / "00ff" / "meta.json", "{not json");
    EXPECT_EQ(reason(files.get("00ff").error()), "attachment 00ff is damaged");
    for (const std::string id : {"", "a.b", "ab/cd", "../attachments"})
        EXPECT_EQ(reason(files.get(id).error()), "no attachment " + id);
    EXPECT_EQ(reason(files.remove("0123").error()), "no attachment 0123");

    files.remove_paths({{"../canary"}, {doc->id() + "/../../canary"}, {"zz/x"}});
    EXPECT_TRUE(fs::exists(files.folder() / doc->id()));
    EXPECT_EQ(read_file(data.path() / "canary"), "secret");
    files.remove_paths({{doc->path}});
    EXPECT_FALSE(fs::exists(files.folder() / doc->id()));
    ASSERT_TRUE(files.remove(picture->id()));
    EXPECT_EQ(read_file(data.path() / "canary"), "secret") << "the link is removed, not its target";
}

// A kept file is read through the descriptor its checks opened, never by its
// name again: a link at its name, even one to a file of its own folder, or at
// a folder on its path, is no file, and every reader of the record says so.
TEST_F(AttachmentsTest, AKeptFileIsReadThroughNoLinkAtAnyPartOfItsPath) {
    auto picture = files.receive("p.png", b64(square_png(4, true)), std::nullopt, 0);
    ASSERT_TRUE(picture);
    const fs::path own = files.folder() / picture->id();
    ASSERT_TRUE(files.image_data(picture->id()) && files.file_view(*picture).thumbnail && files.model_picture(*picture));
    const std::vector<std::pair<std::string, std::function<chat::StoredAttachment()>>> cases{
        {"a link at its name to a copy in its own folder",
         [&] {
             fs::rename(files.folder() / picture->path, own / "copy.png");
             fs::create_symlink(own / "copy.png", files.folder() / picture->path);
             return *picture;
         }},
        {"a folder on its path that links back to its own folder",
         [&] {
             fs::create_directory_symlink(own, own / "again");
             auto planted = *picture;
             planted.path = picture->id() + "/again/" + fs::path(picture->path).filename().string();
             return planted;
         }},
    };
    for (const auto& [name, plant] : cases) {
        const auto planted = plant();
        // By its id the stored record is read, which names the file itself.
        if (planted == *picture) { EXPECT_FALSE(files.image_data(planted.id())) << name; }
        EXPECT_FALSE(files.file_view(planted).thumbnail) << name;
        EXPECT_FALSE(files.model_picture(planted)) << name;
        EXPECT_FALSE(files.model_picture_size(planted)) << name;
        EXPECT_FALSE(files.stored_file(planted)) << name;
        if (fs::exists(own / "copy.png")) {
            fs::remove(files.folder() / picture->path);
            fs::rename(own / "copy.png", files.folder() / picture->path);
        }
        ASSERT_TRUE(files.image_data(picture->id())) << name << ": the file back at its name reads again";
    }
}

// The text kept beside a received document, and the mark that it was cut,
// are read through no link either: a link at either name, or at the
// attachment's own folder, brings nothing of what it leads to into a preview,
// a prompt or the stored text.
TEST_F(AttachmentsTest, AKeptTextIsReadThroughNoLink) {
    write_file(picks.path() / "outside.txt", "the outside words nobody attached");
    write_file(picks.path() / "outside.cut", "999999");
    const std::vector<std::pair<std::string, std::function<void(const fs::path& own)>>> cases{
        {"a link at text.txt",
         [&](const fs::path& own) {
             fs::remove(own / "text.txt");
             fs::create_symlink(picks.path() / "outside.txt", own / "text.txt");
         }},
        {"a link at text.cut", [&](const fs::path& own) { fs::create_symlink(picks.path() / "outside.cut", own / "text.cut"); }},
        {"a link at its own folder",
         [&](const fs::path& own) {
             TempDir moved;
             fs::rename(own, moved / "gone");
             fs::create_directory_symlink(picks.path(), own);
             fs::copy_file(picks.path() / "outside.txt", picks.path() / "text.txt", fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& [name, plant] : cases) {
        auto doc = files.receive("n.txt", std::nullopt, std::string("kept words"), 10);
        ASSERT_TRUE(doc) << name;
        plant(files.folder() / doc->id());
        const auto prompt = files.prompt_text(*doc, false);
        EXPECT_EQ(prompt.text.find("outside"), std::string::npos) << name << ": " << prompt.text;
        EXPECT_FALSE(prompt.full_length == 999999u) << name;
        const auto preview = files.file_view(*doc).preview;
        EXPECT_TRUE(!preview || preview->find("outside") == std::string::npos) << name << ": " << *preview;
        const auto stored = files.stored_text(*doc);
        EXPECT_TRUE(!stored || stored->find("outside") == std::string::npos) << name << ": " << *stored;
    }
}

// Removing an attachment goes through no link either: the attachments folder
// moved elsewhere and linked back, or an attachment's own folder, loses
// nothing where it now lies.
TEST_F(AttachmentsTest, RemovingAnAttachmentRemovesNothingThroughALink) {
    for (const bool whole_folder : {true, false}) {
        auto doc = files.receive("n.txt", std::nullopt, std::string("kept words"), 10);
        ASSERT_TRUE(doc);
        TempDir elsewhere;
        const fs::path linked = whole_folder ? files.folder() : files.folder() / doc->id();
        fs::rename(linked, elsewhere / "moved");
        fs::create_directory_symlink(elsewhere / "moved", linked);
        const fs::path record = whole_folder ? elsewhere / "moved" / doc->id() / "meta.json" : elsewhere / "moved" / "meta.json";
        EXPECT_FALSE(files.remove(doc->id())) << whole_folder;
        files.remove_paths({{doc->path}});
        EXPECT_TRUE(fs::exists(record)) << whole_folder << ": removed through the link";
        fs::remove(linked);
        fs::rename(elsewhere / "moved", linked);
    }
}

// The file swapped with a link out of the data folder again and again while
// it is read: what is served is the kept picture or nothing, never what the
// link leads to, since the open that was checked is the one read.
TEST_F(AttachmentsTest, AKeptFileSwappedForALinkWhileReadIsNeverReadThroughIt) {
    const std::string canary = "the canary outside, never served";
    write_file(picks.path() / "canary.png", canary);
    auto picture = files.receive("p.png", b64(square_png(4, true)), std::nullopt, 0);
    ASSERT_TRUE(picture);
    const fs::path name = files.folder() / picture->path, spare = files.folder() / picture->id() / "spare";
    fs::create_symlink(picks.path() / "canary.png", spare);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 3000; ++i)
        if (auto data = files.image_data(picture->id())) {
            EXPECT_NE(data->second, base64::encode(at_rest::Bytes(canary.begin(), canary.end()))) << "read " << i;
        }
    stop = true;
    swapper.join();
    EXPECT_EQ(read_file(picks.path() / "canary.png"), canary);
}

// The Word file a person attaches in the checks from outside: two
// paragraphs, a tab, a break, a deleted run and an ampersand.
const std::string letter_body =
    "<w:p><w:r><w:t>Dear Ann,</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>Fish</w:t><w:tab/><w:t>&amp; chips</w:t><w:br/><w:t>at six</w:t></w:r>"
    "<w:del><w:r><w:delText>at five</w:delText></w:r></w:del></w:p>";
const std::string letter_text = "Dear Ann,\nFish\t& chips\nat six\n";

TEST_F(AttachmentsTest, AWordFileReachesThePromptLikeAPdf) {
    auto letter = files.attach(pick("Letter.DOCX", make_docx(letter_body)));
    ASSERT_TRUE(letter) << letter.error().message();
    EXPECT_EQ(letter->view.kind, "document");
    EXPECT_EQ(letter->view.mime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(files.stored_text(*letter), letter_text);
    EXPECT_EQ(files.file_view(*letter).preview, "Dear Ann,\nFish\t& chips\nat six");
    // Without its text.txt the stored package is read again.
    fs::remove(files.folder() / letter->id() / "text.txt");
    auto prompt = files.prompt_text(*letter, false);
    EXPECT_EQ(prompt.text, letter_text);
    EXPECT_FALSE(prompt.unreadable);

    // A bomb: about 40 KB, 40 MiB unpacked, 1,000 bytes declared.
    const auto before = folders();
    auto bomb = files.attach(pick("bomb.docx", make_zip({{"word/document.xml", std::string(40u << 20, ' '), 8, 0,
                                                          std::nullopt, 1000}})));
    ASSERT_FALSE(bomb);
    EXPECT_EQ(reason(bomb.error()), "that Word file is too large to read");
    EXPECT_EQ(folders(), before);
}

// A page reader that answers scripted pages and counts its calls.
struct ScriptedPages {
    std::vector<std::optional<std::string>> pages;  // none: the page fails
    std::int64_t count = -2;                        // -2: the number of pages
    int calls = 0;
    // Each page takes this long on the clock, and fails as too slow when
    // that is more than it was given.
    std::chrono::milliseconds takes{0};
    std::vector<std::chrono::milliseconds> given;
    // Every page fails so, when set.
    std::optional<pdf_text::PageFailure> fails_as;
    // Each page read reports this much work, when set.
    std::optional<std::chrono::microseconds> works;
    std::chrono::microseconds worked{0};
    pdf_text::PageReader reader() {
        pdf_text::PageReader read{[this](std::span<const std::uint8_t>) -> std::expected<std::int64_t, pdf_text::PageFailure> {
                    ++calls;
                    return count == -2 ? static_cast<std::int64_t>(pages.size()) : count;
                },
                [this](std::span<const std::uint8_t>, std::uint32_t i,
                       std::chrono::milliseconds time) -> std::expected<std::string, pdf_text::PageFailure> {
                    ++calls;
                    given.push_back(time);
                    // Work past what it was given is cut short there, as a reader's CPU limit cuts it.
                    if (works) worked += std::min<std::chrono::microseconds>(*works, time);
                    if (works && *works > time) return std::unexpected(pdf_text::PageFailure::too_slow);
                    if (fails_as) return std::unexpected(*fails_as);
                    if (takes > time) return std::unexpected(pdf_text::PageFailure::too_slow);
                    std::this_thread::sleep_for(takes);
                    if (!pages.at(i)) return std::unexpected(pdf_text::PageFailure::failed);
                    return *pages[i];
                }};
        if (works) read.work_done = [this] { return worked; };
        return read;
    }
};

TEST_F(AttachmentsTest, APdfWithoutATextLayerIsReadPageByPage) {
    const std::string no_layer =
        "That PDF has no text layer (it may be a scan), so there is nothing to read.";
    struct Case {
        std::string name;
        std::vector<std::optional<std::string>> pages;
        std::int64_t count;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"pages trimmed, blanks skipped", {"  First page\n", " \n\t", std::nullopt}, 2, "First page"},
        {"joined by a blank line", {"One", "", "Two  "}, -2, "One\n\nTwo"},
        {"a page that fails", {"One", std::nullopt}, -2, no_layer},
        {"no pages", {}, 0, no_layer},
        {"a count that fails", {}, -1, no_layer},
        {"only blank pages", {" ", "\n"}, -2, no_layer},
        {"a page count past the limit", {}, 100'000,
         "That PDF has no text layer, and it has more than 1000 pages to read from their pictures."},
    };
    for (const auto& c : cases) {
        ScriptedPages script{c.pages, c.count};
        chat::Attachments scanned{data.path() / "attachments", data.path(), script.reader()};
        auto got = scanned.attach(pick("scan.pdf", tiny_pdf("")));
        EXPECT_EQ(got ? *scanned.stored_text(*got) : reason(got.error()), c.outcome) << c.name;
    }
    // The app's own reader has no reading model yet.
    auto refused = files.attach(pick("scan.pdf", tiny_pdf("")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(reason(refused.error()), no_layer);
    // A PDF with a text layer never reaches the page reader.
    ScriptedPages unused{{"not used"}};
    chat::Attachments layered{data.path() / "attachments", data.path(), unused.reader()};
    ASSERT_TRUE(layered.attach(pick("text.pdf", tiny_pdf("Layer text"))));
    EXPECT_EQ(unused.calls, 0);
}

// A PDF refused for the time it took is refused again from its bytes, at
// once and in the same words, whatever it is called; other bytes are read.
TEST_F(AttachmentsTest, APdfRefusedAsTooSlowIsNeverReadAgain) {
    ScriptedPages script{{"slow page"}};
    script.takes = pdf_text::recognised_page_time + std::chrono::milliseconds(1);
    chat::Attachments scanned{data.path() / "attachments", data.path(), script.reader()};
    const auto first = scanned.attach(pick("scan.pdf", tiny_pdf("")));
    ASSERT_FALSE(first);
    EXPECT_NE(reason(first.error()).find("took too long"), std::string::npos) << reason(first.error());
    const int read = script.calls;
    EXPECT_EQ(read, 2) << "its count and its page";
    const auto again = scanned.attach(pick("same scan.pdf", tiny_pdf("")));
    ASSERT_FALSE(again);
    EXPECT_EQ(reason(again.error()), reason(first.error()));
    EXPECT_EQ(script.calls, read);
    // Bytes of their own are read; a page that fails for another reason is not kept.
    ScriptedPages failing{{std::nullopt}};
    chat::Attachments other{data.path() / "attachments", data.path(), failing.reader()};
    ASSERT_FALSE(other.attach(pick("broken.pdf", tiny_pdf(""))));
    ASSERT_FALSE(other.attach(pick("broken.pdf", tiny_pdf(""))));
    EXPECT_EQ(failing.calls, 4);
    ASSERT_FALSE(scanned.attach(pick("another.pdf", tiny_pdf(" "))));
    EXPECT_GT(script.calls, read);
    // Only a page whose work passed its budget is kept: a clock run out on a
    // busy computer, a reader stopped or missing say nothing of the bytes,
    // and each is said as what it is.
    struct Case {
        pdf_text::PageFailure failure;
        bool kept;
        std::string says;
    };
    const std::vector<Case> cases = {
        {pdf_text::PageFailure::too_slow, true, "took too long"},
        {pdf_text::PageFailure::too_busy, false, pdf_text::too_busy_detail},
        {pdf_text::PageFailure::reader_stopped, false, pdf_text::reader_stopped_detail},
        {pdf_text::PageFailure::reader_missing, false, pdf_text::reader_missing_detail},
    };
    for (const auto& c : cases) {
        ScriptedPages failing_so{{"a page"}};
        failing_so.fails_as = c.failure;
        chat::Attachments files{data.path() / "attachments", data.path(), failing_so.reader()};
        for (int attach = 0; attach < 2; ++attach) {
            const auto got = files.attach(pick("scan.pdf", tiny_pdf("")));
            ASSERT_FALSE(got) << c.says;
            EXPECT_NE(reason(got.error()).find(c.says), std::string::npos) << reason(got.error());
            EXPECT_EQ(reason(got.error()).find("no text layer"), std::string::npos) << reason(got.error());
        }
        EXPECT_EQ(failing_so.calls, c.kept ? 2 : 4) << c.says;
    }
}

// A picture's words are kept only from a read that tells of the picture:
// one without a reading model (downloaded since), or whose reader was
// missing, stopped or kept from working, is read again at the next look.
TEST_F(AttachmentsTest, APicturesWordsAreKeptOnlyFromAReadOfThePicture) {
    struct Case {
        pdf_text::PageFailure failure;
        bool kept;
    };
    const std::vector<Case> cases = {
        {pdf_text::PageFailure::model_missing, false}, {pdf_text::PageFailure::reader_missing, false},
        {pdf_text::PageFailure::reader_stopped, false}, {pdf_text::PageFailure::too_busy, false},
        {pdf_text::PageFailure::failed, true},          {pdf_text::PageFailure::too_slow, true},
    };
    for (const auto& c : cases) {
        int reads = 0;
        pdf_text::PageReader reader = pdf_text::missing_model_reader();
        reader.read_picture = [&](std::span<const std::uint8_t>) -> std::expected<std::string, pdf_text::PageFailure> {
            if (++reads == 1) return std::unexpected(c.failure);
            return "Total 12.50";
        };
        chat::Attachments files{data.path() / fmt::format("attachments-{}", static_cast<int>(c.failure)), data.path(), reader};
        const auto stored = files.attach(pick("receipt.png", square_png(9, true)));
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(files.picture_words(*stored), std::nullopt);
        EXPECT_EQ(files.picture_words(*stored), c.kept ? std::nullopt : std::optional<std::string>("Total 12.50"))
            << static_cast<int>(c.failure);
        EXPECT_EQ(reads, c.kept ? 1 : 2) << static_cast<int>(c.failure);
    }
}

// The PDFs refused as too costly are kept up to slow_pdfs_kept of them; one
// more forgets the oldest alone, which is read again, and the rest are not.
TEST_F(AttachmentsTest, TheSlowPdfsKeptForgetTheOldestPastTheirNumber) {
    ScriptedPages script{{"slow page"}};
    script.fails_as = pdf_text::PageFailure::too_slow;
    chat::Attachments files{data.path() / "attachments", data.path(), script.reader()};
    // Bytes of their own each, a text layer without text.
    const auto nth = [](std::size_t n) { return tiny_pdf("") + fmt::format("%{}\n", n); };
    const auto attach = [&](std::size_t n) {
        const int before = script.calls;
        EXPECT_FALSE(files.attach(pick(fmt::format("scan-{}.pdf", n), nth(n)))) << n;
        return script.calls > before;  // whether it was read
    };
    for (std::size_t n = 0; n < chat::slow_pdfs_kept; ++n) ASSERT_TRUE(attach(n)) << n;
    EXPECT_FALSE(attach(0)) << "the oldest of a full list is kept";
    EXPECT_FALSE(attach(chat::slow_pdfs_kept - 1));
    ASSERT_TRUE(attach(chat::slow_pdfs_kept));
    EXPECT_FALSE(attach(1)) << "the second oldest stays";
    EXPECT_FALSE(attach(chat::slow_pdfs_kept));
    EXPECT_TRUE(attach(0)) << "the oldest went";
}

// The page walk ingestion shares: progress before each page, and a failure
// keeps its kind so a missing reading model can be told from a bad page.
TEST(PdfPages, ReportProgressAndKeepTheFailureKind) {
    ScriptedPages script{{"a", " ", "b"}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto read = pdf_text::read_pages(script.reader(), {}, [&](std::uint32_t page, std::uint32_t count) {
        seen.emplace_back(page, count);
    });
    EXPECT_EQ(read, "a\n\nb");
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(pdf_text::read_pages(pdf_text::missing_model_reader(), {}).error(), pdf_text::PagesError::model_missing);
    ScriptedPages failing{{"a", std::nullopt}};
    EXPECT_EQ(pdf_text::read_pages(failing.reader(), {}).error(), pdf_text::PagesError::failed);
    ScriptedPages none{{}, 0};
    EXPECT_EQ(pdf_text::read_pages(none.reader(), {}).error(), pdf_text::PagesError::no_text);
    ScriptedPages negative{{}, -1};
    EXPECT_EQ(pdf_text::read_pages(negative.reader(), {}).error(), pdf_text::PagesError::failed);
    ScriptedPages latin1{{std::string("caf\xE9")}};
    EXPECT_EQ(pdf_text::read_pages(latin1.reader(), {}), "caf\uFFFD");

    // Past the page limit nothing is read; a stop ends the walk between pages.
    ScriptedPages huge{{}, 100'000};
    EXPECT_EQ(pdf_text::read_pages(huge.reader(), {}).error(), pdf_text::PagesError::too_many_pages);
    EXPECT_EQ(huge.calls, 1);
    ScriptedPages at_limit{std::vector<std::optional<std::string>>(1'000, std::string(" "))};
    EXPECT_EQ(pdf_text::read_pages(at_limit.reader(), {}).error(), pdf_text::PagesError::no_text);
    ScriptedPages stopping{{"a", "b", "c"}};
    int asked = 0;
    EXPECT_EQ(pdf_text::read_pages(stopping.reader(), {}, {}, [&] { return ++asked > 1; }).error(),
              pdf_text::PagesError::stopped);
    EXPECT_EQ(stopping.calls, 2) << "the count and the first page";
}

// One deadline holds a document's pages together: each page is given what
// is left of it (never more than a page's own time), none starts past it,
// and a page cut short by it tells of the document, not of a slow page.
TEST(PdfPages, NoPageIsReadPastTheDocumentsDeadline) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        int pages;
        milliseconds takes;
        milliseconds deadline;
        std::expected<std::string, pdf_text::PagesError> outcome;
        int at_most_read;
    };
    const std::vector<Case> cases = {
        {"pages within it", 3, milliseconds(5), milliseconds(10'000), std::string("p\n\np\n\np"), 3},
        {"many quick pages past it", 1'000, milliseconds(20), milliseconds(300),
         std::unexpected(pdf_text::PagesError::out_of_time), 16},
        {"a deadline already passed", 5, milliseconds(0), milliseconds(0),
         std::unexpected(pdf_text::PagesError::out_of_time), 0},
        // Slower than a page is given, with the document's time to spare.
        {"one page too slow on its own", 2, pdf_text::recognised_page_time + milliseconds(1), milliseconds(600'000),
         std::unexpected(pdf_text::PagesError::too_slow), 1},
    };
    for (const auto& c : cases) {
        ScriptedPages script{std::vector<std::optional<std::string>>(static_cast<std::size_t>(c.pages), std::string("p"))};
        script.takes = c.takes;
        const auto t0 = std::chrono::steady_clock::now();
        const auto read = pdf_text::read_pages(script.reader(), {}, {}, {}, pdf_text::Deadline::from_now(c.deadline));
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(read, c.outcome) << c.name;
        EXPECT_LE(static_cast<int>(script.given.size()), c.at_most_read) << c.name;
        EXPECT_LT(took, c.deadline + milliseconds(200)) << c.name;
        for (const auto given : script.given) {
            EXPECT_LE(given, pdf_text::recognised_page_time) << c.name;
            EXPECT_LE(given, c.deadline) << c.name;
        }
    }
    EXPECT_EQ(pdf_text::out_of_time_text(true),
              "That PDF took too long to read: its pages took more than 60 seconds in all to read from their pictures, "
              "so it was not read.");
}

// Where its pages report their work, a document is held to that work: a
// busy computer that makes an ordinary scan slow on the clock says so
// (too_busy, read later), and only pages that work past the budget are
// out_of_time, at the budget and one past it.
TEST(PdfPages, ADocumentIsHeldToTheWorkItsPagesReport) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    const auto page = milliseconds(10'000);
    struct Case {
        const char* name;
        int pages;
        milliseconds work;       // the document's budget
        steady_clock::time_point backstop;
        std::expected<std::string, pdf_text::PagesError> outcome;
        int read;
    };
    const auto later = now + std::chrono::hours(1);
    const std::vector<Case> cases = {
        {"six pages at the budget", 6, page * 6, later, std::string("p\n\np\n\np\n\np\n\np\n\np"), 6},
        {"a seventh page past it", 7, page * 6, later, std::unexpected(pdf_text::PagesError::out_of_time), 6},
        {"one millisecond short of six pages", 6, page * 6 - milliseconds(1), later,
         std::unexpected(pdf_text::PagesError::out_of_time), 6},
        {"the clock ran out with the work within it", 6, page * 6, now,
         std::unexpected(pdf_text::PagesError::too_busy), 0},
    };
    for (const auto& c : cases) {
        ScriptedPages script{std::vector<std::optional<std::string>>(static_cast<std::size_t>(c.pages), std::string("p"))};
        script.works = page;
        // The document's clock long passed: only the work and the backstop judge it.
        const pdf_text::Deadline deadline{now - milliseconds(1), c.work, c.backstop};
        const auto read = pdf_text::read_pages(script.reader(), {}, {}, {}, deadline);
        EXPECT_EQ(read, c.outcome) << c.name;
        EXPECT_EQ(static_cast<int>(script.given.size()), c.read) << c.name;
        if (!script.given.empty()) {
            EXPECT_EQ(script.given.back(), std::min(page, c.work - page * (c.read - 1))) << c.name;
        }
    }
}

// Records that lead out of their folder, to a Word file or a scan beside
// the store: nothing of the target is read or answered.
TEST_F(AttachmentsTest, PlantedPathsReadNoWordFileOrScanOutside) {
    write_file(data.path() / "secret.docx", make_docx("<w:p><w:r><w:t>SECRET</w:t></w:r></w:p>"));
    write_file(data.path() / "secret.pdf", tiny_pdf(""));
    ScriptedPages script{{"SECRET"}};
    chat::Attachments scanned{data.path() / "attachments", data.path(), script.reader()};
    for (const std::string name : {"secret.docx", "secret.pdf"}) {
        auto doc = scanned.receive("n.txt", std::nullopt, std::string("kept"), 4);
        ASSERT_TRUE(doc);
        fs::remove(scanned.folder() / doc->id() / "text.txt");
        auto planted = *doc;
        planted.path = "../" + name;
        auto prompt = scanned.prompt_text(planted, false);
        EXPECT_TRUE(prompt.unreadable) << name;
        EXPECT_EQ(prompt.text, "") << name;
        fs::create_symlink(data.path() / name, scanned.folder() / doc->id() / name);
        planted.path = doc->id() + "/" + name;
        prompt = scanned.prompt_text(planted, false);
        EXPECT_TRUE(prompt.unreadable) << name << " through a link";
        EXPECT_EQ(prompt.text, "") << name << " through a link";
    }
    EXPECT_EQ(script.calls, 0) << "the scan beside the store is never read";
}

}  // namespace
}  // namespace tolvar::testing
