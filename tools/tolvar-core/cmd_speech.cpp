// speech transcribe --model FILE [--language CODE] [--cancel-after-ms N] IN.wav
// speech status [--model FILE | --data DIR]
// The one-shot transcription a recording gets, on a model file named here, and
// whether this computer can transcribe at all. SIGINT or SIGTERM during a
// transcription cancel it, as --cancel-after-ms does (0: before it starts).
#include <charconv>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "command.h"
#include "regular_file.h"
#include "speech/model_store.h"
#include "speech/recordings.h"
#include "speech/service.h"
#include "speech/wav.h"
#include "speech/whisper_library.h"

namespace tolvar::tool {
namespace cmd_speech {
namespace {
namespace fs = std::filesystem;
using namespace speech;

std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);

void on_signal(int) { cancel_flag->store(true, std::memory_order_release); }

int print_speech_error(const json::Value& error) {
    print(error);
    return 1;
}

std::optional<ActiveSpeechModel> model_at(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto size = check_regular_file(*path);
    if (!size) return std::nullopt;
    return ActiveSpeechModel{path->filename().string(), *size, *path};
}

int transcribe(const Args& args) {
    std::optional<fs::path> model;
    std::optional<std::string> language;
    std::optional<long> cancel_after;
    std::optional<fs::path> input;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool has_value = i + 1 < args.size();
        if (a == "--model" && has_value) model = args[++i];
        else if (a == "--language" && has_value) language = args[++i];
        else if (a == "--cancel-after-ms" && has_value) {
            const std::string& v = args[++i];
            long ms = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (ec != std::errc() || end != v.data() + v.size()) return usage_error("speech");
            cancel_after = ms;
        }
        else if (!a.starts_with("--") && !input) input = a;
        else return usage_error("speech");
    }
    if (!input) return usage_error("speech");
    // Opened once as a regular file and read by its chunks: a FIFO at the name is refused, not waited on.
    auto opened = open_regular_file(*input);
    if (!opened) return print_error("cannot read " + input->string() + ": " + describe(opened.error()));
    const auto size = opened->size();
    // The recordings' own bound: a file past it is refused before a byte of
    // it is read (one that is no WAV would otherwise be read whole).
    if (size > speech::recordings::max_recording_bytes)
        return print_error("cannot read " + input->string() + ": " + describe(NotRegular{NotRegularKind::too_large}));
    RegularFileStream in(std::move(*opened));
    // A WAV file gives only its format and samples, read by their chunks'
    // sizes: an honest ten-hour file is refused before its gigabytes are read.
    std::expected<std::vector<float>, AudioTranscribeError> samples = std::vector<float>{};
    std::string kept;
    if (auto wav = read_wav_file(in, size, file_transcription_max_seconds); wav && !*wav) {
        samples = std::unexpected(wav->error());
    } else {
        if (wav) kept = std::move(**wav);
        else {
            in.clear();
            in.seekg(0);
            kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        samples = decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
    }
    if (!samples) {
        json::Value error = to_json(samples.error());
        error["kind"] = error["reason"];
        error.erase("reason");
        return print_speech_error(error);
    }

    SpeechServiceParts parts;
    parts.loader = load_recognizer;
    parts.memory_guard = system_memory_guard;
    parts.active_model = [model] { return model_at(model); };
    parts.languages.spoken = language;
    SpeechService service(std::move(parts));

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::jthread canceller;
    if (cancel_after && *cancel_after <= 0) {
        cancel_flag->store(true, std::memory_order_release);
    } else if (cancel_after) {
        canceller = std::jthread([ms = *cancel_after](std::stop_token stop) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!stop.stop_requested()) cancel_flag->store(true, std::memory_order_release);
        });
    }
    auto result = service.transcribe_decoded_with_lang(*samples, cancel_flag);
    if (canceller.joinable()) canceller.request_stop();
    if (!result) return print_speech_error(result.error().to_json());
    json::Value out{{"text", result->text}};
    out["language"] = result->language ? json::Value(*result->language) : json::Value(nullptr);
    print(out);
    return 0;
}

int status(const Args& args) {
    std::optional<fs::path> model;
    std::optional<std::string> model_id;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--model" && i + 1 < args.size()) {
            model = args[++i];
        } else if (args[i] == "--data" && i + 1 < args.size()) {
            // The model a data folder's store has active, as the app would use it.
            model_store::SpeechModels models(args[++i]);
            if (auto active = models.active()) {
                model = models.path(active->id);
                model_id = active->id;
            }
        } else {
            return usage_error("speech");
        }
    }
    json::Value out = json::Value::object();
    const auto& lib = whisper::library();
    out["whisper"] = lib ? json::Value("installed") : json::Value(lib.error());
    if (auto active = model_at(model)) {
        out["model"] = active->path->string();
        if (model_id) out["model_id"] = *model_id;
    } else {
        out["model"] = nullptr;
        out["error"] = SpeechError::of(SpeechError::Kind::ModelMissing).to_json();
    }
    print(out);
    return lib && model_at(model) ? 0 : 1;
}

int run(const Args& args) {
    if (args.empty()) return usage_error("speech");
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "transcribe") return transcribe(rest);
    if (args[0] == "status") return status(rest);
    return usage_error("speech");
}

const ToolCommand speech_command{
    "speech", "transcribe --model FILE [--language CODE] [--cancel-after-ms N] IN.wav | status [--model FILE | --data DIR]", run};

}  // namespace
}  // namespace cmd_speech
}  // namespace tolvar::tool
