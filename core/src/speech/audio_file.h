// speech::audio_file: a recording file to 16 kHz mono samples for file
// transcription. The system decoder is tried first; every failure of it but
// "too long" falls back to the WAV reader, whose answer is final.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "speech/platform/system.h"
#include "speech/wav.h"

namespace tolvar::speech::audio_file {

template <typename T>
using AudioResult = std::expected<T, AudioTranscribeError>;

// path may be empty (no file could be written): then only the WAV reader runs.
AudioResult<std::vector<float>> decode_recording(const std::filesystem::path& path, std::string_view bytes,
                                                 platform::SpeechBridge bridge = platform::platform_speech_bridge());

}  // namespace tolvar::speech::audio_file
