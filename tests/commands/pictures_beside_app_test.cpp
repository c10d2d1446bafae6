// Costly pictures attached in one chat of the real app (the real engine with
// the tiny picture-reading model and its projector, one slot as the app
// starts it): another chat's small picture question and text question are
// answered while the costly picture is read, Stop ends the costly question,
// and both chats answer their next question.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "support/png_maker.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PicturesBeside : public RunningApp {
protected:
    std::uint32_t next_channel = 1;

    // The app on the real engine with a tiny model that sees pictures, loaded.
    void start_seeing_model(const std::string& name) {
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}});
        const auto seeing = make_tiny_vision_model(name);
        const std::string model = use_tiny_model(seeing);
        ASSERT_FALSE(model.empty());
        fs::path projector = seeing;
        projector.replace_extension(".mmproj.gguf");
        write_file(data() / "models" / "active" / (model + ".mmproj.gguf"), read_file(projector));
        ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null()) << app->output();
    }
    std::string attach(const std::string& thread, const fs::path& file) {
        auto stored = ok("chat_attach", {{"threadId", thread}, {"path", file.string()}});
        EXPECT_TRUE(stored.is_object()) << stored << "\n" << app->output();
        return stored.is_object() ? stored.value("id", std::string()) : std::string();
    }
    // Sends without waiting: the reply's channel and message id.
    std::pair<std::uint32_t, std::string> send(const std::string& thread, const std::string& text,
                                               const std::vector<std::string>& attachments) {
        const std::uint32_t channel = next_channel++;
        json::Value ids_array = json::Value::array();
        for (const auto& a : attachments) ids_array.push_back(a);
        auto ids = ok("chat_send", {{"threadId", thread},
                                    {"text", text},
                                    {"attachmentIds", ids_array},
                                    {"params", {{"maxTokens", 4}}},
                                    {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
        EXPECT_TRUE(ids.is_object()) << ids;
        return {channel, ids.is_object() ? ids.value("messageId", std::string()) : std::string()};
    }
    // The last event of a reply's channel, once it ended.
    json::Value last_event(std::uint32_t channel, std::chrono::seconds limit = 120s) {
        EXPECT_TRUE(client->wait_for_end(channel, limit)) << app->output();
        json::Value last;
        for (const auto& frame : client->frames(channel))
            if (!frame.contains("end")) last = frame["message"];
        return last;
    }
    // Sends and waits: the reply's time in ms and its last event.
    std::pair<long, json::Value> timed(const std::string& thread, const std::string& text,
                                       const std::vector<std::string>& attachments) {
        const auto t0 = Clock::now();
        auto [channel, id] = send(thread, text, attachments);
        auto last = last_event(channel);
        return {static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()), last};
    }
};

TEST_F(PicturesBeside, AnotherChatIsAnsweredWhileACostlyPictureIsReadAndStopEndsIt) {
    ASSERT_NO_FATAL_FAILURE(start_seeing_model("pictures-beside"));

    TempDir files;
    ASSERT_TRUE(write_costly_pictures(files.path()));
    write_file(files.path() / "frames.gif", frames_gif(7000, 7000, 6));
    write_file(files.path() / "grey.png", square_png(7000, true));
    write_file(files.path() / "small.png", square_png(64, true));
    const std::string chat_a = ok("chat_thread_create")["id"];
    const std::string chat_b = ok("chat_thread_create")["id"];

    // Chat B alone: the baseline of this run.
    auto [alone_ms, alone] = timed(chat_b, "What is this?", {attach(chat_b, files.path() / "small.png")});
    ASSERT_EQ(alone["type"], "done") << alone << "\n" << app->output();
    auto [text_alone_ms, text_alone] = timed(chat_b, "And text?", {});
    ASSERT_EQ(text_alone["type"], "done") << text_alone;

    for (const char* costly : {"scans-10.jpg", "frames.gif", "grey.png"}) {
        SCOPED_TRACE(costly);
        const auto t0 = Clock::now();
        auto [a_channel, a_id] = send(chat_a, fmt::format("What is {}?", costly), {attach(chat_a, files.path() / costly)});
        std::this_thread::sleep_for(150ms);
        auto [b_ms, b] = timed(chat_b, "And this one?", {attach(chat_b, files.path() / "small.png")});
        auto [t_ms, t] = timed(chat_b, "And now text?", {});
        auto a = last_event(a_channel);
        const long a_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        const auto figures = fmt::format("{}: chat B's picture question {} ms and text {} ms beside chat A's {} ms; alone {} and {} ms",
                                         costly, b_ms, t_ms, a_ms, alone_ms, text_alone_ms);
        std::fprintf(stderr, "# %s\n", figures.c_str());
        EXPECT_EQ(b["type"], "done") << b;
        EXPECT_EQ(t["type"], "done") << t;
        EXPECT_EQ(a["type"], "done") << a << "\n" << app->output();
        // Before, with one slot, it waited for chat A's decode: 1,453 ms beside a GIF of 1,689 ms.
        EXPECT_LT(b_ms, a_ms / 2) << figures;
        EXPECT_LT(b_ms, 2 * alone_ms + 1500) << figures;

        // Stopped while its picture is read: chat A's next question and chat B's are answered.
        auto [s_channel, s_id] = send(chat_a, fmt::format("Stop {}?", costly), {attach(chat_a, files.path() / costly)});
        std::this_thread::sleep_for(100ms);
        ok("chat_stop", {{"messageId", s_id}});
        auto stopped = last_event(s_channel, 30s);
        EXPECT_EQ(stopped["type"], "done") << stopped;
        EXPECT_EQ(stopped["finish"], "cancelled") << stopped;
        auto [next_ms, next] = timed(chat_a, "Still there?", {});
        EXPECT_EQ(next["type"], "done") << next << "\n" << app->output();
        auto [other_ms, other] = timed(chat_b, "And you?", {});
        EXPECT_EQ(other["type"], "done") << other;
        std::fprintf(stderr, "# %s: stopped; chat A's next %ld ms, chat B's %ld ms\n", costly, next_ms, other_ms);
    }
    // One 16-bit interlaced picture of 50 megapixels claims more than the
    // engine's memory bound allows one request: the reply says so, and the
    // chat answers its next question.
    const auto heavy = files.path() / "heavy.png";
    const auto make = fmt::format(
        "node -e 'import(\"{}\").then((m) => require(\"fs\").writeFileSync(\"{}\", m.png(7000, 7142, {{ depth: 16, colour: 6, interlaced: true }})))'",
        (fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "costly-pictures.mjs").string(), heavy.string());
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    auto [heavy_ms, refused_reply] = timed(chat_a, "And this heavy one?", {attach(chat_a, heavy)});
    std::fprintf(stderr, "# heavy.png: %ld ms: %s\n", heavy_ms, refused_reply.dump().c_str());
    // Told by the refusal's type, in the page's words, never the engine's.
    EXPECT_EQ(refused_reply["type"], "error") << refused_reply;
    EXPECT_EQ(refused_reply["kind"], "pictures_too_large") << refused_reply;
    EXPECT_EQ(refused_reply.dump().find("engine's memory"), std::string::npos) << refused_reply;
    auto [after_ms, after] = timed(chat_a, "Still there after that?", {});
    EXPECT_EQ(after["type"], "done") << after << "\n" << app->output();
    auto [small_ms, small_after] = timed(chat_a, "And this small one?", {attach(chat_a, files.path() / "small.png")});
    std::fprintf(stderr, "# after heavy.png: text %ld ms %s, small picture %ld ms %s\n", after_ms, after.value("type", std::string()).c_str(),
                 small_ms, small_after.dump().substr(0, 600).c_str());
    EXPECT_EQ(small_after["type"], "done") << small_after << "\n" << app->output();
    EXPECT_EQ(app->output().find("past its bound"), std::string::npos) << app->output();
    stop();
}

// A red and a blue picture whose SHA-256 digests share their first 7 hex
// digits, each the first picture of a new chat: the engine evaluates each
// (with one slot, the blue one comes right after the red one's prompt, the
// same text before it), so neither chat is answered from the other's.
TEST_F(PicturesBeside, TwoPicturesWhoseDigestsBeginAlikeAreEachReadInTheirOwnChat) {
    ASSERT_NO_FATAL_FAILURE(start_seeing_model("twin-pictures"));

    TempDir files;
    const auto make = fmt::format("node '{}' '{}'", (fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "twin-pictures.mjs").string(),
                                  files.path().string());
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const auto evaluated = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (!entry.is_regular_file() || !entry.path().filename().string().starts_with("engine")) continue;
            const std::string log = read_file(entry.path());
            for (auto at = log.find("vision: picture chunk evaluated"); at != std::string::npos;
                 at = log.find("vision: picture chunk evaluated", at + 1))
                ++n;
        }
        return n;
    };
    for (const char* name : {"red.png", "blue.png"}) {
        SCOPED_TRACE(name);
        const std::string chat = ok("chat_thread_create")["id"];
        auto [ms, done] = timed(chat, "What is in this picture?", {attach(chat, files.path() / name)});
        ASSERT_EQ(done["type"], "done") << done << "\n" << app->output();
    }
    // The engine's lines reach its log as the app reads them.
    for (const auto until = Clock::now() + 10s; evaluated() < 2 && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(evaluated(), 2u) << "one chat's picture was answered from the other's";
    stop();
}

}  // namespace
}  // namespace tolvar::testing
