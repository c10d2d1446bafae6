// formats::decoders: the readers of PDF, picture and audio files (Poppler,
// Tesseract over Leptonica, libsndfile and FFmpeg), kept in a module of
// their own that is loaded the first time one is needed. Linked into the
// program, those libraries and theirs made up a third of the shared objects
// loaded before the window could open, for work that most runs never ask
// for.
//
// Both sides are built from this header in one tree; the table's size
// guards against a module left from another build.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/picture_work.h"

struct Pix;  // Leptonica's bitmap

namespace tolvar::formats {

// One recognised line: its text and its box in pixels, origin at the top left.
struct TextLine {
    std::string text;
    int top = 0;
    int bottom = 0;  // one past the last row
};

// The bitmap size a PDF page of width × height points renders at: the
// smaller of 4000 / long side and 300/72 as the scale, sides rounded up.
struct RenderSize {
    int width = 0;
    int height = 0;
    double scale = 0;
};
inline RenderSize render_size(double width, double height) {
    const double scale = std::min(4000.0 / std::max(width, height), 300.0 / 72.0);
    return {static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::ceil(height * scale)), scale};
}

struct RenderedPage {
    std::shared_ptr<Pix> pix;  // 8-bit grey
    RenderSize size;
};

// The most pixels a picture may claim in its header to be read at all. The
// header is read before any pixel is decoded: a few bytes can claim
// 60000 × 60000 pixels, gigabytes once decoded, and recognition makes grey
// and thresholded copies on top. 50 megapixels holds the photos of today's
// phones (48 MP is 8000 × 6000) at about 200 MB decoded.
inline constexpr std::uint64_t picture_pixel_budget = 50'000'000;
static_assert(picture_pixel_budget == walked_pixel_limit, "the decoding walk leaves past the budget to the header readers");

// A picture written anew for a model's reader: PNG, or JPEG when the PNG
// would be larger than the bound it was asked for.
struct ConvertedPicture {
    std::vector<std::uint8_t> bytes;
    bool jpeg = false;
};

// How a read of a PDF's text layer ended.
enum class PdfText : char { read = 'T', damaged = 'D', locked = 'L', too_many_pages = 'P' };

struct Decoders {
    std::size_t size = sizeof(Decoders);

    // The text layer, pages joined by a blank line, until it passes
    // max_text bytes (the caller cuts it there).
    PdfText (*pdf_text_layer)(std::span<const std::uint8_t> pdf, int max_pages, std::size_t max_text,
                              std::string& text) = nullptr;
    // The page count, or -1 for no input, an unreadable or a locked PDF.
    std::int32_t (*pdf_page_count)(std::span<const std::uint8_t> pdf) = nullptr;
    // One page on white paper at its render size: -1 bad input, a locked
    // PDF, no such page or an empty media box; -3 no bitmap; -2 not drawn.
    std::expected<RenderedPage, int> (*render_pdf_page)(std::span<const std::uint8_t> pdf, std::int64_t index) = nullptr;
    // The pixels a picture's header claims (width × height; of a GIF the
    // larger of its screen and its first frame, the only frame read), read
    // without decoding one; -1 when no header reads or the kind is not one
    // read here (formats::readable_picture).
    std::int64_t (*picture_pixels)(std::span<const std::uint8_t> picture) = nullptr;
    // The width and height a model's picture reader decodes the picture at,
    // read from its header as picture_pixels reads it; false when no header
    // reads, or for a GIF whose first frame passes its screen (a reader
    // decodes the screen, whose size alone the header does not settle).
    bool (*picture_size)(std::span<const std::uint8_t> picture, std::uint32_t& width, std::uint32_t& height) = nullptr;
    // A picture of a kind read here (WebP and TIFF among them; a TIFF's
    // first page, a GIF's first frame) as PNG, or as JPEG when the PNG
    // passes max_bytes. -1 bad input
    // or a failed decode, -4 a header that claims more than
    // picture_pixel_budget pixels, -5 larger than max_bytes either way, -6 a
    // form that asks a decoder far more work than its bytes (picture_work.h).
    std::expected<ConvertedPicture, int> (*convert_picture)(std::span<const std::uint8_t> picture,
                                                            std::size_t max_bytes) = nullptr;
    // The lines Tesseract reads with the language data in `language_data`:
    // of a picture turned by its stored orientation (1–8; a TIFF's reader
    // turns it already), or of a rendered page. -1 bad input, -2 recognition
    // failed (or no bitmap), -4 a picture whose header claims more than
    // picture_pixel_budget pixels, -6 as above, and a page's own codes as above.
    std::expected<std::vector<TextLine>, int> (*picture_lines)(const char* language_data,
                                                               std::span<const std::uint8_t> picture,
                                                               int orientation) = nullptr;
    std::expected<std::vector<TextLine>, int> (*pdf_page_lines)(const char* language_data,
                                                                std::span<const std::uint8_t> pdf,
                                                                std::int64_t index) = nullptr;
    // An audio file as 16 kHz mono floats, as tolvar_audio_decode_file
    // answers; its length in milliseconds or -1; the release of its floats.
    std::int32_t (*audio_decode_file)(const char* path, std::int64_t max_seconds, float** samples_out,
                                      std::ptrdiff_t* count_out) = nullptr;
    std::int64_t (*audio_file_duration_ms)(const char* path) = nullptr;
    void (*audio_free_pcm)(float* samples, std::ptrdiff_t count) = nullptr;
};

// The module's table, loaded on the first call (thread-safe); null when
// the module is missing or from another build, which is logged once.
const Decoders* decoders();

// The module's file name, looked for in lib/tolvar beside the program's
// folder (an install's prefix, a build tree's top) and one folder higher
// (a test program's).
inline constexpr const char* module_name = "libtolvar_formats.so";

// The reader program (formats/reader.h) in the first of those folders that
// holds it; none, logged once, when neither does.
std::optional<std::filesystem::path> reader_program();

}  // namespace tolvar::formats

// The module's one exported symbol.
extern "C" const tolvar::formats::Decoders* tolvar_formats_decoders();
