// The module's readers, one file each; entry.cpp hands them out as a table.
#pragma once

#include <optional>
#include <utility>

#include "formats/decoders.h"
#include "pix.h"

namespace tolvar::formats {

// pdf.cpp (Poppler)
PdfText pdf_text_layer(std::span<const std::uint8_t> pdf, int max_pages, std::size_t max_text, std::string& text);
std::int32_t pdf_page_count(std::span<const std::uint8_t> pdf);
std::expected<RenderedPage, int> render_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index);

// recognition.cpp (Tesseract over Leptonica)
std::int64_t picture_pixels(std::span<const std::uint8_t> picture);
bool picture_size(std::span<const std::uint8_t> picture, std::uint32_t& width, std::uint32_t& height);
// The one decode of a picture both readers share: a kind read here whose
// header claims at most picture_pixel_budget pixels (-4 past it) in a form
// whose decoding work its bytes bound (-6 otherwise), and of a GIF its first
// frame alone; -1 for anything else or a failed decode.
std::expected<PixPtr, int> decode_picture(std::span<const std::uint8_t> picture);
std::expected<std::vector<TextLine>, int> picture_lines(const char* language_data, std::span<const std::uint8_t> picture,
                                                        int orientation);
std::expected<std::vector<TextLine>, int> pdf_page_lines(const char* language_data, std::span<const std::uint8_t> pdf,
                                                         std::int64_t index);

// bmp.cpp: whether a BMP's pixels start past its headers, past the masks
// that follow a 40-byte one included; false for anything else.
bool bmp_pixels_after_headers(std::span<const std::uint8_t> bmp);
// The width and height a BMP's header claims (the 16-bit fields of a
// 12-byte header, the 32-bit ones of every longer one; a negative height is
// rows top-down), read without its pixels: Leptonica's header reader decodes
// a whole BMP for it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> bmp_claimed_size(std::span<const std::uint8_t> bmp);
// A BMP whose pixels are laid out by colour masks, which
// Leptonica does not read; nothing for any other BMP or file.
struct MaskedBmp {
    std::int32_t width = 0, height = 0;  // a negative height: rows top-down
    std::uint32_t bits = 0, red = 0, green = 0, blue = 0;
    std::uint32_t data = 0;  // where its pixels begin
};
std::optional<MaskedBmp> masked_bmp(std::span<const std::uint8_t> bmp);
// Its pixels as a 32-bit bitmap, the alpha dropped; -1 when they are not all there.
std::expected<PixPtr, int> read_masked_bmp(std::span<const std::uint8_t> bmp, const MaskedBmp& header);

// pictures.cpp (Leptonica)
std::expected<ConvertedPicture, int> convert_picture(std::span<const std::uint8_t> picture, std::size_t max_bytes);

// audio.cpp (libsndfile, FFmpeg)
std::int32_t audio_decode_file(const char* path, std::int64_t max_seconds, float** samples_out, std::ptrdiff_t* count_out);
std::int64_t audio_file_duration_ms(const char* path);
void audio_free_pcm(float* samples, std::ptrdiff_t count);

}  // namespace tolvar::formats
