#include "formats/picture_work.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tolvar::formats {

namespace {

std::uint32_t jpeg_u16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t png_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

constexpr std::uint64_t jpeg_block_visit = 3;

// What the engine's decoder spends, in tenths of a nanosecond of one core of
// a loaded machine, fitted to 7000 x 7000 pictures of one to four planes
// whose scans' data ends at once (made-up zero bits for every block), and
// rounded up: it is the slowest decoder of the readers here.
constexpr std::uint64_t cost_block_visit = 90;    // a scan's visit of a block
constexpr std::uint64_t cost_position = 10;       // a step over a coefficient of its band
constexpr std::uint64_t cost_symbol = 35;         // a symbol decoded, and
constexpr std::uint64_t cost_bit = 7;             // each bit of its code and value
constexpr std::uint64_t cost_block = 2700;        // a block's inverse transform and store
constexpr std::uint64_t cost_sample = 20;         // a plane's sample resampled and turned to colour
constexpr std::uint64_t cost_pixel = 15;          // a pixel written out
// A byte of real entropy-coded data: at most eight symbols of a bit each.
constexpr std::uint64_t cost_data_byte = 8 * (cost_symbol + cost_bit);
constexpr std::uint64_t cost_per_ms = 10'000'000;

// The all-zero code of a Huffman table, which a decoder reads over and over
// from made-up zero bits: the table's first code of its shortest length.
struct ZeroCode {
    std::uint32_t bits = 16;  // its length
    std::uint32_t symbol = 0x0F;  // a coefficient of the longest value
};
// A table not defined, or an arithmetic-coded frame's: the longest code and value.
constexpr ZeroCode unknown_code{};

struct JpegComponent {
    std::uint8_t id = 0;
    std::uint32_t h = 1, v = 1;  // sampling factors
};

struct JpegWalk {
    std::uint64_t scans = 0;
    int frame = -1;  // the first start-of-frame marker's code
    std::uint32_t components = 0;  // that frame's colour components
    std::vector<JpegComponent> planes;
    std::uint64_t mcus = 0;  // the frame's units of blocks, each Σ h×v blocks
    std::uint64_t pixels = 0;
    // Coefficients the scans ask a decoder to walk: for each scan, the
    // blocks of its components times its band.
    std::uint64_t work = 0;
    // What the scans ask in tenths of a nanosecond (the cost constants).
    std::uint64_t cost = 0;
    ZeroCode dc[4], ac[4];
    std::vector<std::size_t> scan_ends;
};

// The frame's planes and its block units, as a decoder sizes them.
void read_frame(const std::uint8_t* f, std::size_t length, JpegWalk& out) {
    if (length < 6) return;
    const std::uint64_t height = jpeg_u16(f + 1), width = jpeg_u16(f + 3);
    const std::uint32_t n = f[5];
    out.components = n;
    out.pixels = width * height;
    std::uint32_t hmax = 1, vmax = 1;
    for (std::uint32_t i = 0; i < n && 6 + 3 * i + 3 <= length; ++i) {
        const std::uint8_t* c = f + 6 + 3 * i;
        JpegComponent plane{c[0], std::max<std::uint32_t>(c[1] >> 4, 1), std::max<std::uint32_t>(c[1] & 15, 1)};
        hmax = std::max(hmax, plane.h);
        vmax = std::max(vmax, plane.v);
        out.planes.push_back(plane);
    }
    out.mcus = ((width + 8 * hmax - 1) / (8 * hmax)) * ((height + 8 * vmax - 1) / (8 * vmax));
}

// Each table of a DHT segment: its all-zero code.
void read_tables(const std::uint8_t* t, std::size_t length, JpegWalk& out) {
    std::size_t at = 0;
    while (at + 17 <= length) {
        const std::uint32_t kind = t[at] >> 4, id = t[at] & 15;
        std::uint32_t shortest = 0, symbols = 0;
        for (std::uint32_t i = 0; i < 16; ++i) {
            if (shortest == 0 && t[at + 1 + i] != 0) shortest = i + 1;
            symbols += t[at + 1 + i];
        }
        if (at + 17 + symbols > length) break;
        const ZeroCode code = shortest == 0 ? unknown_code : ZeroCode{shortest, t[at + 17]};
        if (id < 4 && kind == 0) out.dc[id] = code;
        if (id < 4 && kind == 1) out.ac[id] = code;
        at += 17 + symbols;
    }
}

// What one scan asks, in coefficients: every block of each of its planes (a
// plane's blocks padded to whole units, as a decoder keeps them) times its
// band, and a visit of a block costing about what three coefficients do
// (a scan of a narrow band walks every block too); a sequential scan
// decodes all 64 whatever its band says. Its cost is added to the walk's.
std::uint64_t scan_work(const std::uint8_t* s, std::size_t length, JpegWalk& frame, bool progressive) {
    if (length < 2) return 0;
    const std::uint32_t n = s[0];
    if (length < 1 + 2 * static_cast<std::size_t>(n) + 3) return 0;
    const std::uint32_t from = s[1 + 2 * n], to = s[2 + 2 * n];
    const bool refines = (s[3 + 2 * n] >> 4) != 0;
    const bool arithmetic = frame.frame >= 0xC9;
    const std::uint64_t band = !progressive ? 64 : to >= from ? to - from + 1 : 1;
    std::uint64_t blocks = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto plane = std::find_if(frame.planes.begin(), frame.planes.end(),
                                        [&](const JpegComponent& p) { return p.id == s[1 + 2 * i]; });
        if (plane == frame.planes.end()) continue;
        const std::uint64_t plane_blocks = frame.mcus * plane->h * plane->v;
        blocks += plane_blocks;
        const std::uint8_t tables = s[2 + 2 * i];
        const ZeroCode dc = arithmetic || (tables >> 4) > 3 ? unknown_code : frame.dc[tables >> 4];
        const ZeroCode ac = arithmetic || (tables & 15) > 3 ? unknown_code : frame.ac[tables & 15];
        const auto symbols = [](std::uint64_t count, std::uint64_t bits) { return count * (cost_symbol + cost_bit * bits); };
        // The band as a decoder reads it from made-up zero bits, over and
        // over the table's zero code: a coefficient each (its run of zeros
        // stepped over), sixteen zeros each, or the end of the band (of as
        // many bands as its run says).
        const auto made_up = [&](std::uint64_t positions, std::uint64_t extra) {
            const std::uint32_t size = ac.symbol & 15, run = ac.symbol >> 4;
            if (size != 0) return symbols(positions, ac.bits + size + extra);
            if (run == 15) return symbols((positions + 15) / 16, ac.bits + extra);
            // A run of the ends of 2^run bands, read once for them all.
            return std::max<std::uint64_t>(symbols(1, ac.bits + run + extra) >> run, 1);
        };
        std::uint64_t per_block = cost_block_visit;
        if (!progressive) per_block += symbols(1, dc.bits + (dc.symbol & 15)) + 63 * cost_position + made_up(63, 0);
        else if (from == 0) per_block += symbols(1, refines ? 1 : dc.bits + (dc.symbol & 15));
        // A refinement reads a bit for each coefficient already set, beside its symbols.
        else if (refines) per_block += band * cost_position + std::max(made_up(band, 1), symbols(band, 1));
        else per_block += band * cost_position + made_up(band, 0);
        frame.cost += plane_blocks * per_block;
    }
    return blocks * (band + jpeg_block_visit);
}

bool is_frame_marker(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Every marker to the end of the image, scans counted and their entropy
// data stepped over as the decoders do: a 0xFF inside it is followed by a
// stuffed zero or a restart marker, anything else ends the scan. Bytes out
// of place between markers are skipped to the next 0xFF, as libjpeg does,
// so the count is never less than what a decoder walks.
JpegWalk walk_jpeg(const std::uint8_t* b, std::size_t size) {
    JpegWalk out;
    std::size_t at = 2;
    while (at < size) {
        if (b[at] != 0xFF) {
            ++at;
            continue;
        }
        while (at < size && b[at] == 0xFF) ++at;
        if (at >= size) break;
        const std::uint8_t m = b[at++];
        if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0xD9) break;
        if (at + 2 > size) break;
        const std::size_t length = jpeg_u16(b + at);
        if (length < 2) break;
        const std::size_t body = std::min(length - 2, size - at - 2);
        if (is_frame_marker(m) && out.frame < 0) {
            out.frame = m;
            read_frame(b + at + 2, body, out);
        }
        if (m == 0xC4) read_tables(b + at + 2, body, out);
        if (m == 0xDA && out.frame >= 0)
            out.work += scan_work(b + at + 2, body, out, out.frame == 0xC2 || out.frame == 0xCA);
        at += length;
        if (m != 0xDA) continue;
        ++out.scans;
        const std::size_t data = std::min(at, size);
        while (at + 1 < size && !(b[at] == 0xFF && b[at + 1] != 0x00 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7)))
            ++at;
        if (at + 1 >= size) at = size;
        out.cost += (at - data) * cost_data_byte;
        out.scan_ends.push_back(at);
    }
    return out;
}

// A frame's own cost beside its scans': every block of every plane turned
// into samples, every plane's samples brought to full size and colour.
std::uint64_t frame_cost(const JpegWalk& walk) {
    std::uint64_t cost = walk.pixels * (cost_pixel + cost_sample * walk.planes.size());
    for (const auto& plane : walk.planes) cost += walk.mcus * plane.h * plane.v * cost_block;
    return cost;
}

// The bytes a PNG's rows take once inflated: each row's filter byte and its
// pixels, over the seven passes of an interlaced one.
std::uint64_t png_raw_bytes(std::uint64_t width, std::uint64_t height, std::uint32_t depth, std::uint32_t colour,
                            bool interlaced) {
    const std::uint32_t channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : 4;
    const std::uint64_t bits = static_cast<std::uint64_t>(channels) * depth;
    const auto rows = [&](std::uint64_t w, std::uint64_t h) { return w == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
    if (!interlaced) return rows(width, height);
    static constexpr std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& p : passes) {
        const std::uint64_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
        const std::uint64_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
        if (h > 0) total += rows(w, h);
    }
    return total;
}

// Inflates a PNG's image data as it comes, into nothing, only to count it.
class Inflation {
public:
    Inflation(std::uint64_t bound, WalkEnded ended, void* context) : bound_(bound), ended_by_(ended), context_(context) {
        ready_ = inflateInit(&z_) == Z_OK;
    }
    ~Inflation() {
        if (ready_) inflateEnd(&z_);
    }
    // False once the data passes the bound; a stream that ends or breaks
    // stops being counted, as a decoder stops there.
    bool feed(const std::uint8_t* data, std::size_t size) {
        if (!ready_ || ended_) return true;
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(size);
        while (z_.avail_in > 0) {
            z_.next_out = scratch_.data();
            z_.avail_out = static_cast<uInt>(scratch_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            out_ += scratch_.size() - z_.avail_out;
            if (out_ > bound_) return false;
            if (ended_by_ && ended_by_(context_)) {
                stopped_ = true;
                return false;
            }
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
                ended_ = true;
                break;
            }
            if (rc == Z_BUF_ERROR && z_.avail_out != 0) break;
        }
        return true;
    }
    std::uint64_t out() const { return out_; }
    bool stopped() const { return stopped_; }

private:
    std::uint64_t bound_;
    WalkEnded ended_by_;
    void* context_;
    bool stopped_ = false;
    z_stream z_{};
    bool ready_ = false;
    bool ended_ = false;
    std::uint64_t out_ = 0;
    std::vector<Bytef> scratch_ = std::vector<Bytef>(65536);
};

PictureWork walk_png(const std::uint8_t* b, std::size_t size, WalkEnded ended, void* context) {
    if (size < 33 || std::memcmp(b + 12, "IHDR", 4) != 0) return {};
    const std::uint64_t width = png_u32(b + 16), height = png_u32(b + 20);
    // A claim past every pixel bound is the header readers' to refuse.
    if (width == 0 || height == 0 || width * height > walked_pixel_limit) return {};
    const std::uint64_t raw = png_raw_bytes(width, height, b[24], b[25], b[28] != 0);
    // Encoders write the rows and nothing after them; a little room for one
    // that pads its last block.
    Inflation inflation(raw + 65536, ended, context);
    PictureWork out;
    std::uint64_t compressed = 0;
    std::size_t at = 8;
    while (at + 12 <= size) {
        const std::uint64_t length = png_u32(b + at);
        if (length > size - at - 12) break;
        const std::uint8_t* type = b + at + 4;
        const std::uint8_t* data = b + at + 8;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "IDAT", 4) == 0 && !inflation.feed(data, length)) {
            if (inflation.stopped()) {
                out.ended = true;
                return out;
            }
            return {PictureWorkProblem::png_data_past_pixels, inflation.out(), raw};
        }
        bool packed = std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iCCP", 4) == 0;
        if (std::memcmp(type, "iTXt", 4) == 0) {
            // keyword, its ending zero, then the compression flag
            const void* end = std::memchr(data, 0, length);
            const std::size_t flag = end ? static_cast<const std::uint8_t*>(end) - data + 1 : length;
            packed = flag < length && data[flag] != 0;
        }
        if (packed) ++compressed;
        at += 12 + length;
    }
    if (compressed > png_compressed_chunk_limit) out = {PictureWorkProblem::png_compressed_chunks, compressed, 0};
    return out;
}

}  // namespace

PictureWork picture_work(const std::uint8_t* data, std::size_t size, WalkEnded ended, void* context) {
    if (data == nullptr) return {};
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        const JpegWalk walk = walk_jpeg(data, size);
        // Lossless (C3, C7, CB, CF) and hierarchical (C5-C7, CD-CF) frames.
        const int f = walk.frame;
        if (f == 0xC3 || f == 0xC5 || f == 0xC6 || f == 0xC7 || f == 0xCB || f == 0xCD || f == 0xCE || f == 0xCF)
            return {PictureWorkProblem::jpeg_coding, 0, 0};
        // A sequential frame reads each colour component in one scan; stb_image
        // decodes a repeated one again in full, as slow as a whole picture.
        const bool progressive = f == 0xC2 || f == 0xCA;
        const std::uint64_t limit =
            progressive ? jpeg_scan_limit
                        : std::min<std::uint64_t>(std::max<std::uint32_t>(walk.components, 1), jpeg_scan_limit);
        if (walk.scans > limit) return {PictureWorkProblem::jpeg_scans, walk.scans, limit, progressive};
        // Within the scan limit, scans that each walk every block and every
        // coefficient again still cost seconds a picture; a decoder's time
        // then follows the passes they ask, not their bytes.
        std::uint64_t pass = 0;
        for (const auto& plane : walk.planes) pass += walk.mcus * plane.h * plane.v * 64;
        if (pass > 0 && walk.work > jpeg_pass_limit * pass)
            return {PictureWorkProblem::jpeg_passes, (walk.work + pass - 1) / pass, jpeg_pass_limit, progressive};
        // A claim past every pixel bound is the header readers' to refuse.
        if (walk.pixels > walked_pixel_limit) return {};
        const std::uint64_t cost = walk.cost + frame_cost(walk);
        if (cost > jpeg_cost_limit_ms * cost_per_ms)
            return {PictureWorkProblem::jpeg_cost, (cost + cost_per_ms - 1) / cost_per_ms, jpeg_cost_limit_ms, progressive};
        return {};
    }
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return walk_png(data, size, ended, context);
    return {};
}

std::vector<std::uint8_t> png_as_walked(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 8 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) return {};
    std::vector<std::uint8_t> out;
    // The bytes from `kept` to the chunk at `at` are still to be copied.
    std::size_t at = 8, kept = 0;
    bool changed = false, ended = false;
    while (at + 12 <= size) {
        const std::uint64_t length = png_u32(data + at);
        if (length > size - at - 12) break;
        const bool end = std::memcmp(data + at + 4, "IEND", 4) == 0;
        if (length == 0 && std::memcmp(data + at + 4, "IDAT", 4) == 0) {
            out.insert(out.end(), data + kept, data + at);
            kept = at + 12;
            changed = true;
        }
        at += 12 + length;
        if (end) {
            ended = true;
            break;
        }
    }
    // A chunk cut short, or one whose length passes the end, is left out.
    if (!ended && at < size) changed = true;
    if (!changed) return {};
    out.insert(out.end(), data + kept, data + at);
    return out;
}

std::vector<std::size_t> jpeg_scan_ends(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return {};
    return walk_jpeg(data, size).scan_ends;
}

std::uint64_t png_rows_bytes(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 33 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return 0;
    return png_raw_bytes(png_u32(data + 16), png_u32(data + 20), data[24], data[25], data[28] != 0);
}

bool jpeg_arithmetic(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return false;
    const int f = walk_jpeg(data, size).frame;
    return f >= 0xC9 && f <= 0xCF;
}

std::string picture_work_words(const PictureWork& work) {
    switch (work.problem) {
        case PictureWorkProblem::none: return "";
        case PictureWorkProblem::jpeg_scans:
            if (!work.progressive)
                return "is a sequential JPEG of " + std::to_string(work.count) + " scans, more than its " +
                       std::to_string(work.bound) + (work.bound == 1 ? " colour component takes" : " colour components take");
            return "is a progressive JPEG of " + std::to_string(work.count) + " scans, more than the " +
                   std::to_string(jpeg_scan_limit) + " a picture is read in";
        case PictureWorkProblem::jpeg_passes:
            return "is a JPEG whose scans go over its blocks " + std::to_string(work.count) + " times, more than the " +
                   std::to_string(jpeg_pass_limit) + " a picture is read in";
        case PictureWorkProblem::jpeg_cost:
            return "is a JPEG whose scans and colour planes ask about " + std::to_string(work.count) +
                   " ms of decoding, more than the " + std::to_string(jpeg_cost_limit_ms) + " ms a picture is read in";
        case PictureWorkProblem::jpeg_coding: return "is a lossless or hierarchical JPEG, which no reader here decodes";
        case PictureWorkProblem::png_data_past_pixels:
            return "is a PNG whose data inflates past the " + std::to_string(work.bound) + " bytes its pixels take";
        case PictureWorkProblem::png_compressed_chunks:
            return "is a PNG of " + std::to_string(work.count) + " compressed text or profile chunks, more than the " +
                   std::to_string(png_compressed_chunk_limit) + " a picture is read with";
    }
    return "";
}

}  // namespace tolvar::formats
