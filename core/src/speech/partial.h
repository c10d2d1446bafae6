// speech::partial::PartialStream: the words understood so far while a Whisper
// dictation runs. The microphone's samples are appended as they arrive; the
// stream's own thread "tolvar-speech-stream" decodes the newest stretch of
// audio now and then with a recogniser borrowed from the service's cache, and
// the meter collects each new text with poll.
//
// The one rule: the recogniser is borrowed, never copied. A stopped session
// takes it back for its final transcript; a cancelled one hands it back to
// the cache, so one model stays loaded, never two.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/prepare.h"
#include "speech/recognizer.h"

namespace tolvar::speech::partial {

struct PartialConfig {
    std::chrono::milliseconds first_audio{600};
    std::chrono::milliseconds new_audio{1200};
    std::chrono::milliseconds window{30000};
    std::chrono::milliseconds decode_spacing{1200};
};

// The stream's thread gets a stack this large: a decode runs deep.
inline constexpr std::size_t stream_stack_bytes = 8u * 1024u * 1024u;

// Called at most once, on the stream's thread, at the first window with voice.
using Provider = std::function<SpeechResult<RecognizerPtr>()>;
// Called at most once with the recogniser when the stream ends without take_recognizer.
using Reclaim = std::function<void(RecognizerPtr)>;

// max(2 × window frames × channels, 1024 × channels), saturating.
std::uint64_t buffer_limit(std::uint32_t rate, std::uint16_t channels, std::chrono::milliseconds window);

class PartialStream final : public LiveRecogniser {
public:
    // None when the thread cannot be started; provider and reclaim are then dropped uncalled.
    static std::unique_ptr<PartialStream> start_with_prefs_and_reclaim(std::uint32_t rate, std::uint16_t channels,
                                                                       PartialConfig config, SpeechLanguagePrefs prefs,
                                                                       Provider provider, Reclaim reclaim);
    ~PartialStream() override;
    PartialStream(const PartialStream&) = delete;
    PartialStream& operator=(const PartialStream&) = delete;

    void append(std::span<const float> samples) override;
    std::optional<std::pair<std::string, bool>> poll() override;
    // Returns at once; the thread ends on its own and hands its recogniser back.
    void cancel() override;
    // Ends the thread and answers the recogniser it holds (once).
    std::optional<RecognizerPtr> take_recognizer() override;

    std::uint64_t limit() const { return limit_; }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::vector<float> buffer;
        std::uint64_t total = 0;
        std::string last_text;
        std::optional<std::pair<std::string, bool>> pending;
        bool finished = false;
        bool keep_recognizer = false;
    };
    struct Worker;

    PartialStream(std::shared_ptr<Shared> shared, std::uint64_t limit, std::uint16_t channels)
        : shared_(std::move(shared)), limit_(limit), channels_(channels) {}
    static void* run(void* worker);
    void finish(bool keep);

    std::shared_ptr<Shared> shared_;
    std::uint64_t limit_;
    std::uint16_t channels_;
    std::mutex thread_lock_;
    std::optional<pthread_t> thread_;
    // Filled by the thread at its exit, read after the join.
    std::shared_ptr<std::optional<RecognizerPtr>> kept_ = std::make_shared<std::optional<RecognizerPtr>>();
};

}  // namespace tolvar::speech::partial
