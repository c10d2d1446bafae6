#include "support/wav_maker.h"

namespace tolvar::testing {
namespace {

std::string wav_little_endian(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

}  // namespace

std::string wav_header(std::uint32_t data_bytes, WavFormat format) {
    const auto le = wav_little_endian;
    const std::uint32_t block = format.channels * (format.bits / 8u);
    return "RIFF" + le(36 + data_bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(format.channels, 2) +
           le(format.rate, 4) + le(format.rate * block, 4) + le(block, 2) + le(format.bits, 2) + "data" +
           le(data_bytes, 4);
}

std::string silent_wav(std::uint32_t frames, WavFormat format) {
    const std::uint32_t data_bytes = frames * format.channels * (format.bits / 8u);
    // 8-bit PCM is unsigned: its silence is the middle value, not zero.
    return wav_header(data_bytes, format) + std::string(data_bytes, format.bits == 8 ? '\x80' : '\0');
}

}  // namespace tolvar::testing
