// The pictures of a local turn: what a model that sees them is handed, what
// one that does not is given in their place, and what Details keep of it.
// The pictures are real PNG files; the words are read by the real text
// reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base64.h"
#include "chat/attachments.h"
#include "chat/message_store.h"
#include "chat/service/context_engine.h"
#include "chat/service/server_route.h"
#include "chat/service/turn_files.h"
#include "chat/service/worker.h"
#include "json.h"
#include "ocr/ocr.h"
#include "providers/registry.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "support/png_maker.h"
#include "support/prerequisite.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct TurnPictures : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

    void SetUp() override {
        // The text reader the app installs, over the system's language data.
        attachments = std::make_shared<chat::Attachments>(cs::ChatPaths::under(store.dir.path()).attachments,
                                                          std::filesystem::path(), ocr::page_reader(store.dir.path()));
        registry->register_provider(provider);
        provider->script = ScriptedProvider::pieces({"Seen."});
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud,
                                                    std::make_shared<cs::LocalReplyWorker>(), seams);
        store.run([&](db::Connection& c) { return settings::SettingsStore(c).set_privacy({true, false}); });
        gate->ctx = 16384;
    }

    // A stored picture attachment of the bytes, by its id.
    std::string picture(const std::string& name, const std::string& bytes) {
        auto stored = attachments->receive(name, base64::encode(std::span(
                                                     reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                                           std::nullopt, 0);
        EXPECT_TRUE(stored) << stored.error().message();
        return stored ? stored->id() : std::string();
    }
    // The last reply's request, after sending text with the attachments.
    providers::ChatRequest ask(const std::string& thread, const std::string& text, std::vector<std::string> ids) {
        auto r = request(thread, text);
        r.attachment_ids = std::move(ids);
        auto sent = send(r);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
        EXPECT_TRUE(settle());
        std::lock_guard lock(provider->mutex);
        EXPECT_FALSE(provider->requests.empty());
        return provider->requests.empty() ? providers::ChatRequest{} : provider->requests.back();
    }
    // The user message's stored attachment list.
    json::Value stored_files(const std::string& thread) {
        auto id = store.sql_text("SELECT id FROM message WHERE thread_id = '" + thread +
                                 "' AND role = 'user' ORDER BY created_at DESC, rowid DESC LIMIT 1");
        return *json::parse(store.get(id).attachments_json);
    }
    static std::string system_text(const providers::ChatRequest& r) {
        std::string out;
        for (const auto& m : r.messages)
            if (m.role == providers::Role::system) out += m.content + "\n";
        return out;
    }
};

// Each picture's Base64 as it went out, in order, per user message.
std::vector<std::vector<std::string>> sent_pictures(const providers::ChatRequest& r) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : r.messages)
        if (m.role == providers::Role::user) {
            std::vector<std::string> parts;
            for (const auto& p : m.image_parts) parts.push_back(p.data);
            out.push_back(std::move(parts));
        }
    return out;
}

std::string b64(const std::string& bytes) {
    return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(TurnPictures, ASeeingModelGetsFourPicturesThisMessagesFirstThenTheEarlierOnesNewestFirst) {
    gate->vision = true;
    std::vector<std::string> first_bytes, first_ids;
    for (std::uint32_t side = 8; side < 13; ++side) {
        first_bytes.push_back(square_png(side, true));
        first_ids.push_back(picture(fmt::format("p{}.png", side), first_bytes.back()));
    }
    auto thread = store.thread("");
    auto first = ask(thread, "What are these?", first_ids);
    ASSERT_EQ(sent_pictures(first).size(), 1u);
    EXPECT_EQ(sent_pictures(first)[0], (std::vector<std::string>{b64(first_bytes[0]), b64(first_bytes[1]),
                                                                 b64(first_bytes[2]), b64(first_bytes[3])}))
        << "five pictures send the first four";
    EXPECT_EQ(first.messages.back().content, "What are these?") << "pictures are not turned into text";
    EXPECT_EQ(system_text(first).find("Attached image"), std::string::npos);
    auto files = stored_files(thread);
    EXPECT_EQ(files[4]["fitKind"], "over_count") << files;
    EXPECT_EQ(files[4]["keptPercent"], 4) << "the most one question sends, for its Details";
    EXPECT_FALSE(files[0].contains("fitKind")) << files;

    const auto newer = square_png(20, true);
    const auto older = square_png(21, true);
    auto middle = ask(thread, "And this one?", {picture("older.png", older)});
    auto second = ask(thread, "Compare them.", {picture("newer.png", newer)});
    const auto sent = sent_pictures(second);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], std::vector<std::string>{b64(newer)}) << "this message's own picture first";
    EXPECT_EQ(sent[1], std::vector<std::string>{b64(older)}) << "then the newest earlier question's";
    EXPECT_EQ(sent[0], (std::vector<std::string>{b64(first_bytes[0]), b64(first_bytes[1])}))
        << "the slots left are filled from the oldest question last";
    (void)middle;
}

// A picture question whose reply was stopped or refused is never sent
// again, its words or its pictures, while an answered one's pictures go
// with the next question.
TEST_F(TurnPictures, AStoppedOrRefusedQuestionsPicturesAndWordsAreNeverSentAgain) {
    gate->vision = true;
    for (const std::string ended : {"cancelled", "error"}) {
        auto thread = store.thread("");
        const auto kept = square_png(9, true);
        const auto dropped = square_png(10, true);
        ask(thread, "Answered picture?", {picture("kept.png", kept)});
        ask(thread, "Left out picture " + ended + "?", {picture("dropped.png", dropped)});
        exec("UPDATE message SET finish = '" + ended + "' WHERE id = (SELECT id FROM message WHERE thread_id = '" + thread +
             "' AND role = 'assistant' ORDER BY created_at DESC, rowid DESC LIMIT 1)");
        auto next = ask(thread, "Only words now?", {});
        EXPECT_EQ(sent_pictures(next), (std::vector<std::vector<std::string>>{{b64(kept)}, {}})) << ended;
        for (const auto& m : next.messages) EXPECT_EQ(m.content.find("Left out picture"), std::string::npos) << ended;
    }
}

// A projector whose pictures are heavy: the engine's memory bound holds
// fewer pictures than the window would. The earlier questions' pictures stay
// out, this question's beyond the bound are named in its Details, and the
// meter counts only what is sent.
TEST_F(TurnPictures, AnEngineWhoseMemoryHoldsFewerPicturesGetsNoMoreThanThatInOneRequest) {
    gate->vision = true;
    gate->picture_tokens = 100;
    struct Case {
        std::uint32_t holds;
        std::size_t sent;
    };
    for (const auto& c : {Case{1, 1}, Case{2, 2}, Case{0, 4}, Case{9, 4}}) {
        SCOPED_TRACE(c.holds);
        gate->end_engine();
        gate->pictures_in_memory = c.holds;
        auto thread = store.thread("");
        const auto old_bytes = square_png(30, true);
        (void)ask(thread, "First.", {picture("first.png", old_bytes), picture("second.png", square_png(31, true))});
        std::vector<std::string> ids;
        for (std::uint32_t side = 40; side < 43; ++side) ids.push_back(picture(fmt::format("q{}.png", side), square_png(side, true)));
        ASSERT_TRUE(gate->ensure_ready("tiny"));
        const auto empty = store.thread("");
        auto without = service->context_usage(empty, "", {});
        auto with = service->context_usage(empty, "", ids);
        ASSERT_TRUE(without && with);
        EXPECT_EQ(with->used - without->used, std::min<std::size_t>(c.sent, 3) * 100u) << "the meter counts what is sent";
        EXPECT_EQ(with->pictures, c.sent) << "the composer names what is past the turn's own most";
        auto again = ask(thread, "Again?", ids);
        std::size_t sent = 0;
        for (const auto& list : sent_pictures(again)) sent += list.size();
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(sent_pictures(again).back().size(), std::min<std::size_t>(c.sent, 3)) << "this question's own first";
        auto files = stored_files(thread);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(files[i].value("fitKind", ""), i >= c.sent ? "over_count" : "") << files;
    }
}

TEST_F(TurnPictures, APicturesShareIsWhatTheEngineSaysAndAQuestionWhoseOwnPicturesCannotFitSaysSo) {
    gate->vision = true;
    // 2,048 tokens: the answer's 512 and one picture of 1,000 leave room for
    // the question, two do not; at the engine's 16 four fit.
    gate->ctx = 2048;
    struct Case {
        std::uint32_t said;
        std::size_t pictures;
        std::string_view kind;
    };
    for (const auto& c : {Case{1000, 1, "done"}, Case{1000, 2, "error"}, Case{16, 4, "done"}, Case{0, 2, "error"}}) {
        gate->picture_tokens = c.said;
        gate->end_engine();
        auto r = request(store.thread(""), "What are these?");
        for (std::size_t i = 0; i < c.pictures; ++i)
            r.attachment_ids.push_back(picture(fmt::format("p{}.png", i), square_png(9 + i, true)));
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_TRUE(send(r, sink));
        ASSERT_TRUE(settle());
        auto last = json::parse(sink->texts().back());
        const auto label = fmt::format("{} pictures of {}", c.pictures, c.said);
        EXPECT_EQ((*last)["type"], c.kind) << label << ": " << *last;
        if (c.kind == "error") {
            EXPECT_EQ((*last)["kind"], "pictures_too_large") << label << ": " << *last;
            EXPECT_EQ((*last)["message"], std::to_string(c.pictures)) << label;
        }
    }
}

// One picture a question at 1,000 tokens a picture in a window of 4,096
// (1,024 for the answer): two pictures fit beside the text, so from the
// third question on the oldest give way, and text questions are answered.
TEST_F(TurnPictures, EarlierPicturesGiveWayOldestFirstAndARefusedQuestionsPicturesAreNeverCountedAgain) {
    gate->vision = true;
    gate->ctx = 4096;
    gate->picture_tokens = 1000;
    auto thread = store.thread("");
    std::vector<std::string> bytes;
    for (int q = 0; q < 4; ++q) {
        bytes.push_back(square_png(8 + q, true));
        auto r = ask(thread, fmt::format("Picture {}?", q), {picture(fmt::format("q{}.png", q), bytes.back())});
        std::vector<std::string> want;
        for (int k = std::max(0, q - 1); k <= q; ++k) want.push_back(b64(bytes[k]));
        std::vector<std::string> got;
        for (const auto& parts : sent_pictures(r)) got.insert(got.end(), parts.begin(), parts.end());
        EXPECT_EQ(got, want) << "question " << q << ": the newest two, the older ones left out";
        EXPECT_EQ(r.messages.back().content, fmt::format("Picture {}?", q));
    }
    for (const std::string text : {"Only words now?", "And again?"}) {
        auto r = ask(thread, text, {});
        std::vector<std::string> got;
        for (const auto& parts : sent_pictures(r)) got.insert(got.end(), parts.begin(), parts.end());
        EXPECT_EQ(got, (std::vector<std::string>{b64(bytes[2]), b64(bytes[3])})) << text;
        EXPECT_EQ(r.messages.back().content, text);
    }
    // The question they gave way for names them, oldest first, and keeps no
    // mark of them: their own questions were answered with them.
    {
        auto named = request(thread, "Which were left out?");
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_TRUE(send(named, sink));
        ASSERT_TRUE(settle());
        std::vector<std::string> gave_way;
        for (const auto& text : sink->texts()) {
            auto event = json::parse(text);
            if (event && (*event)["type"] == "attachmentFit" && (*event)["kind"] == "earlier_left_out")
                gave_way.push_back((*event)["name"].get<std::string>());
        }
        EXPECT_EQ(gave_way, (std::vector<std::string>{"q0.png", "q1.png"}));
        EXPECT_EQ(stored_files(thread).size(), 0u);
    }

    // A question that fails keeps its pictures out of every later request.
    const auto refused = square_png(30, true);
    provider->by_request = [](const providers::ChatRequest& r) -> ScriptedProvider::Script {
        if (r.messages.empty() || r.messages.back().content != "This one fails?") return {};
        return [](pv::StreamSink&, const pv::CancelPair&) -> pv::ProviderResult<pv::StreamOutcome> {
            return std::unexpected(pv::ProviderError(pv::ProviderError::Unavailable{"the engine stopped"}));
        };
    };
    auto failing = request(thread, "This one fails?");
    failing.attachment_ids = {picture("fails.png", refused)};
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(send(failing, sink));
    ASSERT_TRUE(settle());
    EXPECT_EQ((*json::parse(sink->texts().back()))["type"], "error");
    auto after = ask(thread, "Still there?", {});
    std::vector<std::string> got;
    for (const auto& parts : sent_pictures(after)) got.insert(got.end(), parts.begin(), parts.end());
    EXPECT_EQ(got, (std::vector<std::string>{b64(bytes[2]), b64(bytes[3])})) << "never the failed question's";
}

// The engine names the refused picture by its place in the request, which
// counts the earlier questions' pictures first and not those left out.
TEST_F(TurnPictures, TheRefusedMarkLandsOnThePictureTheEngineNamesAmongSeveral) {
    gate->vision = true;
    gate->ctx = 4096;
    struct Case {
        std::uint32_t said;     // a picture's tokens: at 1,000 the earlier picture gives way
        bool earlier;           // an answered picture question comes first
        std::size_t own;        // pictures of the failing question
        std::uint64_t named;    // the place the engine names
        std::string marked;     // the one picture marked
    };
    for (const auto& c : {Case{16, false, 3, 2, "own1"}, Case{16, false, 3, 3, "own2"}, Case{16, true, 2, 1, "early"},
                          Case{16, true, 2, 3, "own1"}, Case{1000, true, 2, 2, "own1"}, Case{1000, true, 2, 1, "own0"}}) {
        const auto label = fmt::format("{} tokens, earlier {}, picture {} of {}", c.said, c.earlier, c.named, c.own);
        gate->picture_tokens = c.said;
        gate->end_engine();
        provider->by_request = {};
        auto thread = store.thread("");
        std::map<std::string, std::string> ids;
        std::uint32_t side = 8;
        if (c.earlier) ask(thread, "First?", {ids["early"] = picture("early.png", square_png(side++, true))});
        auto r = request(thread, "Which one fails?");
        for (std::size_t i = 0; i < c.own; ++i) {
            const auto name = fmt::format("own{}", i);
            r.attachment_ids.push_back(ids[name] = picture(name + ".png", square_png(side++, true)));
        }
        const auto body = fmt::format(R"({{"error":{{"code":400,"message":"picture {} could not be decoded","picture":{}}}}})",
                                      c.named, c.named);
        provider->by_request = [body](const providers::ChatRequest& q) -> ScriptedProvider::Script {
            if (q.messages.empty() || q.messages.back().content != "Which one fails?") return {};
            return [body](pv::StreamSink&, const pv::CancelPair&) -> pv::ProviderResult<pv::StreamOutcome> {
                return std::unexpected(pv::ProviderError(pv::ProviderError::Http{400, body}));
            };
        };
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_TRUE(send(r, sink));
        ASSERT_TRUE(settle());
        auto last = json::parse(sink->texts().back());
        EXPECT_EQ((*last)["kind"], "picture_refused") << label << ": " << *last;
        EXPECT_EQ((*last)["message"], c.marked + ".png") << label;
        for (const auto& [name, id] : ids) {
            auto stored = attachments->get(id);
            ASSERT_TRUE(stored) << label;
            EXPECT_EQ(attachments->is_refused(*stored), name == c.marked) << label << ": " << name;
        }
    }
}

// The engine ends a request whose pictures it did not read by its deadline
// as late: the turn says the pictures were too slow, by their count, and no
// picture is marked as one the model cannot read; the chat answers on.
TEST_F(TurnPictures, PicturesTheEngineReadTooSlowlyAreSaidAsThatAndNoneIsMarked) {
    gate->vision = true;
    gate->ctx = 4096;
    gate->picture_tokens = 16;
    provider->by_request = [](const providers::ChatRequest& q) -> ScriptedProvider::Script {
        if (q.messages.empty() || q.messages.back().content != "Slow ones?") return {};
        return [](pv::StreamSink&, const pv::CancelPair&) -> pv::ProviderResult<pv::StreamOutcome> {
            return std::unexpected(pv::ProviderError(pv::ProviderError::Http{
                408,
                R"({"error":{"code":408,"message":"the request's pictures were not read within the 15 s a request's pictures may take","type":"pictures_timeout_error"}})"}));
        };
    };
    auto thread = store.thread("");
    auto r = request(thread, "Slow ones?");
    const std::vector<std::string> ids{picture("a.png", square_png(8, true)), picture("b.png", square_png(9, true))};
    r.attachment_ids = ids;
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(send(r, sink));
    ASSERT_TRUE(settle());
    auto last = json::parse(sink->texts().back());
    EXPECT_EQ((*last)["type"], "error") << *last;
    EXPECT_EQ((*last)["kind"], "pictures_too_slow") << *last;
    EXPECT_EQ((*last)["message"], "2") << *last;
    for (const auto& id : ids) {
        auto stored = attachments->get(id);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(attachments->is_refused(*stored));
    }
    auto again = request(thread, "And the same one again?");
    again.attachment_ids = {picture("a-again.png", square_png(8, true))};
    auto next = std::make_shared<RecordingSink>();
    ASSERT_TRUE(send(again, next));
    ASSERT_TRUE(settle());
    EXPECT_EQ((*json::parse(next->texts().back()))["type"], "done");
}

// The engine said a picture takes 16 positions and then refuses a request
// of more than two pictures, in the words and type it refuses with: too
// long for its context, or too much for its memory (it measures each
// decoder's own working memory; the app plans by a figure a pixel). Either
// way the earlier pictures give way and the request goes once more; what is
// still refused is the question's own pictures, said as the window's
// estimate says it, never in the engine's words, and the next question,
// text only, is answered.
TEST_F(TurnPictures, AnEngineThatFindsThePicturesTooLargeAfterAllLeavesTheEarlierOnesOutAndSaysTheRest) {
    struct Refusal {
        std::string_view name;
        std::function<std::string(std::size_t)> body;
    };
    const Refusal refusals[] = {
        {"too long for the context",
         [](std::size_t pictures) {
             return fmt::format(
                 R"json({{"error":{{"code":400,"message":"the request exceeds the available context size, try increasing it ({} prompt tokens, 4096 in the context)","type":"exceed_context_size_error"}}}})json",
                 pictures * 1040 + 40);
         }},
        {"too much for the engine's memory",
         [](std::size_t pictures) {
             return fmt::format(
                 R"json({{"error":{{"code":400,"message":"the request's {} pictures may take 2100 MB of the engine's memory with this projector, more than the 1200 MB it allows the pictures of one request; send fewer pictures","type":"pictures_memory_error"}}}})json",
                 pictures);
         }},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        gate->vision = true;
        gate->ctx = 4096;
        gate->picture_tokens = 16;
        provider->by_request = [body = refusal.body](const providers::ChatRequest& q) -> ScriptedProvider::Script {
            std::size_t pictures = 0;
            for (const auto& m : q.messages) pictures += m.image_parts.size();
            if (pictures <= 2) return {};
            return [pictures, body](pv::StreamSink&, const pv::CancelPair&) -> pv::ProviderResult<pv::StreamOutcome> {
                return std::unexpected(pv::ProviderError(pv::ProviderError::Http{400, body(pictures)}));
            };
        };
        auto thread = store.thread("");
        std::uint32_t side = 8;
        struct Step {
            std::string text;
            std::size_t own;                    // the question's pictures
            std::string_view type;              // how the turn ends
            std::size_t sent;                   // pictures in the last request
            std::vector<std::string> gave_way;  // named in its Details
        };
        const std::vector<Step> steps{
            {"Two?", 2, "done", 2, {}},
            {"Two more?", 2, "done", 2, {"s0.png", "s1.png"}},
            {"Three at once?", 3, "error", 3, {"s2.png"}},
            {"Only words now?", 0, "done", 0, {"s0.png", "s1.png", "s2.png", "s3.png"}},
        };
        int n = 0;
        for (const auto& step : steps) {
            auto r = request(thread, step.text);
            for (std::size_t i = 0; i < step.own; ++i)
                r.attachment_ids.push_back(picture(fmt::format("s{}.png", n++), square_png(side++, true)));
            auto sink = std::make_shared<RecordingSink>();
            ASSERT_TRUE(send(r, sink));
            ASSERT_TRUE(settle());
            auto last = json::parse(sink->texts().back());
            EXPECT_EQ((*last)["type"], step.type) << step.text << ": " << *last;
            if (step.type == "error") {
                EXPECT_EQ((*last)["kind"], "pictures_too_large") << step.text << ": " << *last;
                EXPECT_EQ((*last)["message"], std::to_string(step.own)) << step.text;
            }
            std::vector<std::string> gave_way;
            for (const auto& text : sink->texts()) {
                auto event = json::parse(text);
                if (event && (*event)["type"] == "attachmentFit" && (*event)["kind"] == "earlier_left_out")
                    gave_way.push_back((*event)["name"].get<std::string>());
            }
            EXPECT_EQ(gave_way, step.gave_way) << step.text;
            std::lock_guard lock(provider->mutex);
            ASSERT_FALSE(provider->requests.empty());
            std::size_t sent = 0;
            for (const auto& parts : sent_pictures(provider->requests.back())) sent += parts.size();
            EXPECT_EQ(sent, step.sent) << step.text;
            EXPECT_EQ(provider->requests.back().messages.back().content, step.text);
        }
    }
}

TEST_F(TurnPictures, AModelThatCannotSeeGetsThePicturesWordsOrTheSentenceNeverThePicture) {
    TOLVAR_NEEDS(run("command -v convert"), "ImageMagick (scripts/install-deps.sh)");
    TOLVAR_NEEDS(ocr::find_language_data(store.dir.path()).has_value(), "Tesseract's English data (tesseract-ocr-eng)");
    gate->vision = false;
    const auto dir = store.dir.path() / "made";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(run(fmt::format("convert -size 900x200 xc:white -fill black -font DejaVu-Sans -pointsize 36 "
                                "-annotate +30+80 'Invoice number 4711' '{}'",
                                (dir / "receipt.png").string())));
    ASSERT_TRUE(run(fmt::format("convert -size 300x200 xc:white '{}'", (dir / "blank.png").string())));
    struct Case {
        std::string file;
        std::string given;  // in the system text
        std::string fit;
    };
    const std::vector<Case> cases = {
        {"receipt.png", "Invoice number 4711", "words"},
        {"blank.png", "The current model cannot see images, so the picture was not sent.", "left_out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto stored = attachments->attach(dir / c.file);
        ASSERT_TRUE(stored) << stored.error().message();
        auto thread = store.thread("");
        auto sent = ask(thread, "What does it say?", {stored->id()});
        for (const auto& m : sent.messages) EXPECT_TRUE(m.image_parts.empty());
        EXPECT_NE(system_text(sent).find(c.given), std::string::npos) << system_text(sent);
        EXPECT_NE(system_text(sent).find("--- Attached image: " + c.file), std::string::npos);
        EXPECT_EQ(stored_files(thread)[0]["fitKind"], c.fit);
    }
}

// A picture the turn does not hand the model takes no picture's share on
// the meter, only what the turn sends for it: nothing for an earlier
// question's whose file is gone, the sentence for a draft's refused one,
// and for a model that does not see, the words read from it.
TEST_F(TurnPictures, TheMeterCountsWhatTheTurnSendsForAPictureItDoesNotHand) {
    TOLVAR_NEEDS(run("command -v convert"), "ImageMagick (scripts/install-deps.sh)");
    TOLVAR_NEEDS(ocr::find_language_data(store.dir.path()).has_value(), "Tesseract's English data (tesseract-ocr-eng)");
    gate->vision = true;
    gate->picture_tokens = 500;
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    const auto thread = store.thread("");
    const auto kept = picture("kept.png", square_png(9, true)), gone = picture("gone.png", square_png(10, true));
    ASSERT_EQ(sent_pictures(ask(thread, "Two?", {kept, gone})).back().size(), 2u);
    const auto both = service->context_usage(thread, "Next?", {});
    const auto gone_file = attachments->stored_file(*attachments->get(gone));
    ASSERT_TRUE(gone_file);
    std::filesystem::remove(gone_file->path);
    const auto one = service->context_usage(thread, "Next?", {});
    ASSERT_TRUE(both && one);
    EXPECT_EQ(both->used - one->used, 500u) << "the gone picture's share is no longer kept back";
    std::size_t sent = 0;
    for (const auto& list : sent_pictures(ask(thread, "Next?", {}))) sent += list.size();
    EXPECT_EQ(sent, 1u);

    // A refused picture of the draft goes as its sentence.
    const auto refused = picture("refused.png", square_png(11, true));
    ASSERT_TRUE(attachments->mark_refused(*attachments->get(refused), "picture 1 could not be decoded"));
    const auto plain = service->context_usage(thread, "Look?", {});
    const auto with = service->context_usage(thread, "Look?", {refused});
    ASSERT_TRUE(plain && with);
    const auto asked = ask(thread, "Look?", {refused});
    EXPECT_TRUE(sent_pictures(asked).back().empty());
    EXPECT_NE(system_text(asked).find(cs::picture_refused_text), std::string::npos) << system_text(asked);
    EXPECT_GE(with->used - plain->used, cs::estimate_tokens(cs::picture_refused_text));
    EXPECT_LT(with->used - plain->used, 100u) << "a sentence, not a picture's share";

    // Many words read from a picture, to a model that does not see.
    gate->vision = false;
    ASSERT_TRUE(gate->ensure_ready("blind"));  // loaded afresh, without its projector
    const auto dir = store.dir.path() / "made";
    std::filesystem::create_directories(dir);
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += fmt::format("Invoice line {} costs {} crowns\\n", i + 1, 40 + i * 7);
    ASSERT_TRUE(run(fmt::format("convert -size 1400x900 xc:white -fill black -font DejaVu-Sans -pointsize 30 "
                                "-annotate +30+50 '{}' '{}'", lines, (dir / "invoice.png").string())));
    auto words = attachments->attach(dir / "invoice.png");
    ASSERT_TRUE(words) << words.error().message();
    const auto fresh = store.thread("");
    const auto bare = service->context_usage(fresh, "Sum?", {});
    const auto read = service->context_usage(fresh, "Sum?", {words->id()});
    ASSERT_TRUE(bare && read);
    const auto told = ask(fresh, "Sum?", {words->id()});
    const auto text = system_text(told);
    const auto at = text.find(cs::picture_words_heading);
    ASSERT_NE(at, std::string::npos) << text;
    // The meter counts the words as the turn sends them, within the block's frame.
    const auto words_sent = text.substr(at, text.find("--- End of invoice.png", at) - at);
    const std::uint64_t block = cs::estimate_tokens(words_sent);
    EXPECT_GE(read->used - bare->used, block) << words_sent;
    EXPECT_GT(block, 60u) << "the picture's words are many: " << words_sent;
}

TEST_F(TurnPictures, APictureWhoseHeaderClaimsMoreThanTheBudgetIsRefusedBeforeItIsDecoded) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // 69 bytes that claim 3.6 gigapixels; rows that are really there.
    for (const auto& c : {Case{"claimed", square_png(60'000, false)}, Case{"real", square_png(7'500, true)}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chat::check_picture(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())),
                  chat::PictureCheck::too_large);
        auto stored = attachments->receive("huge.png", b64(c.bytes), std::nullopt, 0);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(),
                  "that chat change is not possible: the picture is larger than 50 megapixels; send a smaller copy "
                  "of it");
    }
    const auto fits = square_png(7'000, true);
    EXPECT_EQ(chat::check_picture(std::span(reinterpret_cast<const std::uint8_t*>(fits.data()), fits.size())),
              chat::PictureCheck::fits);
}

// The picture a private chat was asked about goes with the chat: once it
// ends, no folder of it is left among the attachments, and the model's saved
// prompt cache of the chat is cleared.
TEST_F(TurnPictures, APrivateChatLeavesNothingOfThePictureOnDisk) {
    gate->vision = true;
    const auto bytes = square_png(32, true);
    const auto id = picture("private.png", bytes);
    auto thread = store.thread("");
    store.sql_text("UPDATE thread SET private = 1 WHERE id = '" + thread + "' RETURNING id");
    auto sent = ask(thread, "Whose is this?", {id});
    ASSERT_EQ(sent_pictures(sent).back().size(), 1u) << "the private chat's picture went to the model";
    const auto folder = cs::ChatPaths::under(store.dir.path()).attachments;
    ASSERT_TRUE(std::filesystem::exists(folder / id));
    ASSERT_TRUE(service->purge_private());
    EXPECT_FALSE(std::filesystem::exists(folder / id));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.dir.path())) {
        if (!entry.is_regular_file()) continue;
        const auto text = read_file(entry.path());
        EXPECT_EQ(text.find(bytes.substr(16, 24)), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(b64(bytes).substr(8, 32)), std::string::npos) << entry.path();
    }
    const auto cleared = gate->cleared_slots();
    EXPECT_NE(std::ranges::find(cleared, thread), cleared.end()) << "the engine's saved cache of the chat stays";
}

TEST_F(TurnPictures, TheWindowEstimateCountsEachPictureAsItsShareFourAtMost) {
    gate->vision = true;
    auto thread = store.thread("");
    ask(thread, "Hello", {});
    auto before = service->context_usage(thread, "", {});
    ASSERT_TRUE(before) << before.error().message();
    std::vector<std::string> ids;
    for (std::uint32_t side = 8; side < 13; ++side) ids.push_back(picture(fmt::format("p{}.png", side), square_png(side, true)));
    auto after = service->context_usage(thread, "", ids);
    ASSERT_TRUE(after) << after.error().message();
    // Four unmeasured pictures fill the window; the meter reads full, never past it.
    EXPECT_EQ(after->used, std::min<std::uint64_t>(before->used + 4 * cs::unmeasured_picture_tokens, after->budget))
        << "an engine that did not say";
    gate->picture_tokens = 16;
    gate->end_engine();
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    auto measured = service->context_usage(thread, "", ids);
    ASSERT_TRUE(measured) << measured.error().message();
    EXPECT_EQ(measured->used - before->used, 4u * 16u) << "the engine's measure of its projector";
}

// The meter is asked as the person types: a draft picture's size is read
// from its file once, not on every call. The stored file is overwritten
// with as many bytes of noise under its old time of change, which a reading
// could not decrypt: the meter still prices the picture by its size. A file
// that changes is read again, and its noise is then no picture at all.
TEST_F(TurnPictures, TheMeterReadsADraftPicturesSizeOnceNotOnEveryCall) {
    gate->vision = true;
    gate->picture_tokens = 16;
    auto thread = store.thread("");
    ask(thread, "Hello", {});
    const auto id = picture("typed.png", square_png(40, true));
    auto stored = attachments->get(id);
    ASSERT_TRUE(stored) << stored.error().message();
    const auto opened = attachments->stored_file(*stored);
    ASSERT_TRUE(opened);
    const auto* file = &opened->path;
    auto first = service->context_usage(thread, "What is th", {id});
    ASSERT_TRUE(first) << first.error().message();

    namespace fs = std::filesystem;
    const auto size = fs::file_size(*file);
    const auto changed = fs::last_write_time(*file);
    {
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out << std::string(size, '\x5a');
    }
    fs::last_write_time(*file, changed);
    for (const auto* draft : {"What is t", "What is thi", "What is this"}) {  // as many tokens each
        auto typed = service->context_usage(thread, draft, {id});
        ASSERT_TRUE(typed) << typed.error().message();
        EXPECT_EQ(typed->used, first->used) << draft << ": the picture is still priced by the size read once";
    }
    EXPECT_FALSE(attachments->image_part(*stored)) << "the file holds no picture now";
    // Another attachment's removal, one by one or by paths, forgets only its own.
    ASSERT_TRUE(attachments->remove(picture("other.png", square_png(12, true))));
    const auto swept = picture("swept.png", square_png(14, true));
    attachments->remove_paths({{swept + "/swept.png"}});
    ASSERT_FALSE(attachments->get(swept));
    auto after = service->context_usage(thread, "What is th", {id});
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->used, first->used) << "another file's removal forgot this picture's size";

    fs::last_write_time(*file, changed + std::chrono::seconds(5));
    auto reread = service->context_usage(thread, "What is th", {id});
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_NE(reread->used, first->used) << "a file that changed is read again";
}

// The meter's count of the next question's pictures must be the pictures
// that question's turn sends: read at two shares of a picture, the
// difference is the count.
TEST_F(TurnPictures, TheMeterCountsTheEarlierPicturesTheNextTurnSends) {
    gate->vision = true;
    gate->ctx = 16384;
    const auto last_answer = [&](const std::string& thread) {
        return store.sql_text("SELECT id FROM message WHERE thread_id = '" + thread +
                              "' AND role = 'assistant' ORDER BY created_at DESC, rowid DESC LIMIT 1");
    };
    const auto last_question = [&](const std::string& thread) {
        return store.sql_text("SELECT id FROM message WHERE thread_id = '" + thread +
                              "' AND role = 'user' ORDER BY created_at DESC, rowid DESC LIMIT 1");
    };
    struct Case {
        std::string_view name;
        std::uint32_t holds;  // the engine's bound of pictures in one request
        std::function<void(const std::string& thread)> make;
    };
    const Case cases[] = {
        {"a refused question's picture", 0,
         [&](const std::string& thread) {
             ask(thread, "Kept?", {picture("kept.png", square_png(9, true))});
             ask(thread, "Refused?", {picture("refused.png", square_png(10, true))});
             exec("UPDATE message SET finish = 'error' WHERE id = '" + last_answer(thread) + "'");
         }},
        {"a stopped question's picture", 0,
         [&](const std::string& thread) {
             ask(thread, "Kept?", {picture("kept.png", square_png(9, true))});
             ask(thread, "Stopped?", {picture("stopped.png", square_png(10, true))});
             exec("UPDATE message SET finish = 'cancelled' WHERE id = '" + last_answer(thread) + "'");
         }},
        {"a withheld question's picture", 0,
         [&](const std::string& thread) {
             ask(thread, "Withheld?", {picture("withheld.png", square_png(9, true))});
             exec("UPDATE message SET withheld_from_context = 1 WHERE id = '" + last_question(thread) + "'");
             ask(thread, "Kept?", {picture("kept.png", square_png(10, true))});
         }},
        {"pictures past the engine's bound", 2,
         [&](const std::string& thread) {
             for (std::uint32_t q = 0; q < 3; ++q)
                 ask(thread, fmt::format("Picture {}?", q), {picture(fmt::format("q{}.png", q), square_png(9 + q, true))});
         }},
        {"an answer holding a picture", 0,
         [&](const std::string& thread) {
             ask(thread, "Draw one?", {});
             auto drawn = attachments->get(picture("drawn.png", square_png(11, true)));
             ASSERT_TRUE(drawn) << drawn.error().message();
             const auto list = chat::attachments_json({*drawn});
             const auto answer = last_answer(thread);
             store.run([&](db::Connection& c) -> Result<> { return chat::MessageStore(c).set_attachments_json(answer, list); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate->pictures_in_memory = c.holds;
        gate->picture_tokens = 100;
        gate->end_engine();
        const auto thread = store.thread("");
        c.make(thread);
        ASSERT_TRUE(gate->ensure_ready("tiny"));
        auto at_100 = service->context_usage(thread, "", {});
        gate->picture_tokens = 200;
        gate->end_engine();
        ASSERT_TRUE(gate->ensure_ready("tiny"));
        auto at_200 = service->context_usage(thread, "", {});
        ASSERT_TRUE(at_100 && at_200);
        ASSERT_LT(at_200->used, at_200->budget);
        const std::uint64_t counted = (at_200->used - at_100->used) / 100;
        std::size_t sent = 0;
        for (const auto& list : sent_pictures(ask(thread, "Next?", {}))) sent += list.size();
        EXPECT_EQ(counted, sent) << "the meter against the turn";
        const auto leaf = store.sql_text("SELECT active_leaf_id FROM thread WHERE id = '" + thread + "'");
        auto own = store.run([&](db::Connection& conn) {
            return cs::turn_pictures(conn, leaf, true, cs::pictures_in_request(c.holds));
        });
        ASSERT_TRUE(own) << own.error().message();
        EXPECT_EQ(own->size(), sent) << "the turn's own choice";
    }
    gate->pictures_in_memory = 0;
}

// The meter measures against the window of the model the turn goes to: a
// server's fixed one, chosen by the chat, its assistant or the default, and
// the engine's for any other; a server is sent no file, so none is counted.
TEST_F(TurnPictures, TheMeterUsesTheWindowOfTheModelTheTurnGoesTo) {
    gate->vision = true;
    gate->ctx = 16384;
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    struct Case {
        std::string_view name;
        std::string thread_model, assistant_model, default_model;
        std::uint32_t limit;
    };
    const std::uint32_t server = cs::server_window;
    const std::uint32_t engine = 16384;
    const Case cases[] = {
        {"the chat's server", "cloud:s/big", "", "", server},
        {"its assistant's server", "", "cloud:s/big", "", server},
        {"the default server", "", "", "cloud:s/big", server},
        {"the chat's model over the default server", "local/tiny", "", "cloud:s/big", engine},
        {"a server with no name is no server", "cloud:/big", "", "", engine},
        {"the engine", "", "", "", engine},
    };
    exec("INSERT INTO assistant (id, name, created_at, updated_at) VALUES ('meter', 'Meter', 'now', 'now')");
    const auto files = std::vector<std::string>{picture("p.png", square_png(9, true)), stored_text("n.txt", "some notes")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto thread = store.thread("");
        const auto optional = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
        exec("UPDATE assistant SET default_model_ref = " + optional(c.assistant_model) + " WHERE id = 'meter'");
        exec("UPDATE thread SET assistant_id = 'meter', model_ref = " + optional(c.thread_model) + " WHERE id = '" +
             thread + "'");
        store.run([&](db::Connection& conn) -> Result<> {
            return settings::SettingsStore(conn).set_default_model(
                c.default_model.empty() ? std::nullopt : std::optional<std::string_view>(c.default_model));
        });
        auto bare = service->context_usage(thread, "Hello", {});
        auto with_files = service->context_usage(thread, "Hello", files);
        ASSERT_TRUE(bare && with_files);
        EXPECT_EQ(bare->limit, c.limit);
        if (c.limit == server)
            EXPECT_EQ(with_files->used, bare->used) << "a server is sent no file";
        else
            EXPECT_GT(with_files->used, bare->used);
        if (c.assistant_model.empty() && c.thread_model.empty()) {
            auto fresh = service->context_usage("", "Hello", {});
            ASSERT_TRUE(fresh);
            EXPECT_EQ(fresh->limit, c.limit) << "a chat not yet made";
        }
    }
}

}  // namespace
}  // namespace tolvar::testing
