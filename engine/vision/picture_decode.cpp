#include "picture_decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "formats/picture_work.h"

// This file's own copy of the decoder, its allocations watched: a JPEG's
// decoder keeps its block and row kernels as pointers, which are wrapped
// with the stop and deadline checks once it is set up, so a decode that
// reads no more bytes (its scans' data all read, its blocks turned into
// pixels) still ends at a stop within a block or a row. The copy counts the
// work of its loops that read nothing and call no kernel (blocks made up
// past a restart marker, a PNG's inflate and rows), and every megabyte or so
// of it the same checks are made.
namespace tolvar::vision::watched {
void* allocate(std::size_t size);
void* reallocate(void* p, std::size_t size);
void release(void* p);
// What may be done before the next check, in bytes written or about as much
// work; a thread's decodes one at a time.
inline thread_local long work_left = 0;
bool checked_work();
inline bool work(long units) { return (work_left -= units) <= 0 && checked_work(); }
}  // namespace tolvar::vision::watched
#define STBI_STOPPABLE_WORK(units) tolvar::vision::watched::work(static_cast<long>(units))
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
#include "stoppable_stb_image.h"
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tolvar::vision {

namespace {

// A PNG's image data inflated here, a block of rows at a time, and handed
// to the decoder anew as IDAT chunks of stored (uncompressed) blocks. The
// decoder inflates all of its data in one call after its last read; of
// stored blocks that is a copy, and zlib inflates a photo's dense data a
// tenth faster than the decoder does, between its reads, each checked for
// Stop and the deadline. The decoder holds the rows twice at once (its data
// and what it inflates to), as it holds them beside its output anyway.
class StoredRows {
public:
    // Where a PNG's one run of IDAT chunks starts and ends; false for one
    // left as it is: none, chunks cut short, data chunks apart, or an
    // iPhone's (CgBI), whose data has no zlib header.
    static bool find(const unsigned char* b, std::size_t size, std::size_t& first, std::size_t& end) {
        first = end = 0;
        if (size < 8 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
        for (std::size_t at = 8; at + 12 <= size;) {
            const std::uint64_t length = std::uint64_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
            if (length > size - at - 12) return false;
            const unsigned char* type = b + at + 4;
            if (std::memcmp(type, "CgBI", 4) == 0) return false;
            const bool idat = std::memcmp(type, "IDAT", 4) == 0;
            if (idat && end != 0) return false;
            if (idat && first == 0) first = at;
            if (!idat && first != 0 && end == 0) end = at;
            if (std::memcmp(type, "IEND", 4) == 0) break;
            at += 12 + length;
        }
        return first != 0 && end != 0;
    }
    // Inflated raw, its zlib header stepped over as the decoder's own
    // inflate does (the decoder reads no checksum either): most of a
    // flat picture's time here would be the checksum.
    StoredRows(const unsigned char* b, std::size_t first, std::size_t end) : b_(b), in_at_(first), in_end_(end) {
        ready_ = inflateInit2(&z_, -15) == Z_OK;
    }
    ~StoredRows() {
        if (ready_) inflateEnd(&z_);
    }
    StoredRows(const StoredRows&) = delete;
    StoredRows& operator=(const StoredRows&) = delete;
    // The next bytes of the chunks written in place of the data's; fewer
    // than asked only once all are written.
    std::size_t take(unsigned char* out, std::size_t want) {
        std::size_t n = 0;
        while (n < want) {
            if (chunk_at_ == chunk_.size()) {
                if (done_) break;
                next_chunk();
            }
            const std::size_t k = std::min(want - n, chunk_.size() - chunk_at_);
            std::memcpy(out + n, chunk_.data() + chunk_at_, k);
            chunk_at_ += k;
            n += k;
        }
        return n;
    }

private:
    static constexpr std::size_t block = 65535;  // a stored block's most
    bool next_input() {
        if (in_at_ + 12 > in_end_) return false;
        const unsigned char* c = b_ + in_at_;
        const std::uint32_t length = std::uint32_t{c[0]} << 24 | c[1] << 16 | c[2] << 8 | c[3];
        z_.next_in = const_cast<Bytef*>(c + 8);
        z_.avail_in = length;
        in_at_ += 12 + length;
        // The zlib header's two bytes, in the first chunks that hold them.
        while (header_ < 2 && z_.avail_in > 0) {
            ++header_;
            ++z_.next_in;
            --z_.avail_in;
        }
        return true;
    }
    // One chunk of one stored block, the last once the data's stream ends
    // (or breaks, or runs out: the decoder then finds its rows short).
    void next_chunk() {
        const std::size_t head = 8 + (first_ ? 2 : 0) + 5;
        chunk_.resize(head + block + 4);
        z_.next_out = chunk_.data() + head;
        z_.avail_out = block;
        bool last = !ready_;
        while (!last && z_.avail_out > 0) {
            if (z_.avail_in == 0 && !next_input()) {
                last = true;
                break;
            }
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) last = true;
            else if (rc == Z_BUF_ERROR && z_.avail_in > 0) last = true;
        }
        const std::size_t n = block - z_.avail_out;
        chunk_.resize(head + n + 4);
        const std::size_t payload = head - 8 + n;
        unsigned char* c = chunk_.data();
        c[0] = static_cast<unsigned char>(payload >> 24);
        c[1] = static_cast<unsigned char>(payload >> 16);
        c[2] = static_cast<unsigned char>(payload >> 8);
        c[3] = static_cast<unsigned char>(payload);
        std::memcpy(c + 4, "IDAT", 4);
        std::size_t at = 8;
        if (first_) {
            c[at++] = 0x78;
            c[at++] = 0x01;
        }
        c[at++] = last ? 1 : 0;
        c[at++] = static_cast<unsigned char>(n);
        c[at++] = static_cast<unsigned char>(n >> 8);
        c[at++] = static_cast<unsigned char>(~n);
        c[at++] = static_cast<unsigned char>(~n >> 8);
        // The decoder reads no chunk's CRC.
        std::memset(c + head + n, 0, 4);
        chunk_at_ = 0;
        first_ = false;
        done_ = last;
    }
    z_stream z_{};
    bool ready_ = false;
    const unsigned char* b_;
    std::size_t in_at_, in_end_;
    std::vector<unsigned char> chunk_;
    std::size_t chunk_at_ = 0;
    bool first_ = true;
    bool done_ = false;
    int header_ = 0;
};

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
    // For a PNG: its data chunks, from `rows_from` to `rows_to`, as written anew.
    StoredRows* rows = nullptr;
    std::size_t rows_from = 0, rows_to = 0;
    bool in_rows = false;
    // The bytes at `at`, the data chunks as written anew in their place.
    std::size_t serve(unsigned char* out, std::size_t want) {
        std::size_t n = 0;
        while (n < want) {
            if (rows && !in_rows && at == rows_from) in_rows = true;
            if (in_rows) {
                const std::size_t k = rows->take(out + n, want - n);
                n += k;
                if (n < want) {
                    in_rows = false;
                    rows = nullptr;
                    at = rows_to;
                }
                continue;
            }
            const std::size_t end = rows && at < rows_from ? rows_from : size;
            const std::size_t k = std::min(want - n, end - at);
            if (k == 0) break;
            std::memcpy(out + n, data + at, k);
            at += k;
            n += k;
        }
        return n;
    }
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
        if (r->rows || r->in_rows) return static_cast<int>(r->serve(reinterpret_cast<unsigned char*>(out), want));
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
            // A PNG's chunks skipped are never its data chunks.
            r->at += std::min((r->rows && r->at < r->rows_from ? r->rows_from : r->size) - r->at, static_cast<std::size_t>(n));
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
        return !r->rows && r->at >= r->size;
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
stbi_uc* stoppable_resample(stbi_uc* out, stbi_uc* near_row, stbi_uc* far_row, int w, int hs) {
    return current->ended() ? out : current->resample(out, near_row, far_row, w, hs);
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

// Once a decode has ended, its next allocation fails, so what follows its
// last read (a PNG's rows unfiltered, each interlaced pass, its channels
// converted) ends there as at any allocation it cannot make.
void* allocate(std::size_t size) {
    if (current && current->ended()) return nullptr;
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
    if (current && current->ended()) return nullptr;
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

// A millisecond or so of any of the loops between checks.
bool checked_work() {
    work_left = 1 << 20;
    return current && current->ended();
}

}  // namespace watched

DecodedPicture decode_picture(const unsigned char* data, std::size_t size, const std::int32_t* stop,
                              std::chrono::steady_clock::time_point deadline) {
    DecodedPicture out;
    PictureReader reader;
    reader.stop = stop;
    reader.deadline = deadline;
    // The walk inflates a PNG's data to count it, as long as the decode
    // itself may: it ends at a stop or the deadline too.
    const auto work = formats::picture_work(data, size, [](void* r) { return static_cast<PictureReader*>(r)->ended(); }, &reader);
    if (work.ended) {
        out.outcome = reader.stopped ? DecodedPicture::Outcome::stopped : DecodedPicture::Outcome::late;
        return out;
    }
    if (work.problem != formats::PictureWorkProblem::none) {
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
    reader.data = data;
    reader.size = size;
    reader.jpeg = size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    if (reader.jpeg) reader.scan_ends = formats::jpeg_scan_ends(data, size);
    // Only data that inflates to less than 64 times its bytes: the
    // decoder's own inflate spends its time on the codes it reads, and of
    // data far smaller than its rows (a flat picture) it mostly copies,
    // faster than the rows are written anew here.
    std::optional<StoredRows> rows;
    if (StoredRows::find(data, size, reader.rows_from, reader.rows_to) &&
        formats::png_rows_bytes(data, size) < 64 * std::uint64_t{reader.rows_to - reader.rows_from}) {
        rows.emplace(data, reader.rows_from, reader.rows_to);
        reader.rows = &*rows;
    }
    const stbi_io_callbacks io{PictureReader::read, PictureReader::skip, PictureReader::eof};
    const auto started = std::chrono::steady_clock::now();
    int channels = 0;
    current = &reader;
    out.rgb = stbi_load_from_callbacks(&io, &reader, &out.width, &out.height, &channels, 3);
    current = nullptr;
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // What follows the decoder's last check (a PNG's last rows, the last
    // of its pixels turned to three channels) may cross a stop or the
    // deadline: a decode that ended after either is said so, as one that
    // stopped at a read would be.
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
