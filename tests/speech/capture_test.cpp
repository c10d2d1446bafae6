/*
 * Drives InputRecorder against a PulseAudio server run by each test that needs one. Samples travel
 * from the capture thread through Collected's callback into a vector under a lock, and the test
 * thread waits on it by count. The tests then finish or drop the recording, or kill or freeze the
 * server, and check that the sample count no longer moves or that the recording reports itself
 * lost. The last two cover starting with no server and with one that accepts but stays silent.
 */
#include "speech/capture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace tolvar::speech::capture {
namespace {

using namespace std::chrono_literals;

// Collects what the audio thread delivers, for the test thread to read.
struct Collected {
    // Guards samples, which the audio thread appends to while the test thread reads.
    std::mutex lock;
    std::condition_variable more;
    std::vector<float> samples;
    // The callback keeps a pointer to this object, so a Collected has to outlive its recording.
    // The tests declare it first, which destroys it last.
    SampleCallback callback() {
        return [this](std::span<const float> block) {
            std::lock_guard hold(lock);
            samples.insert(samples.end(), block.begin(), block.end());
            more.notify_all();
        };
    }
    // True once count samples are in, even if they arrived before the call; false when the limit
    // passes first.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock hold(lock);
        return more.wait_for(hold, limit, [&] { return samples.size() >= count; });
    }
    std::size_t size() {
        std::lock_guard hold(lock);
        return samples.size();
    }
};

// For states with nothing to wait on, such as lost(): asks every 5 ms and gives up after the
// limit.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(InputRecorder, ReadsTheDefaultSourceUntilFinished) {
    testing::PulseServer server;
    ASSERT_TRUE(server.running());
    InputRecorder recorder(server.address());
    Collected got;
    auto recording = recorder.start(got.callback());
    ASSERT_TRUE(recording) << recording.error().debug_text();
    EXPECT_EQ((*recording)->format(), (RecordingFormat{16000, 1}));
    ASSERT_TRUE(got.wait_for(16000, 5s));  // one second of the sine
    // The test source hands over its audio in chunks seconds apart, so the
    // capture thread is usually still waiting in a read here: finish returns
    // after its bound all the same, and nothing is delivered after it.
    EXPECT_EQ((*recording)->finish(), (RecordingFormat{16000, 1}));
    EXPECT_FALSE((*recording)->lost());

    // At least 16,000, since wait_for has succeeded, so the subtraction below cannot wrap under
    // zero.
    const std::size_t after_finish = got.size();
    double sum = 0;
    {
        std::lock_guard hold(got.lock);
        for (std::size_t i = after_finish - 16000; i < after_finish; ++i) sum += double(got.samples[i]) * got.samples[i];
    }
    // The root mean square of a sine is its peak divided by the square root of 2: 0.5 / 1.414 is
    // 0.354. Wrong scaling or gaps of silence in the last second would move it.
    EXPECT_NEAR(std::sqrt(sum / 16000), 0.354, 0.01);
    std::this_thread::sleep_for(60ms);  // three blocks' time: nothing may arrive after finish
    EXPECT_EQ(got.size(), after_finish);

    // A second start opens its own stream; dropping it unfinished stops it too.
    Collected again;
    {
        auto second = recorder.start(again.callback());
        ASSERT_TRUE(second);
        // 800 samples are 50 ms at 16 kHz, enough to show that the second stream really delivers
        // before it is dropped.
        ASSERT_TRUE(again.wait_for(800, 5s));
    }
    const std::size_t after_drop = again.size();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(again.size(), after_drop);
}

TEST(InputRecorder, HearsWhatIsPlayedIntoTheSinkAtTheSourcesOwnFormat) {
    testing::PulseServer server;
    ASSERT_TRUE(server.running());
    // Makes what is played into the sink the recorder's input; it has to come before start, which
    // opens the source.
    server.listen_to_sink();
    const auto speech = server.runtime_dir() / "hello.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() + "' 'hello there'").c_str()), 0);
    InputRecorder recorder(server.address());
    Collected got;
    auto recording = recorder.start(got.callback());
    ASSERT_TRUE(recording) << recording.error().debug_text();
    EXPECT_EQ((*recording)->format(), (RecordingFormat{44100, 2}));  // the null sink's monitor, unconverted
    ASSERT_TRUE(server.play(speech));
    (*recording)->finish();
    // finish has returned, but the samples are still read under the lock that the callback uses.
    std::lock_guard hold(got.lock);
    float loudest = 0;
    for (float s : got.samples) loudest = std::max(loudest, std::abs(s));
    // Above 0.05 something was heard and not just silence; the upper bound of 1.0 holds the
    // samples to the normalised float range.
    EXPECT_GT(loudest, 0.05f);
    EXPECT_LE(loudest, 1.0f);
}

TEST(InputRecorder, AServerKilledMidCaptureLeavesTheRecordingLost) {
    testing::PulseServer server;
    ASSERT_TRUE(server.running());
    InputRecorder recorder(server.address());
    Collected got;
    auto recording = recorder.start(got.callback());
    ASSERT_TRUE(recording) << recording.error().debug_text();
    // A tenth of a second has to arrive first, so that the server dies during a capture and not
    // during its start.
    ASSERT_TRUE(got.wait_for(1600, 5s));
    server.kill_now();
    EXPECT_TRUE(eventually([&] { return (*recording)->lost(); }, 5s));
    EXPECT_EQ((*recording)->finish(), (RecordingFormat{16000, 1}));
}

TEST(InputRecorder, AServerThatStopsAnsweringIsLostAndFinishDoesNotWaitForIt) {
    testing::PulseServer server;
    ASSERT_TRUE(server.running());
    // Keeps the usual limit for opening and shortens the next one to 500 ms, so the loss shows
    // well within the 6 s allowed below.
    InputRecorder recorder(server.address(), open_limit, 500ms);
    Collected got;
    auto recording = recorder.start(got.callback());
    ASSERT_TRUE(recording) << recording.error().debug_text();
    ASSERT_TRUE(got.wait_for(1600, 5s));
    server.freeze();
    EXPECT_TRUE(eventually([&] { return (*recording)->lost(); }, 6s));
    // The block that read would bring is dropped anyway: finish does not wait for it.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ((*recording)->finish(), (RecordingFormat{16000, 1}));
    // The server is still frozen here, so a finish that waited for its answer would not return in
    // this time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    const std::size_t after_finish = got.size();
    server.thaw();  // the read the thread was left in completes; it delivers nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), after_finish);
}

TEST(InputRecorder, NoServerIsNoMicrophone) {
    testing::TempDir dir;
    // Nothing was created at that path, so the connection itself fails and is told apart from a
    // server that stays silent.
    InputRecorder recorder("unix:" + (dir / "native").string());
    auto recording = recorder.start([](std::span<const float>) {});
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error().kind, SpeechError::Kind::NoMicrophone);
}

TEST(InputRecorder, AServerThatNeverAnswersIsAFailureToStartWithinTheLimit) {
    testing::TempDir dir;
    const auto path = dir / "native";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Cuts a path too long for sun_path and ends it with a zero; bind would then use the shortened
    // name.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered

    // The limit is 400 ms. The connection succeeds through the kernel's queue, so it is the
    // missing answer that has to run into it.
    InputRecorder recorder("unix:" + path.string(), 400ms);
    const auto began = std::chrono::steady_clock::now();
    auto recording = recorder.start([](std::span<const float>) {});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(),
              SpeechError::engine_failed("The microphone could not start. Check your audio input and try again."));
    // Wide enough for a slow machine, yet it still fails a start that hangs.
    EXPECT_LT(took, 3s);
    ::close(listener);
}

}  // namespace
}  // namespace tolvar::speech::capture
