// The developer tool's speech commands, run as their own processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "speech/speech_fixture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/wav_maker.h"

namespace tolvar::testing {
namespace {

TEST(SpeechTool, TranscribeAndStatus) {
    TempDir dir;
    make_tiny_whisper(dir / "tiny.bin", "de");
    speak_wav(dir / "in.wav", "hello there, this is a test of the speech recogniser");
    const std::string model = shell_quote((dir / "tiny.bin").string());
    const std::string wav = shell_quote((dir / "in.wav").string());

    auto heard = run_tool("speech transcribe --model " + model + " " + wav);
    EXPECT_EQ(heard.status, 0) << heard.text;
    EXPECT_EQ(heard.json, (json::Value{{"text", "hello"}, {"language", "de"}}));

    auto cancelled = run_tool("speech transcribe --cancel-after-ms 0 --model " + model + " " + wav);
    EXPECT_NE(cancelled.status, 0);
    EXPECT_EQ(cancelled.json, (json::Value{{"kind", "not_listening"}}));

    // Two minutes of speech, cancelled while it decodes.
    ASSERT_EQ(std::system(("timeout 30 sox " + wav + " " + shell_quote((dir / "long.wav").string()) + " repeat 40").c_str()), 0);
    auto stopped = run_tool("speech transcribe --cancel-after-ms 50 --language en --model " + model + " " +
                            shell_quote((dir / "long.wav").string()));
    EXPECT_EQ(stopped.json, (json::Value{{"kind", "not_listening"}}));

    auto no_model = run_tool("speech transcribe --model " + shell_quote((dir / "none.bin").string()) + " " + wav);
    EXPECT_EQ(no_model.json, (json::Value{{"kind", "model_missing"}}));

    write_file(dir / "bad.wav", "RIFF\x10\0\0\0WAVEjunkjunkjunk");
    auto bad = run_tool("speech transcribe --model " + model + " " + shell_quote((dir / "bad.wav").string()));
    EXPECT_EQ(bad.json, (json::Value{{"kind", "undecodable"}}));

    // An honest ten-hour file (8 kHz, 8-bit, 288 MB, sparse) is too long by its size alone.
    {
        write_file(dir / "ten-hours.wav", wav_header(36'000u * 8000, {.rate = 8000, .channels = 1, .bits = 8}));
        std::filesystem::resize_file(dir / "ten-hours.wav", 44 + 36'000ull * 8000);
    }
    auto ten_hours = run_tool("speech transcribe --model " + model + " " + shell_quote((dir / "ten-hours.wav").string()));
    EXPECT_EQ(ten_hours.json, (json::Value{{"max_seconds", 900}, {"kind", "too_long"}}));

    auto ready = run_tool("speech status --model " + model);
    EXPECT_EQ(ready.status, 0) << ready.text;
    EXPECT_EQ(ready.json["whisper"], "installed");
    auto none = run_tool("speech status");
    EXPECT_EQ(none.json["error"], (json::Value{{"kind", "model_missing"}}));
    auto empty_folder = run_tool("speech status --data " + shell_quote(dir.path().string()));
    EXPECT_NE(empty_folder.status, 0);
    EXPECT_EQ(empty_folder.json["error"], (json::Value{{"kind", "model_missing"}}));
    // A file of the listed size is an installed model; status does not load it.
    const auto speech_folder = dir / "models" / "speech";
    std::filesystem::create_directories(speech_folder);
    write_file(speech_folder / "ggml-tiny-q5_1.bin", "");
    std::filesystem::resize_file(speech_folder / "ggml-tiny-q5_1.bin", 32152673);
    auto installed = run_tool("speech status --data " + shell_quote(dir.path().string()));
    EXPECT_EQ(installed.json["model_id"], "whisper-tiny-q5_1") << installed.text;
    EXPECT_EQ(installed.json["model"], (speech_folder / "ggml-tiny-q5_1.bin").string());
}

TEST(SpeechTool, WithoutTheLibraryWhisperIsNotInstalled) {
    // The same program in a folder with no lib/tolvar/whisper beside it.
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    // A hard link is the program at another path; a copy where links cannot cross.
    const auto program_file = std::filesystem::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core";
    std::error_code linked;
    std::filesystem::create_hard_link(program_file, dir / "bin" / "tolvar-core", linked);
    if (linked) std::filesystem::copy_file(program_file, dir / "bin" / "tolvar-core");
    make_tiny_whisper(dir / "tiny.bin");
    speak_wav(dir / "in.wav", "hello there");
    const std::string program = shell_quote((dir / "bin" / "tolvar-core").string());
    const std::string model = shell_quote((dir / "tiny.bin").string());
    FILE* pipe = ::popen((program + " speech status --model " + model + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    EXPECT_NE(::pclose(pipe), 0);
    auto status = json::Value::parse(out, nullptr, false);
    ASSERT_TRUE(status.is_object()) << out;
    EXPECT_TRUE(status["whisper"].get<std::string>().starts_with("Whisper is not installed: ")) << out;
    EXPECT_NE(out.find("is not there"), std::string::npos) << out;

    pipe = ::popen((program + " speech transcribe --model " + model + " " + shell_quote((dir / "in.wav").string()) +
                    " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    out = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    EXPECT_EQ(json::Value::parse(out, nullptr, false),
              (json::Value{{"kind", "engine_failed"}, {"message", "the speech engine is not installed on this computer"}}));
}

// The tool's peak resident memory, in bytes, as the kernel counted it for
// its run on `args`.
std::uint64_t peak_of_tool(std::vector<std::string> args) {
    const std::string program = std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return 0;
    int status = 0;
    rusage used{};
    if (::wait4(pid, &status, 0, &used) != pid) return 0;
    return static_cast<std::uint64_t>(used.ru_maxrss) * 1024;
}

// A recording of many channels at a high rate is mixed down and resampled as
// it is read, its bytes held once: the tool's memory grows with the file by
// about its size, not by the four to six times a sample per channel took.
TEST(SpeechTool, AWideFastRecordingIsDecodedWithinItsOwnSize) {
    TempDir dir;
    const WavFormat wide{.rate = 384'000, .channels = 8, .bits = 8};
    // Sparse files: the bytes read are real, the disk holds none of them.
    auto recording = [&](const char* name, std::uint32_t data_bytes) {
        const auto path = dir / name;
        write_file(path, wav_header(data_bytes, wide));
        std::filesystem::resize_file(path, 44 + std::uint64_t{data_bytes});
        return path.string();
    };
    const std::uint32_t small = 1u << 20, large = 128u << 20;  // 0.3 s and 44 s
    const std::string model = (dir / "none.bin").string();
    const auto base = peak_of_tool({"speech", "transcribe", "--model", model, recording("small.wav", small)});
    const auto peak = peak_of_tool({"speech", "transcribe", "--model", model, recording("large.wav", large)});
    ASSERT_GT(base, 0u);
    ASSERT_GT(peak, base);
    const double growth = static_cast<double>(peak - base) / static_cast<double>(large - small);
    EXPECT_LT(growth, 1.25) << "peak " << peak << " B against " << base << " B for the small file";
}

}  // namespace
}  // namespace tolvar::testing
