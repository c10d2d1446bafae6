// The built-in WAV reader: the chunk walk of a file and the decode of what it
// keeps, with the 900-second bound of a file transcription. What a decode
// gives is 16 kHz mono within that bound, whatever the file claims.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "speech/wav.h"

using namespace tolvar::speech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes);
    auto kept = read_wav_file(in, size, file_transcription_max_seconds);
    auto within_bound = [](const auto& decoded) {
        if (decoded && decoded->size() >= max_decoded_samples) __builtin_trap();
    };
    within_bound(decode_wav(std::span<const std::uint8_t>(data, size)));
    if (kept && *kept) {
        const auto& wav = **kept;
        within_bound(decode_wav(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size())));
    }
    return 0;
}
