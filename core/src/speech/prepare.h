// speech::prepare: the pure functions every speech path shares — audio into
// the 16 kHz mono signal the recognisers take, quiet speech brought up to a
// fixed loudness, and raw transcripts into the text the person sees. None of
// them keeps state, does input or output, or fails: degenerate input gives a
// defined value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::speech {

inline constexpr std::uint32_t recogniser_rate = 16000;

// Interleaved samples of any rate and channel count, down-mixed and linearly
// resampled to 16 kHz mono.
std::vector<float> to_mono_16k(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);

// The same from `frames` frames at `rate` that mono(k) mixes down one at a
// time: each output sample reads only the two frames it lies between, so a
// reader that mixes as it reads never holds the recording as samples. The
// output is at most frames × 16000 / rate samples.
template <class Mono>
std::vector<float> resample_16k(std::size_t frames, std::uint32_t rate, Mono mono) {
    if (frames == 0 || rate == 0) return {};
    if (frames < 2) return {mono(0)};
    const auto n = static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * recogniser_rate / rate);
    const double step = static_cast<double>(rate) / recogniser_rate;
    const std::size_t last = frames - 1;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double position = static_cast<double>(i) * step;
        const auto k = std::min(static_cast<std::size_t>(position), last);
        const std::size_t k1 = std::min(k + 1, last);
        const auto frac = static_cast<float>(position - static_cast<double>(k));
        out[i] = mono(k1) * frac + mono(k) * (1.0f - frac);
    }
    return out;
}

// Up to +18 dB towards -18 dBFS, never attenuating, with a soft knee above 0.8.
std::vector<float> normalize_speech_gain(std::span<const float> samples);

// A segment with no words: a bracketed group, music symbols or nothing.
bool is_annotation_only(std::string_view text);

// Sound annotations removed, whitespace collapsed, repetition loops collapsed.
std::string clean_transcript(std::string_view text);
std::string collapse_repeated_utterance(std::string_view text);

// ' EN-gb ' → "en"; nothing unless the code is a supported spoken language.
std::optional<std::string> normalize_language_code(std::string_view text);

struct SpeechLanguagePrefs {
    std::optional<std::string> spoken;     // the chosen spoken language
    std::optional<std::string> interface;  // the interface language: a hint for short clips only

    // The language hint for a clip of that length; nothing lets the recogniser detect it.
    std::optional<std::string> whisper_language(std::uint64_t duration_ms) const;
};

}  // namespace tolvar::speech
