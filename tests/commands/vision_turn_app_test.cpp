// Pictures in chat turns through the real app and the real engine program,
// as a person gets them: the tiny picture-reading model with its projector
// beside it in the library, the pictures attached from files, the engine
// answering from its script and keeping each request body, so the test reads
// what the model was handed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base64.h"
#include "fixture.h"
#include "inference/subprocess.h"
#include "support/png_maker.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tiny picture-reading model with a window of `ctx` tokens and its
// projector beside it.
std::pair<fs::path, fs::path> make_vision_model(const fs::path& folder, int ctx) {
    const fs::path out = folder / "vision.gguf";
    auto run = inference::subprocess::output_with_timeout(
        {"node",
         {(fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs").string(), "--kind", "vision",
          "--ctx", std::to_string(ctx), "--out", out.string()},
         std::nullopt},
        120000ms);
    EXPECT_TRUE(run && run->status == 0) << "the tiny model maker failed: "
                                         << (run ? run->stderr_text : run.error().text());
    return std::pair{out, folder / "vision.mmproj.gguf"};
}

// Made once: a roomy window, and the 4,096 tokens a person's small model has.
const std::pair<fs::path, fs::path>& tiny_vision_model() {
    static TempDir folder;
    static const auto made = make_vision_model(folder.path(), 16384);
    return made;
}
const std::pair<fs::path, fs::path>& small_window_vision_model() {
    static TempDir folder;
    static const auto made = make_vision_model(folder.path(), 4096);
    return made;
}

std::string b64(const std::string& bytes) {
    return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class VisionTurns : public RunningApp {
protected:
    // The app on the scripted engine with `file` as the default model and,
    // when given, its projector beside it as the library keeps one.
    void start_with(const fs::path& file, const std::optional<fs::path>& projector) {
        for (int i = 0; i < 12; ++i) then_replies({"A small grey square."});
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
               {"TOLVAR_ENGINE_SCRIPT", script().string()}});
        model = use_tiny_model(file);
        if (projector) fs::copy_file(*projector, data() / "models" / "active" / (model + ".mmproj.gguf"));
        ok("settings_set", {{"patch", {{"chatFollowUps", false}}}});
    }

    // A picture file attached to the chat; its id.
    std::string attach(const std::string& thread, const std::string& name, const std::string& bytes) {
        write_file(work.path() / name, bytes);
        auto stored = ok("chat_attach", {{"threadId", thread}, {"path", (work.path() / name).string()}});
        return stored.value("id", std::string());
    }

    // Sends and waits for the reply's end; answers the reply's last event.
    json::Value send(const std::string& thread, const std::string& text, const std::vector<std::string>& files) {
        const std::uint32_t ch = next_channel++;
        json::Value ids = json::Value::array();
        for (const auto& f : files) ids.push_back(f);
        ok("chat_send", {{"threadId", thread}, {"text", text}, {"attachmentIds", ids}, {"params", json::Value::object()},
                         {"onEvent", channel(ch)}});
        EXPECT_TRUE(client->wait_for_end(ch, 60s)) << app->output();
        const auto& frames = client->frames(ch);
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->contains("message")) return (*it)["message"];
        return {};
    }

    // The number of the engine's first kept request that asked `question`:
    // the turn's, before the title request that quotes it.
    int request_asking(const std::string& question) {
        for (int n = 1, kept = kept_requests(); n <= kept; ++n) {
            const auto body = engine_request(n);
            const auto& last = body["messages"].back();
            if (last.dump().find(question) != std::string::npos && last.value("role", "") == "user") return n;
        }
        ADD_FAILURE() << "no request asked " << question;
        return 1;
    }

    // The data URLs of each user message of the engine request that asked `question`, in order.
    std::vector<std::vector<std::string>> pictures_of(const std::string& question) {
        std::vector<std::vector<std::string>> out;
        const auto body = engine_request(request_asking(question));
        for (const auto& m : body["messages"]) {
            if (m.value("role", "") != "user") continue;
            std::vector<std::string> urls;
            if (m["content"].is_array())
                for (const auto& part : m["content"])
                    if (part.value("type", "") == "image_url") urls.push_back(part["image_url"].value("url", ""));
            out.push_back(std::move(urls));
        }
        return out;
    }

    std::string model;
    std::uint32_t next_channel = 1;
};

TEST_F(VisionTurns, PicturesReachTheEngineAsImagePartsFourAtMostAndLaterMessagesFillFromEarlierOnes) {
    const auto& [file, projector] = tiny_vision_model();
    start_with(file, projector);
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    std::vector<std::string> bytes, ids;
    for (std::uint32_t side = 8; side < 13; ++side) {
        bytes.push_back(square_png(side, true));
        ids.push_back(attach(thread, fmt::format("p{}.png", side), bytes.back()));
    }
    auto done = send(thread, "What are these?", ids);
    ASSERT_EQ(done.value("type", ""), "done") << done << app->output();
    auto sent = pictures_of("What are these?");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 4u) << "five pictures send four";
    EXPECT_EQ(sent[0][0], "data:image/png;base64," + b64(bytes[0]));
    EXPECT_FALSE(done["message"].value("content", "").empty()) << "the reply streamed";

    const auto newer = square_png(20, true);
    done = send(thread, "And this one?", {attach(thread, "newer.png", newer)});
    ASSERT_EQ(done.value("type", ""), "done") << done << app->output();
    sent = pictures_of("And this one?");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::vector<std::string>{"data:image/png;base64," + b64(newer)});
    EXPECT_EQ(sent[0].size(), 3u) << "the three slots left come from the earlier question";
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_value<std::string>("SELECT finish FROM message WHERE id = ?1", done["message"].value("id", "")),
              "stop")
        << "\"answered\" is stored";
}

std::string picture_fixture(const std::string& name) {
    return read_file(fs::path(TOLVAR_SOURCE_DIR) / "tests" / "fixtures" / "pictures" / name);
}

// A WebP and a TIFF named .png reach the engine as PNG and are answered; a
// picture the engine cannot decode fails its own turn in the person's words,
// is marked, and every later turn of the chat is answered without it.
TEST_F(VisionTurns, EveryAttachedKindIsAnsweredAndAPictureTheEngineRefusesNeverBlocksTheChatAgain) {
    const auto& [file, projector] = tiny_vision_model();
    start_with(file, projector);
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    const std::string png_url = "data:image/png;base64,iVBORw0KGgo";
    for (const auto& [name, fixture, question] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"photo.webp", "tiny.webp", "What is in the WebP?"}, {"scan.png", "tiny.tiff", "What is in the TIFF?"}}) {
        auto done = send(thread, question, {attach(thread, name, picture_fixture(fixture))});
        ASSERT_EQ(done.value("type", ""), "done") << name << ": " << done << app->output();
        const auto sent = pictures_of(question);
        ASSERT_FALSE(sent.empty());
        ASSERT_EQ(sent.back().size(), 1u) << name;
        EXPECT_TRUE(sent.back()[0].starts_with(png_url)) << name << ": " << sent.back()[0].substr(0, 40);
    }

    // A PNG header with no pixels behind it: the engine refuses it when it decodes.
    const std::string broken = attach(thread, "broken.png", square_png(16, false));
    auto failed = send(thread, "And this one?", {broken});
    ASSERT_EQ(failed.value("type", ""), "error") << failed << app->output();
    EXPECT_EQ(failed.value("kind", ""), "picture_refused");
    EXPECT_EQ(failed.value("message", ""), "broken.png") << "the picture is named, not the engine's text";

    for (const std::string question : {"Only words now?", "And a fresh one?"}) {
        std::vector<std::string> files;
        if (question == "And a fresh one?") files.push_back(attach(thread, "fresh.png", square_png(12, true)));
        auto done = send(thread, question, files);
        ASSERT_EQ(done.value("type", ""), "done") << question << ": " << done << app->output();
        std::size_t pictures = 0;
        for (const auto& urls : pictures_of(question)) pictures += urls.size();
        EXPECT_EQ(pictures, files.size() + 2) << question << ": the WebP and the TIFF, never the refused one";
    }
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_value<std::string>(
                  "SELECT notice_kind FROM message WHERE role = 'assistant' AND notice_kind IS NOT NULL"),
              "picture_refused");
}

// In a 4,096-token window a picture takes what the engine measured for its
// projector: a chat of picture questions and text questions keeps
// answering, and a new chat's question of four pictures is answered.
TEST_F(VisionTurns, ASmallWindowAnswersEveryPictureAndTextQuestionOfAChatAndFourPicturesAtOnce) {
    const auto& [file, projector] = small_window_vision_model();
    start_with(file, projector);
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    std::vector<std::string> urls;
    for (int q = 0; q < 4; ++q) {
        const auto bytes = square_png(10 + q, true);
        urls.push_back("data:image/png;base64," + b64(bytes));
        const auto question = fmt::format("What is picture {}?", q);
        auto done = send(thread, question, {attach(thread, fmt::format("q{}.png", q), bytes)});
        ASSERT_EQ(done.value("type", ""), "done") << question << ": " << done << app->output();
        std::vector<std::string> sent;
        for (const auto& m : pictures_of(question)) sent.insert(sent.end(), m.begin(), m.end());
        EXPECT_EQ(sent, std::vector<std::string>(urls.begin(), urls.end())) << question << ": every picture so far";
    }
    for (const std::string question : {"Only words now?", "And once more?"}) {
        auto done = send(thread, question, {});
        ASSERT_EQ(done.value("type", ""), "done") << question << ": " << done << app->output();
        std::size_t sent = 0;
        for (const auto& m : pictures_of(question)) sent += m.size();
        EXPECT_EQ(sent, 4u) << question;
    }

    // Five pictures in a new chat: four are answered, the fifth is named as left out.
    const std::string fresh = ok("chat_thread_create").value("id", std::string());
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(attach(fresh, fmt::format("f{}.png", i), square_png(20 + i, true)));
    auto done = send(fresh, "What are these five?", ids);
    ASSERT_EQ(done.value("type", ""), "done") << done << app->output();
    ASSERT_EQ(pictures_of("What are these five?").back().size(), 4u);
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    const auto stored = conn->query_value<std::string>(
        "SELECT attachments_json FROM message WHERE thread_id = ?1 AND role = 'user'", fresh);
    ASSERT_TRUE(stored && *stored);
    const auto files = json::parse(**stored);
    ASSERT_TRUE(files && files->size() == 5u);
    EXPECT_EQ((*files)[4].value("fitKind", ""), "over_count") << *files;
    EXPECT_EQ((*files)[4].value("keptPercent", 0), 4) << "the most one question sends";
    EXPECT_FALSE((*files)[0].contains("fitKind")) << *files;
    EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT count(*) FROM message WHERE role = 'assistant' AND finish = 'error'"),
              0);
}

// The same picture once, twice, four and nine times, in one chat and in
// one question, in a 4,096-token window: every question is answered, at
// most four pictures go with a request, and a text question after them is
// answered with the newest four.
TEST_F(VisionTurns, TheSamePictureManyTimesInOneChatOrOneQuestionLeavesTheChatAnswering) {
    const auto& [file, projector] = small_window_vision_model();
    start_with(file, projector);
    for (int i = 0; i < 40; ++i) then_replies({"Grey."});
    const auto bytes = square_png(14, true);
    int asked = 0;
    auto sent_with = [&](const std::string& question) {
        std::size_t n = 0;
        for (const auto& m : pictures_of(question)) n += m.size();
        return n;
    };
    for (const std::size_t times : {1u, 2u, 4u, 9u}) {
        for (const bool one_question : {false, true}) {
            const auto label = fmt::format("{} times in one {}", times, one_question ? "question" : "chat");
            const std::string thread = ok("chat_thread_create").value("id", std::string());
            const std::size_t questions = one_question ? 1 : times;
            for (std::size_t q = 0; q < questions; ++q) {
                std::vector<std::string> ids;
                for (std::size_t k = 0; k < (one_question ? times : 1); ++k) ids.push_back(attach(thread, "same.png", bytes));
                const auto question = fmt::format("Picture question {}?", ++asked);
                auto done = send(thread, question, ids);
                ASSERT_EQ(done.value("type", ""), "done") << label << ": " << done << app->output();
                EXPECT_EQ(sent_with(question), std::min<std::size_t>(one_question ? times : q + 1, 4)) << label;
            }
            const auto words = fmt::format("Words after them {}?", ++asked);
            auto done = send(thread, words, {});
            ASSERT_EQ(done.value("type", ""), "done") << label << ": " << done << app->output();
            EXPECT_EQ(sent_with(words), std::min<std::size_t>(times, 4)) << label;
        }
    }
}

// A projector that slices a large picture over its grid (as the grid
// projectors of real models do) spends far more on a 2,000-pixel picture than
// on a small one: in a 4,096-token window each picture question of a chat is
// answered with the older pictures giving way, a text question after them
// too, and a new chat's question of four such pictures is answered or told in
// the person's words that they do not fit, never refused by the engine.
TEST_F(VisionTurns, AProjectorThatSlicesLargePicturesLeavesEveryQuestionOfAChatAnswered) {
    const auto& [file, plain] = small_window_vision_model();
    const fs::path projector = work.path() / "grid.mmproj.gguf";
    write_tiny_projector(projector, R"({add: [["clip.vision.image_grid_pinpoints", "arr", [32, 32, 64, 64, 128, 128, 256, 256], "i32"],
                                              ["clip.vision.mm_patch_merge_type", "str", "spatial_unpad"]]})");
    start_with(file, projector);
    const auto large = square_png(2000, true);
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    for (int q = 0; q < 4; ++q) {
        const auto question = fmt::format("What is large picture {}?", q);
        auto done = send(thread, question, {attach(thread, fmt::format("large{}.png", q), large)});
        EXPECT_EQ(done.value("type", ""), "done") << question << ": " << done;
    }
    auto words = send(thread, "Only words now?", {});
    EXPECT_EQ(words.value("type", ""), "done") << words;

    const std::string fresh = ok("chat_thread_create").value("id", std::string());
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(attach(fresh, fmt::format("f{}.png", i), large));
    auto four = send(fresh, "What are these four?", ids);
    EXPECT_TRUE(four.value("type", "") == "done" || four.value("kind", "") == "pictures_too_large") << four;
    EXPECT_NE(four.value("kind", ""), "http") << "the engine's refusal reached the person: " << four;
}

// A grid projector whose largest grid size costs 3,328 positions spends 256
// on a small picture. In a 4,096-token window, four small pictures are
// counted by the meter and kept back by the turn at their own cost, so the
// question that carries them is answered with all four; two large ones pass
// the window, which the meter says, and are refused before anything is sent
// as pictures too large, never as instructions past the window.
TEST_F(VisionTurns, AGridProjectorsPicturesAreCountedAndSentByTheirOwnCost) {
    const auto& [file, plain] = small_window_vision_model();
    const fs::path projector = work.path() / "costly-grid.mmproj.gguf";
    write_tiny_projector(projector, "{}", "[512, 512, 2048, 1536]", "imageSize: 512, patch: 32");
    start_with(file, projector);
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null()) << app->output();
    auto meter = [&](const std::string& thread, const std::string& draft, const std::vector<std::string>& ids) {
        json::Value list = json::Value::array();
        for (const auto& id : ids) list.push_back(id);
        return ok("chat_context_usage", {{"threadId", thread}, {"draft", draft}, {"attachmentIds", list}});
    };

    const std::string small = ok("chat_thread_create").value("id", std::string());
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(attach(small, fmt::format("small{}.png", i), square_png(9 + i, true)));
    const std::string question = "What are these four small squares?";
    const auto bare = meter(small, question, {});
    const auto with = meter(small, question, ids);
    EXPECT_LT(with["used"].get<std::uint64_t>(), with["budget"].get<std::uint64_t>()) << with;
    EXPECT_LT(with["used"].get<std::uint64_t>() - bare["used"].get<std::uint64_t>(), 3328u)
        << "four small pictures take less than one of the costliest: " << bare << " " << with;
    auto done = send(small, question, ids);
    ASSERT_EQ(done.value("type", ""), "done") << done << app->output();
    EXPECT_EQ(pictures_of(question).back().size(), 4u);

    const std::string large = ok("chat_thread_create").value("id", std::string());
    const auto big = square_png(2000, true);
    const std::vector<std::string> two{attach(large, "large0.png", big), attach(large, "large1.png", big)};
    const std::string too_much = "What are these two large squares?";
    const auto full = meter(large, too_much, two);
    EXPECT_EQ(full["used"], full["budget"]) << "the meter reads the question as past what it may take: " << full;
    const int kept = kept_requests();
    auto refused = send(large, too_much, two);
    EXPECT_EQ(refused.value("type", ""), "error") << refused;
    EXPECT_EQ(refused.value("kind", ""), "pictures_too_large") << refused;
    for (int n = kept + 1; n <= kept_requests(); ++n)
        EXPECT_EQ(engine_request(n).dump().find(too_much), std::string::npos) << "request " << n << " asked it";
}

// The engine refuses the second or third picture of a question, after an
// earlier picture question: the mark lands on that picture alone.
TEST_F(VisionTurns, TheEnginesRefusalOfOnePictureAmongSeveralMarksThatOne) {
    const auto& [file, projector] = small_window_vision_model();
    start_with(file, projector);
    struct Case {
        std::size_t broken;  // its place among the question's three
    };
    std::vector<std::pair<std::string, std::string>> marked_want;  // (attachment id, name) of each broken one
    std::vector<std::string> every_id;
    for (const auto c : {Case{1}, Case{2}}) {
        const std::string thread = ok("chat_thread_create").value("id", std::string());
        auto first = send(thread, "First?", {attach(thread, "early.png", square_png(9, true))});
        ASSERT_EQ(first.value("type", ""), "done") << first << app->output();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto name = fmt::format("p{}-{}.png", c.broken, i);
            ids.push_back(attach(thread, name, i == c.broken ? square_png(16, false) : square_png(11 + i, true)));
            if (i == c.broken) marked_want.emplace_back(ids.back(), name);
        }
        every_id.insert(every_id.end(), ids.begin(), ids.end());
        auto failed = send(thread, "Which one?", ids);
        ASSERT_EQ(failed.value("type", ""), "error") << failed << app->output();
        EXPECT_EQ(failed.value("kind", ""), "picture_refused") << failed;
        EXPECT_EQ(failed.value("message", ""), marked_want.back().second) << failed;
        auto after = send(thread, "Words only?", {});
        ASSERT_EQ(after.value("type", ""), "done") << after << app->output();
    }
    stop();
    for (const auto& id : every_id) {
        const bool want = std::ranges::any_of(marked_want, [&](const auto& m) { return m.first == id; });
        EXPECT_EQ(fs::exists(data() / "attachments" / id / "refused"), want) << id;
    }
}

TEST_F(VisionTurns, AModelWithoutAProjectorGetsTheSentenceNotAnEngineRefusal) {
    start_with(tiny_chat_model(), std::nullopt);
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    auto done = send(thread, "What is in it?", {attach(thread, "square.png", square_png(16, true))});
    ASSERT_EQ(done.value("type", ""), "done") << done << app->output();
    const auto body = engine_request(request_asking("What is in it?")).dump();
    EXPECT_EQ(body.find("image_url"), std::string::npos) << body;
    EXPECT_NE(body.find("the picture was not sent"), std::string::npos) << body;
}

TEST_F(VisionTurns, APictureWhoseHeaderClaimsTooManyPixelsIsRefusedWhenAttached) {
    start_with(tiny_chat_model(), std::nullopt);
    const std::string thread = ok("chat_thread_create").value("id", std::string());
    write_file(work.path() / "huge.png", square_png(60'000, false));
    auto refusal = refused("chat_attach", {{"threadId", thread}, {"path", (work.path() / "huge.png").string()}});
    EXPECT_NE(refusal.dump().find("larger than 50 megapixels"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace tolvar::testing
