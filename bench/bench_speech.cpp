// What the recogniser adds to a decode: 30 s of speech through
// WhisperRecognizer (preparation, silence trim, gain, its own decoder state,
// decode, segment reading) beside whisper_full_with_state alone on the same
// prepared samples, in two forms: on one state made and warmed beforehand,
// and on a fresh state made and freed around each decode as every
// recognition makes its own (goal: a ratio of at most 1.1). The three take
// turns in a rotating order, so none always runs after the same one; each
// figure is the best of its rounds, with the median beside it, and the page
// faults of one call show what a state's first decode pays for memory it
// touches for the first time.
//
//   bench_speech [--model FILE] [--rounds N]
// Without --model the tiny test model is written to a temporary folder.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "goal.h"
#include "speech/prepare.h"
#include "speech/wav.h"
#include "speech/whisper_recognizer.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar::speech;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Minor page faults of the whole process so far (the decoder's worker threads included).
long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Timing {
    std::vector<double> ms;
    long faults = 0;  // of the last call
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const {
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// Times one call and counts its page faults; false when it failed.
template <class F>
bool measure(Timing& into, F&& call) {
    const long faults = minor_faults();
    const auto t0 = Clock::now();
    const bool ok = call();
    into.ms.push_back(millis(Clock::now() - t0));
    into.faults = minor_faults() - faults;
    return ok;
}

std::vector<float> thirty_seconds_of_speech(const fs::path& folder) {
    const auto wav = folder / "speech.wav";
    auto command = fmt::format(
        "espeak-ng -v en -w '{}' 'The meeting moved to Thursday afternoon, and the notes are in the shared folder. "
        "Please bring the report and the figures for the second quarter.' >/dev/null 2>&1",
        wav.string());
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(wav, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto once = decode_wav(bytes);
    if (!once || once->empty()) return {};
    std::vector<float> out;
    while (out.size() < 30 * recogniser_rate) out.insert(out.end(), once->begin(), once->end());
    out.resize(30 * recogniser_rate);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> model;
    int rounds = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--model") model = argv[i + 1];
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path folder = fs::temp_directory_path() / fmt::format("bench-speech-{}", ::getpid());
    fs::create_directories(folder);
    if (!model) {
        model = folder / "tiny.bin";
        auto maker = fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-whisper.mjs";
        if (std::system(fmt::format("node '{}' --out '{}'", maker.string(), model->string()).c_str()) != 0) {
            fmt::print(stderr, "could not write the tiny model\n");
            return 1;
        }
    }
    auto samples = thirty_seconds_of_speech(folder);
    if (samples.empty()) {
        fmt::print(stderr, "espeak-ng could not speak the clip\n");
        return 1;
    }
    auto recognizer = WhisperRecognizer::load(*model);
    if (!recognizer) {
        fmt::print(stderr, "could not load {}: {}\n", model->string(), recognizer.error().text);
        return 1;
    }
    const auto& lib = (*recognizer)->library();
    auto [start, end] = voiced_span(samples);
    std::vector<float> prepared = normalize_speech_gain(std::span<const float>(samples).subspan(start, end - start));
    const std::optional<std::string> language = "en";
    auto params = (*recognizer)->params_for(prepared.size(), language, nullptr);
    auto* state = lib.init_state((*recognizer)->context());
    auto* ctx = (*recognizer)->context();
    const int n = static_cast<int>(prepared.size());
    // The kept state has decoded once before it is timed, as a reused state would have.
    if (!state || lib.full_with_state(ctx, state, params, prepared.data(), n) != 0) {
        fmt::print(stderr, "the kept state could not decode\n");
        return 1;
    }

    Timing ours, reused, fresh;
    auto run_ours = [&] { return measure(ours, [&] { return (*recognizer)->transcribe_with_lang(samples, language).has_value(); }); };
    auto run_reused = [&] { return measure(reused, [&] { return lib.full_with_state(ctx, state, params, prepared.data(), n) == 0; }); };
    auto run_fresh = [&] {
        return measure(fresh, [&] {
            auto* own = lib.init_state(ctx);
            if (!own) return false;
            const int rc = lib.full_with_state(ctx, own, params, prepared.data(), n);
            lib.free_state(own);
            return rc == 0;
        });
    };
    const std::function<bool()> order[] = {run_ours, run_reused, run_fresh};
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            if (!order[(r + k) % 3]()) {
                fmt::print(stderr, "a decode failed\n");
                return 1;
            }
        }
    }
    lib.free_state(state);
    fs::remove_all(folder);
    fmt::print("recognize_pcm, 30 s: {:.1f} ms (best of {}; median {:.1f}), {} page faults\n", ours.best(), rounds,
               ours.median(), ours.faults);
    fmt::print("whisper_full_with_state, same prepared samples, one kept state: {:.1f} ms (median {:.1f}), {} page faults\n",
               reused.best(), reused.median(), reused.faults);
    tolvar::bench::goal("  ours ÷ a reused state, best", ours.best() / reused.best(), tolvar::bench::Aim::at_most, 1.1);
    fmt::print("whisper_full_with_state on a fresh state per decode: {:.1f} ms (median {:.1f}), {} page faults\n",
               fresh.best(), fresh.median(), fresh.faults);
    tolvar::bench::goal("  ours ÷ a fresh state, best", ours.best() / fresh.best(), tolvar::bench::Aim::at_most, 1.1);
    return 0;
}
