// Stop ends the engine's decode of a picture wherever its decoder is, in
// CPU: the stop flag is set once the decoding thread has spent a given share
// of the CPU the same picture's whole decode took in this run, and the
// thread's CPU from there to the decode's return is what a person waits for.
// The shapes are those whose decoder reads no byte and calls no wrapped
// kernel for a long time: blocks made up from zero bits past a restart
// marker and a grey picture's rows written out, and a flat PNG's inflate,
// rows, passes and narrowing. Thread CPU is the decode's own, so a loaded
// machine's waits for a core are not in it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "picture_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = tolvar::vision::DecodedPicture::Outcome;

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

// A grey progressive JPEG of a DC scan and `scans` scans of the band 1..63,
// each of one byte, whose one AC code has `bits` bits and a value of `size`
// bits: past each byte its decoder makes up every coefficient of every
// block from zero bits. With `restarts`, a restart interval of 65,535 units
// and a dozen restart markers before its end, each ending its interval's
// data at once: the decoder makes up an interval's blocks with no read.
Bytes one_byte_scans(unsigned width, unsigned height, int scans, unsigned bits, unsigned size, bool restarts) {
    Bytes b{0xFF, 0xD8};
    if (restarts) b.insert(b.end(), {0xFF, 0xDD, 0, 4, 0xFF, 0xFF});
    b.insert(b.end(), {0xFF, 0xDB, 0, 67, 0});
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC2, 0, 11, 8});
    put16(b, height);
    put16(b, width);
    b.insert(b.end(), {1, 1, 0x11, 0});
    b.insert(b.end(), {0xFF, 0xC4, 0, 38, 0x00, 1});
    b.insert(b.end(), 15, 0);
    b.insert(b.end(), {0x00, 0x10});
    for (unsigned i = 1; i <= 16; ++i) b.push_back(i == bits ? 1 : 0);
    b.push_back(static_cast<std::uint8_t>(size));
    const auto scan = [&](std::uint8_t from, std::uint8_t to) { b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, from, to, 0, 0x00}); };
    scan(0, 0);
    for (int i = 0; i < scans; ++i) scan(1, 63);
    for (int i = 0; restarts && i < 12; ++i) b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + i % 8), 0x00});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, static_cast<std::uint32_t>(crc32(0, png.data() + at, static_cast<uInt>(png.size() - at))));
}

// A flat PNG: every row 0x55 bytes behind filter 0, in Adam7's passes when
// interlaced, deflated a row at a time (about a thousand times smaller).
Bytes flat_png(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour, bool interlaced) {
    const std::uint32_t channels = colour == 6 ? 4 : colour == 2 ? 3 : 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> passes{{width, height}};
    if (interlaced) {
        passes.clear();
        static constexpr std::uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : adam7)
            if (width > p[0] && height > p[1])
                passes.emplace_back((width - p[0] + p[2] - 1) / p[2], (height - p[1] + p[3] - 1) / p[3]);
    }
    z_stream z{};
    deflateInit(&z, 6);
    Bytes data(1 << 20), row;
    std::size_t out = 0;
    const auto feed = [&](Bytes& in, int flush) {
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(in.size());
        do {
            if (data.size() - out < 65536) data.resize(data.size() * 2);
            z.next_out = data.data() + out;
            z.avail_out = static_cast<uInt>(data.size() - out);
            deflate(&z, flush);
            out = data.size() - z.avail_out;
        } while (z.avail_in > 0 || (flush == Z_FINISH && z.avail_out == 0));
    };
    for (const auto& [w, h] : passes) {
        row.assign(1 + (std::size_t{w} * channels * depth + 7) / 8, 0x55);
        row[0] = 0;
        for (std::uint32_t y = 0; y < h; ++y) feed(row, Z_NO_FLUSH);
    }
    Bytes none;
    feed(none, Z_FINISH);
    deflateEnd(&z);
    data.resize(out);
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", data);
    chunk(png, "IEND", {});
    return png;
}

struct Decode {
    Outcome outcome = Outcome::failed;
    double total_ms = 0;  // the decoding thread's CPU, all of it
    double after_ms = -1;  // its CPU from the stop on; -1 when it ended first
};

// One decode on a thread of its own, stopped once that thread has spent
// `stop_at_ms` of CPU (never when negative).
Decode decode(const Bytes& picture, double stop_at_ms) {
    std::int32_t stop = 0;
    std::atomic<bool> done{false};
    Decode run;
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::thread t([&] {
        auto p = tolvar::vision::decode_picture(picture.data(), picture.size(), &stop, far);
        run.outcome = p.outcome;
        tolvar::vision::free_picture(p);
        run.total_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        done = true;
    });
    clockid_t clock{};
    pthread_getcpuclockid(t.native_handle(), &clock);
    double stopped_at = -1;
    while (!done && stop_at_ms >= 0) {
        const double spent = cpu_ms(clock);
        if (spent >= stop_at_ms) {
            __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
            stopped_at = spent;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.join();
    if (stopped_at >= 0) run.after_ms = run.total_ms - stopped_at;
    return run;
}

TEST(EngineDecodeStop, EndsWithinATenthOfASecondOfCpuWhereverTheDecoderIs) {
    struct Shape {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Shape> shapes = {
        {"grey progressive JPEG whose restart intervals end their data at once",
         one_byte_scans(7000, 7000, 1, 16, 15, true)},
        {"flat RGB PNG", flat_png(7000, 7000, 8, 2, false)},
        {"flat 16-bit RGBA PNG", flat_png(6000, 6000, 16, 6, false)},
        {"flat interlaced 16-bit RGBA PNG", flat_png(5000, 5000, 16, 6, true)},
    };
    // A person's promise is half a second; what a stopped decode leaves is
    // its last stretch between checks and the release of what it holds.
    // Under the sanitizers that release is their allocator's (a tenth of a
    // second more for 300 MB), not the engine's: the normal tree times the
    // stops, and the sanitized one checks what each leaves behind.
    constexpr double bound_ms = 100;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Decode whole = decode(shape.bytes, -1);
        ASSERT_EQ(whole.outcome, Outcome::decoded);
        // Far longer than any stretch between checks, so a stop lands inside each stretch's kind.
        ASSERT_GT(whole.total_ms, 300);
        int landed = 0;
        double most_ms = 0;
        // A run may spend less CPU than the whole one did (a loaded
        // machine's caches differ from run to run), so the last share stays
        // well inside it: at 0.9 one run in a few loaded ones ended first.
        for (const double share : {0.2, 0.4, 0.55, 0.7, 0.85}) {
            const Decode stopped = decode(shape.bytes, share * whole.total_ms);
            // A decode that beat its stop (a run faster than the whole one,
            // or a stop while its pixels were freed) shows nothing.
            if (stopped.after_ms < 0 || stopped.outcome == Outcome::decoded) continue;
            ++landed;
            most_ms = std::max(most_ms, stopped.after_ms);
            EXPECT_EQ(stopped.outcome, Outcome::stopped) << "stopped at " << share;
#ifndef __SANITIZE_ADDRESS__
            EXPECT_LT(stopped.after_ms, bound_ms) << "stopped at " << share << " of " << whole.total_ms << " ms";
#endif
        }
        EXPECT_GE(landed, 4);
        std::fprintf(stderr, "# %s: decoded in %.0f ms of CPU, at most %.1f ms after a stop\n", shape.name.c_str(), whole.total_ms, most_ms);
    }
}

}  // namespace
