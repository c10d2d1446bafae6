// speech::wav: the built-in reader of RIFF/WAVE recordings, the fallback when
// the system decoder cannot read a file. It trusts nothing in the header: a
// chunk that runs past the end, an odd format or a length over the limit is
// refused before any sample is converted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "speech/errors.h"

namespace tolvar::speech {

// The longest recording a file transcription takes.
inline constexpr std::uint64_t file_transcription_max_seconds = 900;

// A WAV file's first bytes: the most bytes the whole file may have for
// `seconds` of sound at its own frame size and rate (the headers before the
// samples counted too), so a file is judged on its bytes before it is read,
// whatever length its data chunk claims. None when the bytes are not a
// RIFF/WAVE start with a format chunk among them.
inline constexpr std::size_t wav_head_bytes = 4096;
std::optional<std::uint64_t> wav_bytes_for(std::span<const std::uint8_t> head, std::uint64_t seconds);

// 16 kHz mono samples, or Undecodable, NothingHeard or TooLong (900).
std::expected<std::vector<float>, AudioTranscribeError> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace tolvar::speech
