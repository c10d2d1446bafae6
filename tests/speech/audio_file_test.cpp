/*
 * Runs decode_recording with a decoder whose answer is scripted, then once with the platform's own
 * decoder on a real MP3. The scripted bridge reads two globals that the table loop sets before
 * each call, so the cases depend on that order. Where the system decoder cannot serve, the
 * expected value is what decode_wav makes of the same bytes, or an undecodable failure.
 */
#include "speech/audio_file.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wav_maker.h"

namespace tolvar::speech::audio_file {
namespace {

// A bridge whose decoder answers as a test sets.
std::int32_t decoder_answer = 0;
// How many samples the decoder hands out when its answer is 0; not read for other answers.
std::ptrdiff_t decoder_count = 0;
// Replaces decode_file in a copy of the platform's bridge. The lambda captures nothing and so
// takes its script from the globals. calloc gives zeroed samples, which is why decoded cases
// expect 0.0f; on a failure out and count stay untouched.
platform::SpeechBridge scripted_decoder() {
    auto bridge = platform::platform_speech_bridge();
    bridge.decode_file = [](const char*, std::int64_t, float** out, std::ptrdiff_t* count) {
        if (decoder_answer == 0) {
            *out = static_cast<float*>(std::calloc(static_cast<std::size_t>(decoder_count), sizeof(float)));
            *count = decoder_count;
        }
        return decoder_answer;
    };
    return bridge;
}

TEST(DecodeRecording, TheSystemDecoderFirstThenTheWavReader) {
    using R = AudioTranscribeError::Reason;
    const auto failed = [](R reason, std::uint64_t seconds = 0) -> AudioResult<std::vector<float>> {
        return std::unexpected(AudioTranscribeError{reason, {}, seconds});
    };
    // Three samples of 16 kHz mono 16-bit PCM at half scale.
    const std::string wav = testing::wav_header(6) + std::string("\x00\x40\x00\x40\x00\x40", 6);
    // Each sample is 0x4000, low byte first: 16384 of 32768, or 0.5. This result is the expected
    // value wherever the WAV reader takes over.
    auto reader = decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    ASSERT_TRUE(reader) << "the WAV reader reads the fixture";
    struct Case {
        const char* what;
        std::filesystem::path path;
        std::int32_t answer;
        std::ptrdiff_t count;
        std::string bytes;
        AudioResult<std::vector<float>> expected;
    };
    // At 16 kHz 14,416,000 samples are 901 s and too long, while one sample fewer still passes.
    // Answer -2 fails as too long though the bytes are a readable WAV; -1 and -3 fall through to
    // the WAV reader. The empty path skips the decoder, whose answer 0 would have given five zero
    // samples.
    const std::vector<Case> cases = {
        {"decoded", "/r.m4a", 0, 5, "x", std::vector<float>(5, 0.0f)},
        {"901 s decoded", "/r.m4a", 0, 14'416'000, "x", failed(R::too_long, 900)},
        {"just under 901 s", "/r.m4a", 0, 14'415'999, "x", std::vector<float>(14'415'999, 0.0f)},
        {"too long by its header", "/r.m4a", -2, 0, wav, failed(R::too_long, 900)},
        {"not for the system, a WAV", "/r.wav", -1, 0, wav, *reader},
        {"not for the system, not a WAV", "/r.bin", -1, 0, std::string(64, 'x'), failed(R::undecodable)},
        {"out of memory", "/r.m4a", -3, 0, wav, *reader},
        {"no file", "", 0, 5, wav, *reader},
    };
    for (const auto& c : cases) {
        decoder_answer = c.answer;
        decoder_count = c.count;
        EXPECT_EQ(decode_recording(c.path, c.bytes, scripted_decoder()), c.expected) << c.what;
    }
}

TEST(DecodeRecording, ARealRecordingThroughTheSystemDecoder) {
    testing::TempDir dir;
    const auto file = dir / "memo.mp3";
    const std::string make = "ffmpeg -nostdin -y -f lavfi -i 'sine=frequency=300:sample_rate=22050:duration=1' -c:a libmp3lame '" +
                             file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto samples = decode_recording(file, testing::read_file(file));
    ASSERT_TRUE(samples);
    // One second comes back as about 16,000 samples although it was recorded at 22,050 Hz. The
    // 1,200 to either side, 75 ms, leave room for the padding MP3 coding adds.
    EXPECT_NEAR(double(samples->size()), 16000.0, 1200.0);
}

}  // namespace
}  // namespace tolvar::speech::audio_file
