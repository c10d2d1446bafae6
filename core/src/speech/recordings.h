// speech::recordings: recordings on their way to the speech service. The
// system decoder reads files, so a recording held in memory is copied to a
// temporary file for as long as one decode takes.
//
// The one rule: those copies are private. They live in a folder of their own
// in the session's runtime folder (0700, checked to be this user's real
// folder), each made new (O_EXCL, O_NOFOLLOW) with mode 0600; a name that is
// already taken is never reused or truncated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/audio_file.h"
#include "speech/recognizer.h"
#include "speech/platform/system.h"

namespace tolvar::speech::recordings {

// A picked recording may have at most this many bytes and milliseconds.
inline constexpr std::uint64_t max_recording_bytes = 1'073'741'824;
inline constexpr std::uint64_t max_recording_ms = 1'800'000;
inline constexpr std::uint32_t max_recording_minutes = 30;

// The private folder the copies go to, made when absent: "tolvar-recordings"
// in $XDG_RUNTIME_DIR, else "tolvar-recordings-{uid}" in the system's
// temporary folder. None when neither is a 0700 directory of this user.
std::optional<std::filesystem::path> recordings_folder();

// A temporary copy of a recording; the file goes when the value does.
class TempRecording {
public:
    static SpeechResult<TempRecording> write(std::string_view bytes);
    TempRecording(TempRecording&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempRecording& operator=(TempRecording&& other) noexcept;
    ~TempRecording();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempRecording(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

class AudioTranscriber {
public:
    virtual ~AudioTranscriber() = default;
    virtual audio_file::AudioResult<std::string> transcribe_audio(const std::filesystem::path& path,
                                                                  std::string_view bytes) = 0;
};

class PcmTranscriber {
public:
    virtual ~PcmTranscriber() = default;
    virtual SpeechResult<std::string> transcribe_pcm(std::span<const float> samples) = 0;
};

struct DecodedAudio {
    std::vector<float> samples;  // interleaved
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

class RecordingReader {
public:
    virtual ~RecordingReader() = default;
    virtual SpeechResult<std::uint64_t> duration_ms(std::string_view bytes) = 0;
    virtual SpeechResult<DecodedAudio> decode(std::string_view bytes) = 0;
};

// The reader over the system decoder: each call writes a TempRecording.
class SystemRecordingReader final : public RecordingReader {
public:
    explicit SystemRecordingReader(platform::SpeechBridge bridge = platform::platform_speech_bridge()) : bridge_(bridge) {}
    SpeechResult<std::uint64_t> duration_ms(std::string_view bytes) override;
    SpeechResult<DecodedAudio> decode(std::string_view bytes) override;

private:
    platform::SpeechBridge bridge_;
};

// Writes the bytes to a private temporary file for the transcriber and removes
// it after; when no file can be written the transcriber gets an empty path.
audio_file::AudioResult<std::string> transcribe_recording(AudioTranscriber& transcriber, std::string_view bytes);

// A picked file's bytes: over 1 GiB, or over 30 minutes by its header, is
// too long before anything is read.
SpeechResult<std::string> read_recording_file(const std::filesystem::path& path,
                                              platform::SpeechBridge bridge = platform::platform_speech_bridge());

// Over 30 minutes is refused once the duration is known, before decoding.
SpeechResult<std::string> transcribe_recording_bytes(RecordingReader& reader, PcmTranscriber& transcriber,
                                                     std::string_view bytes);

}  // namespace tolvar::speech::recordings
