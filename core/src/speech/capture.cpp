#include "speech/capture.h"

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app_log.h"
#include "thread_name.h"

namespace tolvar::speech::capture {

namespace {

// How long a stop waits for the capture thread to leave its read. A block
// read after the stop is dropped anyway, so waiting longer only holds up the
// caller: a cancel, and with it the next dictation, which opens its
// microphone only once that cancel has answered. A healthy server hands over
// a block every 20 ms; one that holds its data back (a sink rendering ahead,
// a server that stopped answering) leaves the thread to end on its own.
constexpr auto finish_limit = std::chrono::milliseconds(100);
constexpr std::string_view could_not_start = "The microphone could not start. Check your audio input and try again.";

// What the capture thread and its owner share; the owner may give up waiting
// and leave, so the thread holds its own reference.
struct Shared {
    // Held while a block is handed to the callback; a stop taken under it
    // means no block is handed over after it.
    std::mutex delivering;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::variant<RecordingFormat, SpeechError>> ready;
    bool ended = false;
    bool stop = false;
    std::atomic<bool> stop_seen{false};
    std::atomic<bool> lost{false};
    // When the last block arrived (steady clock ticks); 0 before the first.
    std::atomic<std::int64_t> last_block{0};
};

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

struct Source {
    std::string name;
    RecordingFormat format;
};

SpeechError start_failure(std::string_view step, std::string_view why) {
    app_log::write(app_log::Category::Engine, fmt::format("speech capture {} failed: {}", step, why));
    return SpeechError::engine_failed(std::string(could_not_start));
}

// What a server's error code says about the microphone.
SpeechError from_pulse(int code, std::string_view step) {
    switch (code) {
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_NOENTITY: return SpeechError::of(SpeechError::Kind::NoMicrophone);
        case PA_ERR_BUSY:
        case PA_ERR_NODATA:
        case PA_ERR_NOTSUPPORTED: return SpeechError::of(SpeechError::Kind::MicrophoneBusy);
        default: return start_failure(step, pa_strerror(code));
    }
}

// Asks the server for its default source and that source's rate and channels,
// polling the connection only until the deadline.
std::expected<Source, SpeechError> default_source(const std::optional<std::string>& server,
                                                  std::chrono::steady_clock::time_point deadline) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return std::unexpected(start_failure("config", "no main loop"));
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Tolvar");
    struct Query {
        bool server_done = false, source_done = false;
        std::string source_name;
        std::optional<pa_sample_spec> spec;
    } query;
    auto release = [&] {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
    };
    auto turn = [&]() -> bool {  // one bounded turn of the loop; false once the deadline passed
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(us, 100'000))) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        pa_mainloop_dispatch(loop);
        return true;
    };
    auto fail = [&](SpeechError error) {
        release();
        return std::unexpected(std::move(error));
    };
    if (!context) return fail(start_failure("config", "no context"));
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(from_pulse(pa_context_errno(context), "config"));
    for (;;) {
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return fail(from_pulse(pa_context_errno(context), "config"));
        if (!turn()) return fail(start_failure("config", "the sound server did not answer in time"));
    }
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info && info->default_source_name) q->source_name = info->default_source_name;
            q->server_done = true;
        },
        &query);
    if (op) pa_operation_unref(op);
    while (op && !query.server_done)
        if (!turn()) return fail(start_failure("config", "the sound server did not answer in time"));
    if (query.source_name.empty()) return fail(SpeechError::of(SpeechError::Kind::NoMicrophone));
    op = pa_context_get_source_info_by_name(
        context, query.source_name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol != 0) q->source_done = true;
            else if (info) q->spec = info->sample_spec;
        },
        &query);
    if (op) pa_operation_unref(op);
    while (op && !query.source_done)
        if (!turn()) return fail(start_failure("config", "the sound server did not answer in time"));
    if (!query.spec) return fail(SpeechError::of(SpeechError::Kind::NoMicrophone));
    Source source{query.source_name, {query.spec->rate, static_cast<std::uint16_t>(query.spec->channels)}};
    release();
    if (source.format.sample_rate == 0 || source.format.channels == 0)
        return std::unexpected(SpeechError::of(SpeechError::Kind::MicrophoneBusy));
    return source;
}

void send_ready(Shared& shared, std::variant<RecordingFormat, SpeechError> message) {
    std::lock_guard hold(shared.lock);
    shared.ready = std::move(message);
    shared.changed.notify_all();
}

void capture(std::shared_ptr<Shared> shared, SampleCallback callback, std::optional<std::string> server,
             std::chrono::steady_clock::time_point deadline) {
    thread_name::set_current("tolvar-mic");
    auto source = default_source(server, deadline);
    if (!source) {
        send_ready(*shared, source.error());
    } else {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source->format.sample_rate,
                                  static_cast<std::uint8_t>(source->format.channels)};
        // Blocks of 20 ms: a stop is noticed within one block.
        const std::size_t block = std::max<std::size_t>(1, source->format.sample_rate / 50) * source->format.channels;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(block * sizeof(float));
        int code = 0;
        pa_simple* stream = pa_simple_new(server ? server->c_str() : nullptr, "Tolvar", PA_STREAM_RECORD,
                                          source->name.c_str(), "Dictation", &spec, nullptr, &attr, &code);
        if (!stream) {
            send_ready(*shared, from_pulse(code, "build"));
        } else {
            shared->last_block.store(ticks_now(), std::memory_order_release);
            send_ready(*shared, source->format);
            std::vector<float> samples(block);
            for (;;) {
                {
                    std::lock_guard hold(shared->lock);
                    if (shared->stop) break;
                }
                if (pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &code) < 0) {
                    shared->lost.store(true, std::memory_order_release);
                    std::unique_lock hold(shared->lock);
                    shared->changed.wait(hold, [&] { return shared->stop; });
                    break;
                }
                shared->last_block.store(ticks_now(), std::memory_order_release);
                std::lock_guard deliver(shared->delivering);
                if (shared->stop_seen.load(std::memory_order_acquire)) break;
                callback(std::span<const float>(samples));
            }
            pa_simple_free(stream);
        }
    }
    callback = nullptr;
    std::lock_guard hold(shared->lock);
    shared->ended = true;
    shared->changed.notify_all();
}

class InputRecording final : public Recording {
public:
    InputRecording(std::shared_ptr<Shared> shared, std::thread thread, RecordingFormat format,
                   std::chrono::milliseconds silent)
        : shared_(std::move(shared)), thread_(std::move(thread)), format_(format), silent_(silent) {}
    ~InputRecording() override { stop(); }

    RecordingFormat finish() override {
        stop();
        return format_;
    }
    bool lost() const override {
        if (shared_->lost.load(std::memory_order_acquire)) return true;
        if (!thread_.joinable()) return false;  // finished: the flag alone tells
        const std::chrono::steady_clock::duration since(ticks_now() - shared_->last_block.load(std::memory_order_acquire));
        return since > silent_;
    }
    std::optional<RecordingFormat> format() const override { return format_; }

private:
    // A read cannot be interrupted: after the bound the thread is left to end
    // on its own when the read returns, and it delivers nothing more.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard deliver(shared_->delivering);
            shared_->stop_seen.store(true, std::memory_order_release);
        }
        std::unique_lock hold(shared_->lock);
        shared_->stop = true;
        shared_->changed.notify_all();
        if (shared_->changed.wait_for(hold, finish_limit, [&] { return shared_->ended; })) {
            hold.unlock();
            thread_.join();
        } else {
            hold.unlock();
            thread_.detach();
            app_log::write(app_log::Category::Engine, "speech capture stop: the sound server held back its next block; the microphone thread ends on its own");
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    RecordingFormat format_;
    std::chrono::milliseconds silent_;
};

}  // namespace

InputRecorder::InputRecorder(std::optional<std::string> server, std::chrono::milliseconds limit,
                             std::chrono::milliseconds silent)
    : server_(std::move(server)), limit_(limit), silent_(silent) {}

SpeechResult<std::unique_ptr<Recording>> InputRecorder::start(SampleCallback callback) {
    auto shared = std::make_shared<Shared>();
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::thread thread;
    try {
        thread = std::thread(capture, shared, std::move(callback), server_, deadline);
    } catch (const std::system_error& e) {
        return std::unexpected(SpeechError::engine_failed(fmt::format("could not start listening: {}", e.what())));
    }
    std::unique_lock hold(shared->lock);
    // A little past the thread's own deadline, so its answer wins when it has one.
    if (!shared->changed.wait_until(hold, deadline + std::chrono::milliseconds(250),
                                    [&] { return shared->ready.has_value() || shared->ended; })) {
        // The server holds the thread in a call that cannot be interrupted: it
        // is told to stop and left to end on its own.
        shared->stop = true;
        shared->stop_seen.store(true, std::memory_order_release);
        hold.unlock();
        thread.detach();
        app_log::write(app_log::Category::Engine, "speech capture start failed: the sound server did not answer in time");
        return std::unexpected(SpeechError::engine_failed(std::string(could_not_start)));
    }
    if (!shared->ready) {
        hold.unlock();
        thread.join();
        return std::unexpected(SpeechError::engine_failed("the microphone thread stopped before it was ready"));
    }
    auto ready = *shared->ready;
    hold.unlock();
    if (auto* error = std::get_if<SpeechError>(&ready)) {
        thread.join();
        return std::unexpected(std::move(*error));
    }
    return std::make_unique<InputRecording>(std::move(shared), std::move(thread), std::get<RecordingFormat>(ready), silent_);
}

}  // namespace tolvar::speech::capture
