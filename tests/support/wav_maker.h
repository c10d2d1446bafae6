// WAV files made byte by byte: the 44-byte header of plain PCM, which can
// claim more sound than follows it (for the readers that must judge a
// recording by its header), and a short recording of silence.
#pragma once

#include <cstdint>
#include <string>

namespace tolvar::testing {

struct WavFormat {
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::uint16_t bits = 16;
};

// The header of a PCM WAV whose data chunk claims data_bytes, and whose
// RIFF size says the file ends right after them.
std::string wav_header(std::uint32_t data_bytes, WavFormat format = {});

// A whole WAV of `frames` frames of silence (1,600 at 16 kHz: a tenth of a second).
std::string silent_wav(std::uint32_t frames, WavFormat format = {});

}  // namespace tolvar::testing
