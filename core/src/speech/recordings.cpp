#include "speech/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "regular_file.h"
#include "speech/prepare.h"

namespace tolvar::speech::recordings {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temp_counter{0};
std::atomic<std::uint64_t> transcribe_counter{0};

// A real directory (not a link) of this user with no access for anyone else.
bool private_folder(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Creates the file new and writes every byte; on failure nothing is left.
bool write_new(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) remove_quietly(path);
    return ok;
}

std::optional<fs::path> next_name(std::atomic<std::uint64_t>& counter, std::string_view suffix) {
    auto folder = recordings_folder();
    if (!folder) return std::nullopt;
    return *folder / fmt::format("tolvar-recording-{}-{}{}", ::getpid(), counter.fetch_add(1), suffix);
}

}  // namespace

std::optional<fs::path> recordings_folder() {
    auto made = [](const fs::path& folder) -> std::optional<fs::path> {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
        if (!private_folder(folder)) return std::nullopt;
        return folder;
    };
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute())
        if (auto folder = made(fs::path(runtime) / "tolvar-recordings")) return folder;
    // The shared temporary folder: a name of this user's, which someone else
    // may take first but never hand over (the check above refuses it).
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return made(temp / fmt::format("tolvar-recordings-{}", ::geteuid()));
}

SpeechResult<TempRecording> TempRecording::write(std::string_view bytes) {
    auto path = next_name(temp_counter, ".audio");
    if (!path || !write_new(*path, bytes)) return speech_failure(SpeechError::Kind::RecordingUnreadable);
    return TempRecording(std::move(*path));
}

TempRecording& TempRecording::operator=(TempRecording&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) remove_quietly(path_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempRecording::~TempRecording() {
    if (!path_.empty()) remove_quietly(path_);
}

audio_file::AudioResult<std::string> transcribe_recording(AudioTranscriber& transcriber, std::string_view bytes) {
    auto path = next_name(transcribe_counter, "");
    if (!path || !write_new(*path, bytes)) return transcriber.transcribe_audio({}, bytes);
    auto result = transcriber.transcribe_audio(*path, bytes);
    remove_quietly(*path);
    return result;
}

SpeechResult<std::string> read_recording_file(const fs::path& path, platform::SpeechBridge bridge) {
    // Opened once as a regular file: a FIFO or a device at the name is
    // refused, not waited on or read without end.
    auto opened = open_regular_file(path);
    if (!opened) return speech_failure(SpeechError::Kind::RecordingUnreadable);
    const auto size = opened->size();
    if (size > max_recording_bytes) return std::unexpected(SpeechError::recording_too_long(max_recording_minutes));
    // The length its header gives decides before a byte of it is held: ten
    // hours of slow-rate sound fit under the byte limit. A header the
    // decoder cannot read is judged again once the bytes are decoded.
    if (auto ms = platform::SystemAudioFiles(bridge).duration_ms(path); ms && *ms > max_recording_ms)
        return std::unexpected(SpeechError::recording_too_long(max_recording_minutes));
    RegularFileStream in(std::move(*opened));
    // A WAV file gives only its format and samples: a chunk of any other kind
    // is passed over by its size, however large it claims to be.
    if (auto wav = read_wav_file(in, size, max_recording_ms / 1000)) {
        if (*wav) return std::move(**wav);
        if (wav->error().reason == AudioTranscribeError::Reason::too_long)
            return std::unexpected(SpeechError::recording_too_long(max_recording_minutes));
        if (wav->error().reason == AudioTranscribeError::Reason::too_many_chunks)
            return std::unexpected(SpeechError::recording_too_many_chunks(wav->error().max_chunks));
        return speech_failure(SpeechError::Kind::RecordingUnreadable);
    }
    in.clear();
    in.seekg(0);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size()))
        return speech_failure(SpeechError::Kind::RecordingUnreadable);
    return bytes;
}

SpeechResult<std::uint64_t> SystemRecordingReader::duration_ms(std::string_view bytes) {
    auto copy = TempRecording::write(bytes);
    if (!copy) return std::unexpected(copy.error());
    return platform::SystemAudioFiles(bridge_).duration_ms(copy->path());
}

SpeechResult<DecodedAudio> SystemRecordingReader::decode(std::string_view bytes) {
    auto copy = TempRecording::write(bytes);
    if (!copy) return std::unexpected(copy.error());
    // The length was checked before; no limit here.
    auto outcome = platform::decode_file(copy->path(), 0, bridge_);
    auto* decoded = std::get_if<platform::DecodedSamples>(&outcome);
    if (!decoded || decoded->samples.empty()) return speech_failure(SpeechError::Kind::RecordingUnreadable);
    return DecodedAudio{std::move(decoded->samples), 16000, 1};
}

SpeechResult<std::string> transcribe_recording_bytes(RecordingReader& reader, PcmTranscriber& transcriber,
                                                     std::string_view bytes) {
    auto duration = reader.duration_ms(bytes);
    if (!duration) return std::unexpected(duration.error());
    if (*duration > max_recording_ms) return std::unexpected(SpeechError::recording_too_long(max_recording_minutes));
    auto decoded = reader.decode(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    std::vector<float> mono = decoded->sample_rate == 16000 && decoded->channels == 1
                                  ? std::move(decoded->samples)
                                  : to_mono_16k(decoded->samples, decoded->sample_rate, decoded->channels);
    if (mono.empty()) return speech_failure(SpeechError::Kind::RecordingUnreadable);
    return transcriber.transcribe_pcm(mono);
}

}  // namespace tolvar::speech::recordings
