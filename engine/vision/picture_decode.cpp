#include "picture_decode.h"

#include <algorithm>
#include <cstring>

#include "formats/picture_work.h"
#include "stb/stb_image.h"

namespace tolvar::vision {

namespace {

// The bytes of one picture handed to the decoder as it asks for them, so a
// stop or the deadline ends the decode at its next read: the decoder then
// sees the end of its data and gives up. Its own buffer is filled a few
// bytes at a time after the first, so a small picture whose scans ask
// seconds of work is still read, and checked, scan by scan; the decoder's reads of a length it
// needs whole (a PNG's chunk) go to buffers of its callers and are served
// whole.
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
    bool ended() {
        if (!stopped && stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0) stopped = true;
        if (!late && std::chrono::steady_clock::now() > deadline) late = true;
        return stopped || late;
    }
    static int read(void* user, char* out, int want) {
        auto* r = static_cast<PictureReader*>(user);
        if (r->ended()) return 0;
        // Its first fill is whole: the decoder reads each kind's signature
        // from it and goes back to its start.
        if (!r->buffer) r->buffer = out;
        else if (out == r->buffer) want = std::min(want, piece);
        const std::size_t n = std::min(static_cast<std::size_t>(want), r->size - r->at);
        std::memcpy(out, r->data + r->at, n);
        r->at += n;
        return static_cast<int>(n);
    }
    static void skip(void* user, int n) {
        auto* r = static_cast<PictureReader*>(user);
        if (n < 0) r->at -= std::min(r->at, static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
        else r->at += std::min(r->size - r->at, static_cast<std::size_t>(n));
    }
    static int eof(void* user) {
        auto* r = static_cast<PictureReader*>(user);
        return r->ended() || r->at >= r->size;
    }
};

}  // namespace

DecodedPicture decode_picture(const unsigned char* data, std::size_t size, const std::int32_t* stop,
                              std::chrono::steady_clock::time_point deadline) {
    DecodedPicture out;
    if (const auto work = formats::picture_work(data, size); work.problem != formats::PictureWorkProblem::none) {
        out.outcome = DecodedPicture::Outcome::refused;
        out.words = formats::picture_work_words(work);
        return out;
    }
    // The same picture without the empty data chunks the decoder cannot take.
    const std::vector<std::uint8_t> whole = formats::png_without_empty_data(data, size);
    if (!whole.empty()) {
        data = whole.data();
        size = whole.size();
    }
    PictureReader reader{data, size, 0, stop, deadline, false, false, nullptr};
    const stbi_io_callbacks io{PictureReader::read, PictureReader::skip, PictureReader::eof};
    const auto started = std::chrono::steady_clock::now();
    int channels = 0;
    out.rgb = stbi_load_from_callbacks(&io, &reader, &out.width, &out.height, &channels, 3);
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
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
