#include "speech/recordings.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <fstream>

#include "speech/audio_file.h"
#include "speech/wav.h"
#include "support/temp_dir.h"
#include "support/wav_maker.h"

namespace tolvar::speech::recordings {
namespace {

// `v` as `bytes` little-endian bytes, as a WAV file's header holds its numbers.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Points XDG_RUNTIME_DIR and TMPDIR at folders of the test's own while it lives.
struct RuntimeDir {
    testing::TempDir dir;
    testing::TempDir temp;
    std::optional<std::string> runtime_before, temp_before;
    RuntimeDir() {
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_before = v;
        if (const char* v = std::getenv("TMPDIR")) temp_before = v;
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("TMPDIR", temp.path().c_str(), 1);
    }
    ~RuntimeDir() {
        auto restore = [](const char* name, const std::optional<std::string>& value) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        };
        restore("XDG_RUNTIME_DIR", runtime_before);
        restore("TMPDIR", temp_before);
    }
    std::filesystem::path folder() const { return dir.path() / "tolvar-recordings"; }
    std::filesystem::path fallback() const { return temp.path() / ("tolvar-recordings-" + std::to_string(::geteuid())); }
};

TEST(TempRecording, CopiesArePrivateNewAndGoneAfterUse) {
    RuntimeDir runtime;
    std::filesystem::path first_path;
    {
        auto first = TempRecording::write("RIFF....");
        ASSERT_TRUE(first);
        auto second = TempRecording::write("other");
        ASSERT_TRUE(second);
        first_path = first->path();
        EXPECT_EQ(first_path.parent_path(), runtime.folder());
        EXPECT_EQ(mode_of(runtime.folder()), 0700u);
        EXPECT_EQ(mode_of(first_path), 0600u);
        EXPECT_EQ(testing::read_file(first_path), "RIFF....");
        EXPECT_NE(first_path, second->path());
        const std::string prefix = "tolvar-recording-" + std::to_string(::getpid()) + "-";
        EXPECT_TRUE(first_path.filename().string().starts_with(prefix)) << first_path;
        EXPECT_TRUE(first_path.filename().string().ends_with(".audio")) << first_path;
    }
    EXPECT_FALSE(std::filesystem::exists(first_path));
    EXPECT_TRUE(std::filesystem::is_empty(runtime.folder()));
}

TEST(TempRecording, AFolderSomeoneElsePreparedIsNotUsed) {
    RuntimeDir runtime;
    testing::TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"a link to another folder", [&] { std::filesystem::create_directory_symlink(elsewhere.path(), runtime.folder()); }},
        {"a folder others may read", [&] { ASSERT_EQ(::mkdir(runtime.folder().c_str(), 0755), 0); ::chmod(runtime.folder().c_str(), 0755); }},
        {"a file in its place", [&] { testing::write_file(runtime.folder(), "x"); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(runtime.folder());
        c.prepare();
        {
            // The runtime folder is refused; the user's own folder in the temporary folder serves.
            auto copy = TempRecording::write("bytes");
            ASSERT_TRUE(copy) << c.what;
            EXPECT_EQ(copy->path().parent_path(), runtime.fallback()) << c.what;
            EXPECT_EQ(mode_of(runtime.fallback()), 0700u);
        }
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << c.what;
    }
    // Someone else's link in the temporary folder too: no copy is made anywhere.
    std::filesystem::remove_all(runtime.fallback());
    std::filesystem::create_directory_symlink(elsewhere.path(), runtime.fallback());
    EXPECT_EQ(TempRecording::write("bytes"), speech_failure(SpeechError::Kind::RecordingUnreadable));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

struct SeeingTranscriber final : AudioTranscriber {
    std::filesystem::path seen;
    std::string contents;
    unsigned mode = 0;
    audio_file::AudioResult<std::string> transcribe_audio(const std::filesystem::path& path, std::string_view bytes) override {
        seen = path;
        if (!path.empty()) {
            contents = testing::read_file(path);
            mode = mode_of(path);
        }
        return std::string("heard ") + std::to_string(bytes.size());
    }
};

TEST(TranscribeRecording, TheCopyLivesOnlyForTheCallAndAFailedCopyGivesAnEmptyPath) {
    RuntimeDir runtime;
    SeeingTranscriber transcriber;
    EXPECT_EQ(transcribe_recording(transcriber, "12345"), std::string("heard 5"));
    EXPECT_EQ(transcriber.contents, "12345");
    EXPECT_EQ(transcriber.mode, 0600u);
    EXPECT_EQ(transcriber.seen.parent_path(), runtime.folder());
    EXPECT_EQ(transcriber.seen.filename().string(), "tolvar-recording-" + std::to_string(::getpid()) + "-" +
                                                        transcriber.seen.filename().string().substr(
                                                            transcriber.seen.filename().string().rfind('-') + 1));
    EXPECT_FALSE(std::filesystem::exists(transcriber.seen));

    std::filesystem::remove_all(runtime.folder());
    testing::write_file(runtime.folder(), "in the way");
    testing::write_file(runtime.fallback(), "in the way");
    EXPECT_EQ(transcribe_recording(transcriber, "123"), std::string("heard 3"));
    EXPECT_TRUE(transcriber.seen.empty());
}

TEST(ReadRecordingFile, OverOneGibibyteIsRefusedBeforeReading) {
    testing::TempDir dir;
    const auto big = dir / "big.m4a";
    testing::write_file(big, "");
    std::filesystem::resize_file(big, max_recording_bytes + 1);  // sparse: nothing is really written
    EXPECT_EQ(read_recording_file(big), std::unexpected(SpeechError::recording_too_long(30)));
    EXPECT_EQ(read_recording_file(dir / "absent.m4a"), speech_failure(SpeechError::Kind::RecordingUnreadable));
    testing::write_file(dir / "small.wav", "abc");
    EXPECT_EQ(read_recording_file(dir / "small.wav"), std::string("abc"));
}

// A WAV header of 8 kHz 8-bit mono for `seconds` of sound; the file is
// grown to that length without writing its samples (sparse).
void slow_wav(const std::filesystem::path& path, std::uint32_t seconds, std::uint64_t file_bytes = 0) {
    const std::uint32_t data = seconds * 8000;
    testing::write_file(path, testing::wav_header(data, {.rate = 8000, .channels = 1, .bits = 8}));
    std::filesystem::resize_file(path, file_bytes ? file_bytes : 44 + std::uint64_t{data});
}

TEST(ReadRecordingFile, OverThirtyMinutesByItsHeaderIsRefusedBeforeReading) {
    testing::TempDir dir;
    slow_wav(dir / "ten-hours.wav", 36'000);  // 288 MB, well under the byte limit
    EXPECT_EQ(read_recording_file(dir / "ten-hours.wav"), std::unexpected(SpeechError::recording_too_long(30)));
    slow_wav(dir / "thirty-one-minutes.wav", 31 * 60);
    EXPECT_EQ(read_recording_file(dir / "thirty-one-minutes.wav"), std::unexpected(SpeechError::recording_too_long(30)));
    // A header that lies short: one second claimed, a gigabyte of bytes
    // behind it. The second is what is read; the rest is never held.
    slow_wav(dir / "lying.wav", 1, max_recording_bytes);
    auto second = read_recording_file(dir / "lying.wav");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 44u + 8000);
    slow_wav(dir / "twenty-nine-minutes.wav", 29 * 60);
    auto kept = read_recording_file(dir / "twenty-nine-minutes.wav");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 44u + 29 * 60 * 8000);
}

// Chunks other than the format and the samples are passed over by their
// sizes, never read: a 600 MB LIST chunk before one second of sound leaves
// the second alone. A chunk that claims more than the file holds is refused.
TEST(ReadRecordingFile, OtherChunksAreSkippedByTheirSizes) {
    testing::TempDir dir;
    const std::uint32_t list = 600'000'000;
    const std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(8000, 4) + le(1, 2) + le(8, 2);
    const std::string sound(8000, '\x90');
    const auto path = dir / "tagged.wav";
    {
        std::ofstream out(path, std::ios::binary);
        out << "RIFF" << le(4 + 8 + list + fmt.size() + 8 + sound.size(), 4) << "WAVE" << "LIST" << le(list, 4);
        out.seekp(list, std::ios::cur);  // sparse: the chunk's bytes are never written
        out << fmt << "data" << le(sound.size(), 4) << sound;
    }
    auto kept = read_recording_file(path);
    ASSERT_TRUE(kept) << static_cast<int>(kept.error().kind);
    EXPECT_EQ(*kept, "RIFF" + le(4 + fmt.size() + 8 + sound.size(), 4) + "WAVE" + fmt + "data" + le(sound.size(), 4) + sound);
    auto decoded = decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(kept->data()), kept->size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 16000u);

    std::filesystem::resize_file(path, 12 + 8 + list - 1);  // the LIST chunk now runs past the end
    EXPECT_EQ(read_recording_file(path), speech_failure(SpeechError::Kind::RecordingUnreadable));
}

// A data chunk that claims more than the file holds, 4 GB behind a header of
// 8 channels of 32 bits at 384 kHz: that is under the longest recording's
// length, so only the chunk's bound keeps the claim from being held. Every
// reader refuses it (the system decoder too, so the file transcription
// falls back to ours), each in a child whose peak memory is measured; so is
// a claim one byte past the end, and a later chunk's claim past it, while
// the honest claim is read. A header
// of no rate is no recording, never one too long to read.
TEST(ReadRecordingFile, ADataChunkThatClaimsMoreThanTheFileHoldsIsNeverHeld) {
    testing::TempDir dir;
    const std::string sound(384 * 32, '\x01');  // a millisecond of 8 × 32-bit frames
    const auto wav = [&](std::uint32_t claimed, std::uint32_t rate = 384'000, const std::string& after = "") {
        return "RIFF" + le(36 + sound.size() + after.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(8, 2) +
               le(rate, 4) + le(rate * 32, 4) + le(32, 2) + le(32, 2) + "data" + le(claimed, 4) + sound + after;
    };
    const auto size = static_cast<std::uint32_t>(sound.size());
    struct Case {
        std::string what;
        std::string bytes;
        bool honest;
    };
    const std::vector<Case> cases = {
        {"claims 4 GB", wav(0xFFFF'FFF0u), false},
        {"claims a byte more", wav(size + 1), false},
        {"no rate", wav(size, 0), false},
        // Behind the first data chunk every reader stops: what follows is
        // no part of the recording, whatever it claims, and no reader holds it.
        {"a second data chunk of 4 GB", wav(size, 384'000, "data" + le(0xFFFF'FFF0u, 4) + "abcd"), true},
        {"a list chunk a byte past the end", wav(size, 384'000, "LIST" + le(5, 4) + "abcd"), true},
        // Before it, a chunk that claims more than is left refuses the file.
        {"a list chunk of 4 GB before the data", "RIFF" + le(4 + 8 + 4, 4) + "WAVELIST" + le(0xFFFF'FFF0u, 4) + "abcd" +
                                                     wav(size).substr(12), false},
        {"honest", wav(size), true},
    };
    for (const auto& [claimed, bytes_of_file, honest] : cases) {
        const auto path = dir / "cut.wav";
        testing::write_file(path, bytes_of_file);
        const pid_t child = ::fork();
        if (child == 0) {
            // The child starts with its parent's pages, so what the readers
            // hold is its peak over what it had at the fork: the peak is
            // reset to the present, and read back at the end.
            const auto status_kb = [](std::string_view field) {
                std::ifstream status("/proc/self/status");
                std::string line;
                while (std::getline(status, line))
                    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
                return 0ull;
            };
            std::ofstream("/proc/self/clear_refs") << "5";
            const auto at_start = status_kb("VmRSS:");
            // One bit per reader that answered otherwise than expected.
            using R = AudioTranscribeError::Reason;
            const auto refused = [](const auto& answer) { return !answer && answer.error().reason == R::undecodable; };
            int wrong = 0;
            const auto picked = read_recording_file(path);
            if (honest ? !picked : picked != speech_failure(SpeechError::Kind::RecordingUnreadable)) wrong |= 1;
            std::ifstream in(path, std::ios::binary);
            const auto kept = read_wav_file(in, std::filesystem::file_size(path), max_recording_ms / 1000);
            if (!kept || (honest ? !*kept : !refused(*kept))) wrong |= 2;
            // What is kept is the format and the first data chunk alone.
            if (honest && kept && *kept && (*kept)->size() != 44 + sound.size()) wrong |= 32;
            const std::string bytes = testing::read_file(path);
            const auto decoded = decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            if (honest ? !decoded : !refused(decoded)) wrong |= 4;
            const auto transcribed = audio_file::decode_recording(path, bytes);
            if (honest ? !transcribed || transcribed->size() != 16 : !refused(transcribed)) wrong |= 8;
            const auto peak = status_kb("VmHWM:");
            if ((peak - std::min(at_start, peak)) * 1024 >= (256ull << 20)) wrong |= 16;
            ::_exit(wrong);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << claimed;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "claimed " << claimed
                                           << ": readers that answered otherwise, as bits (16: held 256 MB or more, "
                                              "32: kept more than the two chunks)";
    }
}

// The forms whose sizes pass 32 bits are read by the one walk: an RF64 file
// by the data size its ds64 chunk gives, and a recording written to a pipe,
// whose RIFF and data sizes say 0xFFFFFFFF, to the file's end. An RF64 file
// without its ds64, or whose ds64 claims more than the file holds, is
// refused; the walk's bound of 1,024 chunks, the format and the data among
// them, is named with its number by every reader, not left as unreadable.
TEST(ReadRecordingFile, RecordingsOfMoreThan32BitSizesAreReadAndTheChunkBoundIsNamed) {
    testing::TempDir dir;
    const std::string sound(1600, '\x01');  // 50 ms of 16-bit mono at 16 kHz
    const std::string format = "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
    const auto rf64 = [&](std::uint64_t claimed) {
        return "RF64" + le(0xFFFF'FFFFu, 4) + "WAVE" + "ds64" + le(28, 4) + le(36 + 36 + 24 + sound.size(), 8) + le(claimed, 8) +
               le(claimed / 2, 8) + le(0, 4) + format + "data" + le(0xFFFF'FFFFu, 4) + sound;
    };
    const auto chunks_before = [&](int n) {
        std::string out = "RIFF" + le(0, 4) + "WAVE";
        for (int i = 0; i < n; ++i) out += "junk" + le(0, 4);
        return out + format + "data" + le(sound.size(), 4) + sound;
    };
    using R = AudioTranscribeError::Reason;
    struct Case {
        std::string what;
        std::string bytes;
        std::optional<R> refused;  // none: read
    };
    const std::vector<Case> cases = {
        {"RF64 with its ds64", rf64(sound.size()), std::nullopt},
        {"streamed to a pipe", "RIFF" + le(0xFFFF'FFFFu, 4) + "WAVE" + format + "data" + le(0xFFFF'FFFFu, 4) + sound, std::nullopt},
        {"RF64 whose ds64 claims a byte more than the file", rf64(sound.size() + 1), R::undecodable},
        {"RF64 without its ds64", "RF64" + le(0xFFFF'FFFFu, 4) + "WAVE" + format + "data" + le(0xFFFF'FFFFu, 4) + sound,
         R::undecodable},
        {"1,024 chunks, the format and data among them", chunks_before(1022), std::nullopt},
        {"1,025 chunks", chunks_before(1023), R::too_many_chunks},
    };
    for (const auto& [what, bytes, refused] : cases) {
        const auto path = dir / "form.wav";
        testing::write_file(path, bytes);
        std::ifstream in(path, std::ios::binary);
        const auto kept = read_wav_file(in, std::filesystem::file_size(path), max_recording_ms / 1000);
        ASSERT_TRUE(kept) << what;
        const auto decoded = decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        const auto picked = read_recording_file(path);
        if (!refused) {
            ASSERT_TRUE(*kept) << what << ": " << display_name(kept->error());
            EXPECT_EQ((*kept)->size(), 44 + sound.size()) << what;
            ASSERT_TRUE(decoded) << what << ": " << display_name(decoded.error());
            EXPECT_EQ(decoded->size(), 800u) << what;
            EXPECT_EQ(picked, **kept) << what;
            continue;
        }
        ASSERT_FALSE(*kept) << what;
        EXPECT_EQ(kept->error().reason, *refused) << what;
        ASSERT_FALSE(decoded) << what;
        EXPECT_EQ(decoded.error().reason, *refused) << what;
        if (*refused == R::too_many_chunks) {
            EXPECT_EQ(kept->error().max_chunks, 1024u) << what;
            EXPECT_EQ(decoded.error().max_chunks, 1024u) << what;
            EXPECT_EQ(display_name(decoded.error()), "the recording's file holds more than 1024 chunks before its sound");
            EXPECT_EQ(to_json(decoded.error()), (json::Value{{"reason", "too_many_chunks"}, {"max_chunks", 1024}})) << what;
            EXPECT_EQ(picked, std::unexpected(SpeechError::recording_too_many_chunks(1024))) << what;
        } else {
            EXPECT_EQ(picked, speech_failure(SpeechError::Kind::RecordingUnreadable)) << what;
        }
    }
}

struct ScriptedReader final : RecordingReader {
    SpeechResult<std::uint64_t> duration = 1000;
    SpeechResult<DecodedAudio> decoded = DecodedAudio{{0.5f, 0.5f}, 16000, 1};
    int decodes = 0;
    SpeechResult<std::uint64_t> duration_ms(std::string_view) override { return duration; }
    SpeechResult<DecodedAudio> decode(std::string_view) override {
        ++decodes;
        return decoded;
    }
};

struct CountingTranscriber final : PcmTranscriber {
    std::size_t samples = 0;
    SpeechResult<std::string> transcribe_pcm(std::span<const float> s) override {
        samples = s.size();
        return std::string("words");
    }
};

TEST(TranscribeRecordingBytes, TheDurationDecidesBeforeDecoding) {
    struct Case {
        const char* what;
        SpeechResult<std::uint64_t> duration;
        SpeechResult<DecodedAudio> decoded;
        SpeechResult<std::string> expected;
        int decodes;
        std::size_t samples;
    };
    const DecodedAudio mono{{0.1f, 0.2f, 0.3f, 0.4f}, 16000, 1};
    // A tenth of a second at 44.1 kHz in two channels: 1600 samples once converted.
    const DecodedAudio stereo{std::vector<float>(8820, 0.25f), 44100, 2};
    const std::vector<Case> cases = {
        {"30 minutes", 1'800'000, mono, std::string("words"), 1, 4},
        {"31 minutes", 1'860'000, mono, std::unexpected(SpeechError::recording_too_long(30)), 0, 0},
        {"unmeasurable", speech_failure(SpeechError::Kind::RecordingUnreadable), mono,
         speech_failure(SpeechError::Kind::RecordingUnreadable), 0, 0},
        {"undecodable", 1000, speech_failure(SpeechError::Kind::RecordingUnreadable),
         speech_failure(SpeechError::Kind::RecordingUnreadable), 1, 0},
        {"converted", 1000, stereo, std::string("words"), 1, 1600},
        {"empty", 1000, DecodedAudio{{}, 16000, 1}, speech_failure(SpeechError::Kind::RecordingUnreadable), 1, 0},
    };
    for (const auto& c : cases) {
        ScriptedReader reader;
        reader.duration = c.duration;
        reader.decoded = c.decoded;
        CountingTranscriber transcriber;
        EXPECT_EQ(transcribe_recording_bytes(reader, transcriber, "bytes"), c.expected) << c.what;
        EXPECT_EQ(reader.decodes, c.decodes) << c.what;
        EXPECT_EQ(transcriber.samples, c.samples) << c.what;
    }
}

TEST(TranscribeRecordingBytes, ThroughTheSystemDecoder) {
    RuntimeDir runtime;
    const auto file = runtime.dir / "talk.m4a";
    const std::string make = "ffmpeg -nostdin -y -f lavfi -i 'sine=frequency=300:sample_rate=44100:duration=2' -c:a aac '" +
                             file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    SystemRecordingReader reader;
    CountingTranscriber transcriber;
    EXPECT_EQ(transcribe_recording_bytes(reader, transcriber, testing::read_file(file)), std::string("words"));
    EXPECT_NEAR(double(transcriber.samples), 32000.0, 1600.0);
    EXPECT_EQ(transcribe_recording_bytes(reader, transcriber, "not audio at all"),
              speech_failure(SpeechError::Kind::RecordingUnreadable));
    EXPECT_TRUE(std::filesystem::is_empty(runtime.folder()));  // every copy went
}

}  // namespace
}  // namespace tolvar::speech::recordings
