#include "speech/partial.h"

#include <algorithm>
#include <limits>

#include "speech/service.h"
#include "thread_name.h"

namespace tolvar::speech::partial {

namespace {

std::uint64_t partial_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t partial_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t buffer_limit(std::uint32_t rate, std::uint16_t channels, std::chrono::milliseconds window) {
    const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
    const std::uint64_t c = std::max<std::uint16_t>(channels, 1);
    const std::uint64_t window_ms = window.count() < 0 ? 0 : static_cast<std::uint64_t>(window.count());
    const std::uint64_t window_frames = partial_mul(r, window_ms) / 1000;
    return std::max(partial_mul(partial_mul(2, window_frames), c), partial_mul(1024, c));
}

// Everything the stream's thread owns besides the shared state.
struct PartialStream::Worker {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<std::optional<RecognizerPtr>> kept;
    std::uint32_t rate;
    std::uint16_t channels;
    PartialConfig config;
    SpeechLanguagePrefs prefs;
    Provider provider;
    Reclaim reclaim;

    void loop();
};

void PartialStream::Worker::loop() {
    using clock = std::chrono::steady_clock;
    const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
    const std::uint64_t c = std::max<std::uint16_t>(channels, 1);
    const std::uint64_t window_frames = partial_mul(r, static_cast<std::uint64_t>(config.window.count())) / 1000;
    const std::uint64_t window_samples = partial_mul(window_frames, c);
    std::optional<clock::time_point> last_decode;
    std::uint64_t total_at_last = 0;
    RecognizerPtr recognizer;
    bool provider_called = false;

    auto ms_of = [&](std::uint64_t samples) { return partial_mul(samples / c, 1000) / r; };
    const auto first_ms = static_cast<std::uint64_t>(config.first_audio.count());
    const auto new_ms = static_cast<std::uint64_t>(config.new_audio.count());

    for (;;) {
        std::vector<float> window;
        {
            std::unique_lock hold(shared->lock);
            bool again = true;
            while (again) {
                again = false;
                auto enough = [&] {
                    if (shared->finished) return true;
                    if (ms_of(shared->total) < first_ms) return false;
                    return !last_decode || ms_of(shared->total - total_at_last) >= new_ms;
                };
                shared->wake.wait(hold, enough);
                if (shared->finished) break;
                if (last_decode) {
                    const auto until = *last_decode + config.decode_spacing;
                    if (clock::now() < until) {
                        shared->wake.wait_until(hold, until, [&] { return shared->finished; });
                        if (shared->finished) break;
                        again = true;
                    }
                }
            }
            if (shared->finished) break;
            const auto& buffer = shared->buffer;
            std::size_t skip = 0;
            if (buffer.size() > window_samples) {
                skip = buffer.size() - static_cast<std::size_t>(window_samples);
                skip = (skip + c - 1) / c * c;  // whole frames only
            }
            window.assign(buffer.begin() + static_cast<std::ptrdiff_t>(std::min(skip, buffer.size())), buffer.end());
            total_at_last = shared->total;
        }
        {
            std::lock_guard hold(shared->lock);
            if (shared->finished) break;
        }
        last_decode = clock::now();

        std::vector<float> mono = to_mono_16k(window, rate, channels);
        if (voiced_frames(mono) < min_voiced_frames) continue;
        if (!recognizer) {
            provider_called = true;
            auto provided = provider();
            provider = nullptr;
            if (!provided) break;  // no partials for the rest of this session
            recognizer = std::move(*provided);
        }
        {
            std::lock_guard hold(shared->lock);
            if (shared->finished) break;
        }
        const auto language = prefs.whisper_language(mono.size() * 1000 / recogniser_rate);
        auto text = recognizer->transcribe(mono, language);
        if (!text) continue;
        std::string cleaned = clean_transcript(*text);
        std::lock_guard hold(shared->lock);
        if (shared->finished) break;
        if (!cleaned.empty() && cleaned != shared->last_text) {
            shared->last_text = cleaned;
            shared->pending = std::pair{std::move(cleaned), false};
        }
    }

    bool keep = false;
    {
        std::lock_guard hold(shared->lock);
        keep = shared->keep_recognizer;
    }
    if (!provider_called) provider = nullptr;
    if (keep) {
        reclaim = nullptr;
        if (recognizer) *kept = std::move(recognizer);
    } else {
        if (recognizer && reclaim) reclaim(std::move(recognizer));
        reclaim = nullptr;
    }
}

void* PartialStream::run(void* raw) {
    std::unique_ptr<Worker> worker(static_cast<Worker*>(raw));
    thread_name::set_current("tolvar-speech-stream");
    worker->loop();
    return nullptr;
}

std::unique_ptr<PartialStream> PartialStream::start_with_prefs_and_reclaim(std::uint32_t rate, std::uint16_t channels,
                                                                           PartialConfig config, SpeechLanguagePrefs prefs,
                                                                           Provider provider, Reclaim reclaim) {
    auto shared = std::make_shared<Shared>();
    std::unique_ptr<PartialStream> stream(
        new PartialStream(shared, buffer_limit(rate, channels, config.window), std::max<std::uint16_t>(channels, 1)));
    auto worker = std::make_unique<Worker>(Worker{shared, stream->kept_, rate, channels, config, std::move(prefs),
                                                  std::move(provider), std::move(reclaim)});
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_t thread{};
    int rc = pthread_attr_setstacksize(&attr, stream_stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, &PartialStream::run, worker.get());
    pthread_attr_destroy(&attr);
    // The worker (and with it the provider and reclaim) is dropped uncalled.
    if (rc != 0) return nullptr;
    (void)worker.release();
    stream->thread_ = thread;
    return stream;
}

PartialStream::~PartialStream() {
    cancel();
    std::lock_guard hold(thread_lock_);
    if (thread_) pthread_detach(*thread_);
    thread_.reset();
}

void PartialStream::append(std::span<const float> samples) {
    if (samples.empty()) return;
    std::lock_guard hold(shared_->lock);
    if (shared_->finished) return;
    auto& buffer = shared_->buffer;
    buffer.insert(buffer.end(), samples.begin(), samples.end());
    shared_->total = partial_add(shared_->total, samples.size());
    if (buffer.size() > limit_) {
        const std::uint64_t keep = limit_ / 2;
        std::uint64_t drop = buffer.size() - keep;
        drop -= drop % channels_;
        if (drop > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    shared_->wake.notify_one();
}

std::optional<std::pair<std::string, bool>> PartialStream::poll() {
    std::lock_guard hold(shared_->lock);
    if (shared_->finished) return std::nullopt;
    auto out = std::move(shared_->pending);
    shared_->pending.reset();
    return out;
}

void PartialStream::finish(bool keep) {
    std::lock_guard hold(shared_->lock);
    shared_->finished = true;
    if (keep) shared_->keep_recognizer = true;
    shared_->pending.reset();
    shared_->wake.notify_all();
}

void PartialStream::cancel() { finish(false); }

std::optional<RecognizerPtr> PartialStream::take_recognizer() {
    std::lock_guard hold(thread_lock_);
    if (!thread_) return std::nullopt;
    finish(true);
    pthread_join(*thread_, nullptr);
    thread_.reset();
    auto out = std::move(*kept_);
    kept_->reset();
    return out;
}

}  // namespace tolvar::speech::partial
