// formats::picture_work: what decoding a picture would ask of a decoder,
// walked from its structure before any decoder sees it. A picture's pixels
// are bounded by its header, but some forms make a decoder's time grow with
// what they ask rather than with their bytes: a progressive JPEG walks every
// block of the picture again for each of its scans (a few bytes a scan), and
// a PNG's compressed data can inflate to far more than its pixels hold.
//
// Every reader of outside pictures asks this first: the attachment store,
// the file readers' module (words and conversion) and the engine's picture
// reader, which builds this file on its own; hence plain C++17 and pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvar::formats {

// The most scans a JPEG may hold. Real progressive files have ten or a few
// dozen; libtiff holds JPEG data inside TIFF files to the same hundred.
inline constexpr std::uint64_t jpeg_scan_limit = 100;

// The most a JPEG's scans may ask, in passes over every coefficient of its
// blocks. Encoders' progressive scripts come to two to three and a half (a
// band, its refinements, a visit of every block for each scan); a decoder
// spends a fifth of a second a pass on a 49-megapixel grey picture.
inline constexpr std::uint64_t jpeg_pass_limit = 5;

// The most a JPEG's decode may cost, in milliseconds of one core of a loaded
// machine as the engine's decoder (the slowest reader here) spends them, so
// a person has an answer or a refusal within three seconds of its CPU. The
// pass limit is relative to a picture's own blocks; this one counts what a
// decode really costs: every block of every colour plane, the scans' bands
// over them, and the symbols a decoder reads from the zero bits it makes up
// past a scan's data (a long all-zero code costs several times a short
// one). The estimate is never below what the decoder was measured to take,
// so four full planes at the pass limit (4.5 s) are refused, while a
// 4000 x 3000 photo, baseline or progressive (a quarter to half a second),
// is read.
inline constexpr std::uint64_t jpeg_cost_limit_ms = 2500;

// The most pixels a picture may claim to be walked: every reader's bound
// (formats::picture_pixel_budget, the engine's PIXEL_BUDGET). A claim past
// it is left to the header readers, which refuse it from the header alone:
// a PNG's data that inflates to gigabytes within its claimed rows is never
// inflated only to be refused for its size afterwards.
inline constexpr std::uint64_t walked_pixel_limit = 50'000'000;

// The most compressed text and profile chunks (zTXt, iTXt, iCCP) of a PNG:
// each may inflate to megabytes in a reader that keeps them.
inline constexpr std::uint64_t png_compressed_chunk_limit = 16;

enum class PictureWorkProblem : std::uint8_t {
    none,
    jpeg_scans,             // count: the scans walked, past jpeg_scan_limit (bound), or for a sequential
                            // frame past its components (bound), each of which it reads in one scan
    jpeg_passes,            // count: the passes over its coefficients its scans ask, rounded up, past
                            // jpeg_pass_limit (bound)
    jpeg_cost,              // count: the milliseconds its decode would cost, rounded up, past
                            // jpeg_cost_limit_ms (bound)
    jpeg_coding,            // a lossless or hierarchical JPEG, which no reader here decodes
    png_data_past_pixels,   // count: the bytes its data inflates to before the walk stopped
    png_compressed_chunks,  // count: the compressed chunks, past png_compressed_chunk_limit
};

struct PictureWork {
    PictureWorkProblem problem = PictureWorkProblem::none;
    std::uint64_t count = 0;
    // The most the data may inflate to (a PNG's rows) or the most scans, for the sentence.
    std::uint64_t bound = 0;
    // A JPEG's frame is progressive (its scans refine the picture in turn).
    bool progressive = true;
    // The walk was ended by its caller before it was done (problem none).
    bool ended = false;
};

// Asked between the blocks a PNG's data inflates to while it is walked
// (the walk's one part whose time follows more than its bytes): true ends
// the walk there.
using WalkEnded = bool (*)(void* context);

// The walk of one picture: linear in its bytes, and for a PNG in the bytes
// its pixels hold at most. Kinds other than JPEG and PNG, and bytes that are
// not a picture at all, are left to the header readers: problem none.
PictureWork picture_work(const std::uint8_t* data, std::size_t size, WalkEnded ended = nullptr, void* context = nullptr);

// A PNG's bytes as this walk reads them: its whole chunks up to its end,
// empty IDAT chunks left out, a chunk cut short or past the end left out
// with all that follows it; empty when that is all of its bytes (or they are
// no PNG). An empty data chunk is valid, but the engine's decoder copies
// each chunk into a buffer it makes only for data, so a first one of no
// bytes (or a chunk header it reads past a length it cannot skip) is copied
// from a null pointer.
std::vector<std::uint8_t> png_as_walked(const std::uint8_t* data, std::size_t size);

// Where each scan's entropy-coded data of a JPEG ends, in the order of its
// scans: the offset of the marker after it, or the size when none follows.
// A decoder that runs out of a scan's data before its blocks makes up zero
// bits for the rest; the engine's decoder is handed real zero bytes there,
// so its reads, and their checks of Stop, go on. Empty for anything else.
std::vector<std::size_t> jpeg_scan_ends(const std::uint8_t* data, std::size_t size);

// The bytes a PNG's rows take once inflated (each row's filter byte and its
// pixels, over an interlaced one's seven passes), from its header; 0 for
// anything else.
std::uint64_t png_rows_bytes(const std::uint8_t* data, std::size_t size);

// Whether a JPEG's frame is arithmetic-coded (some readers decode only
// Huffman-coded ones); false for anything else.
bool jpeg_arithmetic(const std::uint8_t* data, std::size_t size);

// The problem as the end of a sentence that begins with the picture
// ("… is a progressive JPEG of 130000 scans, …"); empty for none.
std::string picture_work_words(const PictureWork& work);

}  // namespace tolvar::formats
