#include "speech/wav.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <optional>
#include <string_view>

#include "speech/prepare.h"

namespace tolvar::speech {
namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool id_is(std::span<const std::uint8_t> b, std::size_t at, std::string_view id) {
    return std::memcmp(b.data() + at, id.data(), 4) == 0;
}

struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

float sample_at(const std::uint8_t* p, const Format& f) {
    switch (f.bits) {
        case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16: return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
        case 24: {
            std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                                       static_cast<std::uint32_t>(p[2]) << 24) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: {
            std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
            if (f.tag == 3) {
                float out;
                std::memcpy(&out, &bits, sizeof out);
                return out;
            }
            return static_cast<float>(static_cast<std::int32_t>(bits)) / 2147483648.0f;
        }
    }
}

// The one walk of a WAVE file's chunks, over a file of `size` bytes whose
// bytes read(at, out, n) fills: on_chunk(id, body, n) sees each in turn
// until it answers that it has what it needs (the format and the first data
// chunk). Every chunk it passes is checked against the file's end; what
// follows the first data chunk (the format found) is no part of the
// recording, and is neither walked nor read, whatever it claims. A last
// chunk's pad byte may be missing. Two forms carry sizes past 32 bits: an
// RF64 file gives its data's in the ds64 chunk that comes first, and a
// recording written to a pipe, whose sizes were never known, says
// 0xFFFFFFFF and runs to the file's end. A real recording holds a handful
// of chunks; a file of more than chunks_most before its data is refused
// rather than walked for long.
constexpr std::uint32_t chunks_most = 1024;
constexpr std::uint32_t size_unknown = 0xFFFFFFFFu;

enum class Walk : std::uint8_t { not_wave, whole, broken, too_many_chunks };

template <class Read, class OnChunk>
Walk walk_chunks(std::uint64_t size, Read read, OnChunk on_chunk) {
    std::uint8_t riff[12];
    if (size < 12 || !read(0, riff, 12) || !id_is(riff, 8, "WAVE")) return Walk::not_wave;
    const bool rf64 = id_is(riff, 0, "RF64");
    if (!rf64 && !id_is(riff, 0, "RIFF")) return Walk::not_wave;
    std::optional<std::uint64_t> data_size;  // RF64's, from its ds64 chunk
    std::uint32_t seen = 0;
    for (std::uint64_t at = 12; at <= size && size - at >= 8;) {
        if (++seen > chunks_most) return Walk::too_many_chunks;
        std::uint8_t head[8];
        if (!read(at, head, 8)) return Walk::broken;
        const std::span<const std::uint8_t> id(head, 4);
        std::uint64_t n = u32_at(head, 4);
        const std::uint64_t body = at + 8;
        if (rf64 && seen == 1) {
            // The ds64 chunk comes first: the RIFF's size, the data's, the sample count.
            std::uint8_t ds64[16];
            if (!id_is(head, 0, "ds64") || n < 28 || n > size - body || !read(body, ds64, 16)) return Walk::broken;
            data_size = static_cast<std::uint64_t>(u32_at(ds64, 8)) | static_cast<std::uint64_t>(u32_at(ds64, 12)) << 32;
        } else if (n == size_unknown && id_is(head, 0, "data")) {
            n = rf64 && data_size ? *data_size : size - body;
        }
        if (n > size - body) return Walk::broken;
        if (!on_chunk(id, body, n)) return Walk::whole;
        at = body + n + (n & 1u);
    }
    return Walk::whole;
}

}  // namespace

namespace {

bool read_at(std::istream& in, std::uint64_t at, char* out, std::size_t n) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(out, static_cast<std::streamsize>(n));
    return in.gcount() == static_cast<std::streamsize>(n);
}

void put_u32(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_chunk(std::string& out, std::string_view id, std::string_view body) {
    out += id;
    put_u32(out, body.size());
    out += body;
    if (body.size() & 1u) out += '\0';
}

}  // namespace

std::optional<std::expected<std::string, AudioTranscribeError>> read_wav_file(std::istream& in, std::uint64_t size,
                                                                             std::uint64_t max_seconds) {
    using R = AudioTranscribeError::Reason;
    using Read = std::expected<std::string, AudioTranscribeError>;
    const auto refused = [](R reason, std::uint64_t seconds = 0) { return Read(std::unexpected(AudioTranscribeError{reason, {}, seconds})); };
    // A format chunk is 16 to 40 bytes; one far past that is no format.
    constexpr std::uint32_t format_most = 1024;
    std::optional<std::string> format;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> data;  // where, and how many bytes
    bool unread = false;
    const Walk walk = walk_chunks(
        size, [&](std::uint64_t at, std::uint8_t* out, std::size_t n) { return read_at(in, at, reinterpret_cast<char*>(out), n); },
        [&](std::span<const std::uint8_t> id, std::uint64_t body, std::uint64_t n) {
            if (id_is(id, 0, "fmt ") && !format) {
                if (n < 16 || n > format_most) {
                    unread = true;
                    return false;
                }
                format.emplace(n, '\0');
                if (!read_at(in, body, format->data(), n)) unread = true;
            } else if (id_is(id, 0, "data") && !data) {
                data.emplace(body, n);
            }
            return !unread && !(format && data);
        });
    if (walk == Walk::not_wave) return std::nullopt;
    if (walk == Walk::too_many_chunks) return Read(std::unexpected(AudioTranscribeError{R::too_many_chunks, {}, 0, chunks_most}));
    if (walk == Walk::broken || unread) return refused(R::undecodable);
    if (!format || !data) return refused(R::undecodable);

    const auto f = std::span(reinterpret_cast<const std::uint8_t*>(format->data()), format->size());
    // The decoder's own widest frame and rate bound what a lying header can ask for.
    const std::uint64_t channels = u16_at(f, 2), rate = u32_at(f, 4), bits = u16_at(f, 14);
    // No rate or no channel is no recording, and must not read as one too long.
    if (rate == 0 || channels == 0) return refused(R::undecodable);
    const std::uint64_t frame = std::clamp<std::uint64_t>(channels, 1, 8) * std::clamp<std::uint64_t>((bits + 7) / 8, 1, 4);
    if (data->second / frame / std::clamp<std::uint64_t>(rate, 1, 384'000) > max_seconds)
        return refused(R::too_long, max_seconds);
    // The kept file is a RIFF one, whose sizes are 32 bits.
    if (data->second > 0xFFFF'0000u) return refused(R::too_long, max_seconds);
    // The samples are read straight into their place in the kept file: one
    // copy of the bytes, never two.
    const std::uint64_t samples = data->second;
    std::string out;
    out.reserve(12 + 8 + format->size() + 1 + 8 + samples + 1);
    out += "RIFF";
    put_u32(out, 4 + 8 + format->size() + (format->size() & 1u) + 8 + samples + (samples & 1u));
    out += "WAVE";
    put_chunk(out, "fmt ", *format);
    out += "data";
    put_u32(out, samples);
    const std::size_t start = out.size();
    out.resize(start + samples + (samples & 1u), '\0');
    if (!read_at(in, data->first, out.data() + start, samples)) return refused(R::undecodable);
    return Read(std::move(out));
}

std::expected<std::vector<float>, AudioTranscribeError> decode_wav(std::span<const std::uint8_t> bytes) {
    using R = AudioTranscribeError::Reason;
    const auto undecodable = std::unexpected(AudioTranscribeError{R::undecodable, {}, 0});
    if (bytes.size() < 20) return undecodable;

    std::optional<Format> format;
    std::optional<std::span<const std::uint8_t>> data;
    const Walk walk = walk_chunks(
        bytes.size(),
        [&](std::uint64_t at, std::uint8_t* out, std::size_t n) {
            if (at > bytes.size() || n > bytes.size() - at) return false;
            std::memcpy(out, bytes.data() + at, n);
            return true;
        },
        [&](std::span<const std::uint8_t> id, std::uint64_t body, std::uint64_t size) {
            if (id_is(id, 0, "fmt ") && size >= 16) {
                Format f{u16_at(bytes, body), u16_at(bytes, body + 2), u32_at(bytes, body + 4), u16_at(bytes, body + 14)};
                // Extensible: the sub-format identifier starts with the real tag.
                if (f.tag == 0xFFFE && size >= 40) f.tag = u16_at(bytes, body + 24);
                format = f;
            } else if (id_is(id, 0, "data") && !data) {
                data = bytes.subspan(body, size);
            }
            return !(format && data);
        });
    if (walk == Walk::too_many_chunks) return std::unexpected(AudioTranscribeError{R::too_many_chunks, {}, 0, chunks_most});
    if (walk != Walk::whole) return undecodable;
    if (!format || !data) return undecodable;
    const Format& f = *format;
    const bool pcm = f.tag == 1 && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
    const bool float32 = f.tag == 3 && f.bits == 32;
    if (f.channels < 1 || f.channels > 8 || f.rate == 0 || !(pcm || float32)) return undecodable;

    const std::size_t sample_bytes = f.bits / 8u;
    const std::size_t frame = f.channels * sample_bytes;
    if (data->size() < frame) return std::unexpected(AudioTranscribeError{R::nothing_heard, {}, 0});
    const std::size_t frames = data->size() / frame;
    if (frames / f.rate > file_transcription_max_seconds)
        return std::unexpected(AudioTranscribeError{R::too_long, {}, file_transcription_max_seconds});

    // Mixed down and resampled as it is read: what is held beside the bytes
    // is the 16 kHz output alone, whatever the file's rate and channels.
    const std::uint8_t* at = data->data();
    if (f.channels == 1) return resample_16k(frames, f.rate, [&](std::size_t k) { return sample_at(at + k * frame, f); });
    return resample_16k(frames, f.rate, [&](std::size_t k) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < f.channels; ++c) sum += sample_at(at + k * frame + c * sample_bytes, f);
        return sum / static_cast<float>(f.channels);
    });
}

}  // namespace tolvar::speech
