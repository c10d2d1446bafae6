#include "speech/wav.h"

#include <algorithm>
#include <cstring>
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

}  // namespace

std::optional<std::uint64_t> wav_bytes_for(std::span<const std::uint8_t> head, std::uint64_t seconds) {
    if (head.size() < 20 || !id_is(head, 0, "RIFF") || !id_is(head, 8, "WAVE")) return std::nullopt;
    for (std::size_t at = 12; head.size() - at >= 8;) {
        const std::uint32_t size = u32_at(head, at + 4);
        const std::size_t body = at + 8;
        if (id_is(head, at, "fmt ") && size >= 16 && head.size() - body >= 16) {
            const std::uint64_t channels = u16_at(head, body + 2), rate = u32_at(head, body + 4), bits = u16_at(head, body + 14);
            // The decoder's own widest frame and rate bound what a lying header can ask for.
            const std::uint64_t frame = std::clamp<std::uint64_t>(channels, 1, 8) * std::clamp<std::uint64_t>((bits + 7) / 8, 1, 4);
            return wav_head_bytes + seconds * std::clamp<std::uint64_t>(rate, 1, 384'000) * frame;
        }
        const std::uint64_t next = std::uint64_t(size) + (size & 1u);
        if (next > head.size() - body) break;
        at = body + static_cast<std::size_t>(next);
    }
    return std::nullopt;
}

std::expected<std::vector<float>, AudioTranscribeError> decode_wav(std::span<const std::uint8_t> bytes) {
    using R = AudioTranscribeError::Reason;
    const auto undecodable = std::unexpected(AudioTranscribeError{R::undecodable, {}, 0});
    if (bytes.size() < 20 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "WAVE")) return undecodable;

    std::optional<Format> format;
    std::optional<std::span<const std::uint8_t>> data;
    std::size_t at = 12;
    while (bytes.size() - at >= 8) {
        const std::uint32_t size = u32_at(bytes, at + 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body) return undecodable;
        if (id_is(bytes, at, "fmt ") && size >= 16) {
            Format f{u16_at(bytes, body), u16_at(bytes, body + 2), u32_at(bytes, body + 4), u16_at(bytes, body + 14)};
            // Extensible: the sub-format identifier starts with the real tag.
            if (f.tag == 0xFFFE && size >= 40) f.tag = u16_at(bytes, body + 24);
            format = f;
        } else if (id_is(bytes, at, "data") && !data) {
            data = bytes.subspan(body, size);
        }
        const std::size_t next = static_cast<std::size_t>(size) + (size & 1u);
        if (next > bytes.size() - body) break;
        at = body + next;
    }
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

    std::vector<float> samples(frames * f.channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = sample_at(data->data() + i * sample_bytes, f);
    return to_mono_16k(samples, f.rate, f.channels);
}

}  // namespace tolvar::speech
