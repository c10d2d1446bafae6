// speech::wav: the built-in reader of RIFF/WAVE recordings, the fallback when
// the system decoder cannot read a file. It trusts nothing in the header: a
// chunk that runs past the end, an odd format or a length over the limit is
// refused before any sample is converted.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/errors.h"

namespace tolvar::speech {

// The longest recording a file transcription takes.
inline constexpr std::uint64_t file_transcription_max_seconds = 900;
// 901 s at 16 kHz: a decode of this many samples or more is too long.
inline constexpr std::size_t max_decoded_samples = (file_transcription_max_seconds + 1) * 16000;

// A WAV file read chunk by chunk from `in` (its `size` bytes): every chunk
// but the format and the first data chunk is passed over by its stated size,
// never read, and a chunk before them that runs past the file's end is
// Undecodable, as is a file without both. The walk stops at the first data
// chunk once the format is known: what follows is no part of the recording
// and is never looked at, whatever it claims. Data over `max_seconds` at the file's own rate is
// TooLong before a sample is read. The bytes kept are a WAV file of those two
// chunks alone; none when the file does not start as RIFF/WAVE.
std::optional<std::expected<std::string, AudioTranscribeError>> read_wav_file(std::istream& in, std::uint64_t size,
                                                                             std::uint64_t max_seconds);

// 16 kHz mono samples, or Undecodable, NothingHeard or TooLong (900); its
// chunks are walked, checked and stopped at as read_wav_file's are, by the same walk.
// The samples are mixed down and resampled as they are read, so beside the
// bytes only the output is held: at most 900 s of 16 kHz floats.
std::expected<std::vector<float>, AudioTranscribeError> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace tolvar::speech
