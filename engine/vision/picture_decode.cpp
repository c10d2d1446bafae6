#include "picture_decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/picture_work.h"

// This file's own copy of the decoder, its allocations watched: a JPEG's
// decoder keeps its block and row kernels as pointers, which are wrapped
// with the stop and deadline checks once it is set up, so a decode that
// reads no more bytes (its scans' data all read, its blocks turned into
// pixels) still ends at a stop within a block or a row.
namespace tolvar::vision::watched {
void* allocate(std::size_t size);
void* reallocate(void* p, std::size_t size);
void release(void* p);
}  // namespace tolvar::vision::watched
#define STBI_MALLOC(size) tolvar::vision::watched::allocate(size)
#define STBI_REALLOC(p, size) tolvar::vision::watched::reallocate(p, size)
#define STBI_FREE(p) tolvar::vision::watched::release(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include "stb/stb_image.h"
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tolvar::vision {

namespace {

// The bytes of one picture handed to the decoder as it asks for them, so a
// stop or the deadline ends the decode at its next read: the decoder then
// sees the end of its data and gives up. Its own buffer is filled a few
// bytes at a time after the first, so a small picture whose scans ask
// seconds of work is still read, and checked, scan by scan; the decoder's reads of a length it
// needs whole (a PNG's chunk) go to buffers of its callers and are served
// whole.
//
// A JPEG's decoder that meets the end of a scan's data before the end of
// its blocks makes up zero bits for the rest, reading nothing, for as long
// as its blocks ask (seconds, within every bound). It is handed zero bytes
// there instead, the same bits, so it goes on reading, and being checked,
// until it looks for the next marker (it asks whether the data has ended),
// which it is then handed.
struct PictureReader {
    static constexpr int piece = 16;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    const std::int32_t* stop = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool stopped = false;
    bool late = false;
    // The decoder's own buffer: its first read, which fills it, shows it.
    const char* buffer = nullptr;
    // For a JPEG: the decoder's state once allocated, and its kernels once wrapped.
    bool jpeg = false;
    stbi__jpeg* decoder = nullptr;
    bool wrapped = false;
    void (*idct)(stbi_uc*, int, short*) = nullptr;
    void (*colours)(stbi_uc*, const stbi_uc*, const stbi_uc*, const stbi_uc*, int, int) = nullptr;
    stbi_uc* (*resample)(stbi_uc*, stbi_uc*, stbi_uc*, int, int) = nullptr;
    // Where each scan's data ends, the first of them not behind `at`, and
    // whether zeros are being handed in place of the marker there.
    std::vector<std::size_t> scan_ends;
    std::size_t next_end = 0;
    bool padding = false;
    bool ended() {
        if (!stopped && stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0) stopped = true;
        if (!late && std::chrono::steady_clock::now() > deadline) late = true;
        if (stopped || late) end_decoder();
        return stopped || late;
    }
    // Ends a JPEG decoder's work from within its own calls: its scan at the
    // next block, as at a restart point that finds the end of the image, and
    // what follows (the inverse transforms of a progressive frame, the
    // colour of its rows) within a row. A scan that starts after this undoes
    // it, so it is done again at every read and kernel after a stop.
    void end_decoder() {
        if (!decoder || !wrapped) return;
        decoder->todo = 1;
        decoder->marker = 0xD9;
        decoder->nomore = 1;
        decoder->progressive = 0;
        decoder->s->img_y = 1;
    }
    static int read(void* user, char* out, int want) {
        auto* r = static_cast<PictureReader*>(user);
        // Its first fill is whole: the decoder reads each kind's signature
        // from it and goes back to its start.
        const int asked = want;
        if (!r->buffer) r->buffer = out;
        else if (out == r->buffer) want = std::min(want, piece);
        if (r->ended()) {
            // A JPEG's decoder at its work is handed zeros rather than an
            // end, past which it would read no more, so every read ends it
            // again.
            if (!r->wrapped) return 0;
            std::memset(out, 0, static_cast<std::size_t>(want));
            return want;
        }
        std::size_t n = std::min(static_cast<std::size_t>(want), r->size - r->at);
        while (r->next_end < r->scan_ends.size() && r->scan_ends[r->next_end] < r->at) ++r->next_end;
        if (r->next_end < r->scan_ends.size()) {
            const std::size_t end = r->scan_ends[r->next_end];
            // Zeros are read a whole buffer at a time: a thousand bits
            // take the decoder microseconds.
            if (r->at == end) {
                r->padding = true;
                std::memset(out, 0, static_cast<std::size_t>(asked));
                return asked;
            }
            n = std::min(n, end - r->at);
        }
        std::memcpy(out, r->data + r->at, n);
        r->at += n;
        return static_cast<int>(n);
    }
    static void skip(void* user, int n) {
        auto* r = static_cast<PictureReader*>(user);
        if (n < 0) {
            r->at -= std::min(r->at, static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
            r->next_end = 0;
        } else {
            r->at += std::min(r->size - r->at, static_cast<std::size_t>(n));
        }
    }
    static int eof(void* user) {
        auto* r = static_cast<PictureReader*>(user);
        if (r->ended()) return 1;
        // Past its blocks, it looks for the marker: hand it over.
        if (r->padding) {
            r->padding = false;
            ++r->next_end;
        }
        return r->at >= r->size;
    }
};

// The decode this thread runs.
thread_local PictureReader* current = nullptr;

void stoppable_idct(stbi_uc* out, int stride, short data[64]) {
    if (!current->ended()) current->idct(out, stride, data);
}
void stoppable_colours(stbi_uc* out, const stbi_uc* y, const stbi_uc* cb, const stbi_uc* cr, int count, int step) {
    if (!current->ended()) current->colours(out, y, cb, cr, count, step);
}
stbi_uc* stoppable_resample(stbi_uc* out, stbi_uc* near, stbi_uc* far, int w, int hs) {
    return current->ended() ? out : current->resample(out, near, far, w, hs);
}

// A JPEG decoder allocates its state, sets its kernels, then allocates its
// planes: at that next allocation the kernels are there to wrap.
void wrap_kernels() {
    PictureReader* r = current;
    if (!r || !r->decoder || r->wrapped || !r->buffer) return;
    const auto* context = reinterpret_cast<const stbi__context*>(r->buffer - offsetof(stbi__context, buffer_start));
    if (r->decoder->s != context) return;
    r->idct = r->decoder->idct_block_kernel;
    r->colours = r->decoder->YCbCr_to_RGB_kernel;
    r->resample = r->decoder->resample_row_hv_2_kernel;
    r->decoder->idct_block_kernel = stoppable_idct;
    r->decoder->YCbCr_to_RGB_kernel = stoppable_colours;
    r->decoder->resample_row_hv_2_kernel = stoppable_resample;
    r->wrapped = true;
}

}  // namespace

namespace watched {

void* allocate(std::size_t size) {
    wrap_kernels();
    void* p = std::malloc(size);
    // Only a JPEG's decoder is of this size when the bytes are a JPEG.
    if (current && current->jpeg && size == sizeof(stbi__jpeg)) {
        current->decoder = static_cast<stbi__jpeg*>(p);
        current->wrapped = false;
    }
    return p;
}

void* reallocate(void* p, std::size_t size) {
    wrap_kernels();
    return std::realloc(p, size);
}

void release(void* p) {
    if (current && p && p == current->decoder) {
        current->decoder = nullptr;
        current->wrapped = false;
    }
    std::free(p);
}

}  // namespace watched

DecodedPicture decode_picture(const unsigned char* data, std::size_t size, const std::int32_t* stop,
                              std::chrono::steady_clock::time_point deadline) {
    DecodedPicture out;
    if (const auto work = formats::picture_work(data, size); work.problem != formats::PictureWorkProblem::none) {
        out.outcome = DecodedPicture::Outcome::refused;
        out.words = formats::picture_work_words(work);
        return out;
    }
    // A PNG as the walk read it: no empty data chunk, which the decoder cannot take.
    const std::vector<std::uint8_t> whole = formats::png_as_walked(data, size);
    if (!whole.empty()) {
        data = whole.data();
        size = whole.size();
    }
    PictureReader reader;
    reader.data = data;
    reader.size = size;
    reader.stop = stop;
    reader.deadline = deadline;
    reader.jpeg = size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    if (reader.jpeg) reader.scan_ends = formats::jpeg_scan_ends(data, size);
    const stbi_io_callbacks io{PictureReader::read, PictureReader::skip, PictureReader::eof};
    const auto started = std::chrono::steady_clock::now();
    int channels = 0;
    current = &reader;
    out.rgb = stbi_load_from_callbacks(&io, &reader, &out.width, &out.height, &channels, 3);
    current = nullptr;
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A PNG's rows are inflated and unfiltered after its last read, with no
    // check between: a decode that ended past the deadline or after a stop
    // is said so, as one that stopped at a read would be.
    reader.ended();
    if (reader.stopped || reader.late) {
        free_picture(out);
        out.outcome = reader.stopped ? DecodedPicture::Outcome::stopped : DecodedPicture::Outcome::late;
    } else if (out.rgb && (out.width <= 0 || out.height <= 0)) {
        // stb_image takes a BMP of no columns or rows as read: a picture of
        // no pixels, which the projector would be asked to resize.
        free_picture(out);
        out.outcome = DecodedPicture::Outcome::failed;
    } else {
        out.outcome = out.rgb ? DecodedPicture::Outcome::decoded : DecodedPicture::Outcome::failed;
    }
    return out;
}

void free_picture(DecodedPicture& picture) {
    if (picture.rgb) stbi_image_free(picture.rgb);
    picture.rgb = nullptr;
}

}  // namespace tolvar::vision
