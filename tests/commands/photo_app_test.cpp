// Photos of a receipt and of a business card sent in a chat, through the
// real app: pictures drawn by ImageMagick at test time, read by Tesseract,
// the engine program answering the turn from a written script.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "ocr/ocr.h"
#include "support/prerequisite.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class PhotoApp : public RunningApp {
protected:
    TempDir pictures;

    // A white picture with one line of text per 60 pixels, as bytes.
    json::Value picture(const std::string& name, const std::vector<std::string>& lines) {
        std::string command = fmt::format("convert -size 900x{} xc:white -fill black -font DejaVu-Sans -pointsize 36",
                                          60 * lines.size() + 60);
        for (std::size_t i = 0; i < lines.size(); ++i)
            command += fmt::format(" -annotate +30+{} '{}'", 60 * (i + 1), lines[i]);
        const auto path = pictures.path() / name;
        EXPECT_TRUE(run(command + " '" + path.string() + "'")) << command;
        const auto bytes = read_file(path);
        json::Value array = json::Value::array();
        for (unsigned char c : bytes) array.push_back(c);
        return array;
    }
    json::Value propose(const std::string& message, const json::Value& bytes, bool accepted) {
        auto reply = call("capture_propose_from_photo", {{"userMessageId", message}, {"bytes", bytes}});
        EXPECT_EQ(reply.ok, accepted) << reply.value << "\n" << app->output();
        return reply.value;
    }
};

TEST_F(PhotoApp, APhotoSentInAChatBecomesAPromiseOrAPersonOnceTheModelSeesPictures) {
    TOLVAR_NEEDS(run("command -v convert"), "ImageMagick (scripts/install-deps.sh)");
    TOLVAR_NEEDS(ocr::find_language_data(work.path()).has_value(), "Tesseract's English data (tesseract-ocr-eng)");
    std::ofstream(script()).flush();
    then_replies({"Thanks, I have the bill."});
    start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
           {"TOLVAR_ENGINE_SCRIPT", script().string()}});
    // The picture-reading model's text part alone; its projector comes later.
    const auto seeing = make_tiny_vision_model("photo-seeing");
    const std::string model = use_tiny_model(seeing);
    ASSERT_FALSE(model.empty());
    const std::string thread = ok("chat_thread_create")["id"];

    const auto receipt = picture("receipt.png", {"Harbour Cafe", "Date 05/03/2026", "Total 12.50"});
    const auto card = picture("card.png", {"Ana Lima", "Head of Design", "Northwind Studio"});

    // The page's order: the photo stored with the chat, its text read, the
    // message sent; the name keeps only its last part.
    const auto attached = ok("capture_attach_picture", {{"threadId", thread}, {"name", "Camera/roll\\receipt.png"}, {"bytes", receipt}});
    ASSERT_TRUE(attached.is_object()) << attached;
    EXPECT_EQ(attached["name"], "receipt.png") << attached;
    // A new chat's photo is stored before the chat is made.
    EXPECT_EQ(ok("capture_attach_picture", {{"name", " folder/ "}, {"bytes", card}})["name"], "photo.jpg");
    EXPECT_EQ(refused("capture_attach_picture", {{"threadId", "no-such-chat"}, {"name", "x.png"}, {"bytes", card}})["kind"],
              "unknown_thread");
    for (const auto& left : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(left.path().filename().string().starts_with(fmt::format("tolvar-photo-{}-", app->pid())))
            << left.path() << " was left behind";
    EXPECT_EQ(ok("capture_read_picture", {{"bytes", card}}), "Ana Lima\nHead of Design\nNorthwind Studio");
    EXPECT_EQ(refused("capture_read_picture", {{"bytes", picture("empty.png", {})}}), (json::Value{{"kind", "no_words"}}));
    // Bytes no decoder takes are damaged, as the ocr tool says them.
    EXPECT_EQ(refused("capture_read_picture", {{"bytes", json::Value::array({1, 2, 3})}}),
              *ocr::reading_refusal(ocr::OcrFailure::damaged));

    auto ids = ok("chat_send", {{"threadId", thread},
                                {"text", "Here is the bill."},
                                {"attachmentIds", {attached["id"]}},
                                {"params", {{"maxTokens", 40}}},
                                {"onEvent", channel(1)}});
    ASSERT_TRUE(ids.is_object()) << ids;
    ASSERT_TRUE(client->wait_for_end(1, 120s)) << app->output();
    const std::string message = ids["userMessageId"];

    // The engine that answered reads no pictures.
    EXPECT_EQ(propose(message, receipt, false), (json::Value{{"kind", "model_cannot_see_pictures"}}));

    // The same model with a picture projector beside it.
    ok("engine_unload");
    fs::path projector = seeing;
    projector.replace_extension(".mmproj.gguf");
    write_file(data() / "models" / "active" / (model + ".mmproj.gguf"), read_file(projector));
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null()) << app->output();

    auto promise = propose(message, receipt, true);
    EXPECT_EQ(promise["proposal"], "promise") << promise;
    EXPECT_EQ(promise["userMessageId"], message);
    EXPECT_EQ(promise["what"], "Pay Harbour Cafe 12.50") << promise;
    EXPECT_EQ(promise["toWhom"], "Harbour Cafe");
    EXPECT_EQ(promise["dueDate"], "2026-03-05");
    EXPECT_EQ(propose(message, receipt, true), promise) << "a repeat answers the same suggestion";
    const auto pending = ok("chat_commitment_suggestions", {{"threadId", thread}});
    ASSERT_EQ(pending.size(), 1u) << pending;
    EXPECT_EQ(pending[0]["suggestionId"], promise["suggestionId"]);

    auto person = propose(message, card, true);
    EXPECT_EQ(person["proposal"], "person") << person;
    EXPECT_TRUE(person.value("content", "").starts_with("Ana Lima")) << person;

    // A kind this computer cannot read, named by the record reading it and attaching it say.
    const std::string heic_text = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(200, '\x01');
    json::Value heic = json::Value::array();
    for (unsigned char c : heic_text) heic.push_back(c);
    for (const auto& said : {propose(message, heic, false), refused("capture_read_picture", {{"bytes", heic}})}) {
        EXPECT_EQ(said.size(), 2u) << said;
        EXPECT_EQ(said.value("kind", ""), "unreadable_kind") << said;
        EXPECT_EQ(said.value("format", ""), "HEIC") << said;
    }

    // Bytes that are no picture, a picture without words, a receipt without a date.
    EXPECT_EQ(propose(message, json::Value::array({1, 2, 3, 4}), false), *ocr::reading_refusal(ocr::OcrFailure::damaged));
    EXPECT_EQ(propose(message, picture("blank.png", {}), false), (json::Value{{"kind", "no_words"}}));
    EXPECT_EQ(propose(message, picture("undated.png", {"Harbour Cafe", "Total 12.50"}), false),
              (json::Value{{"kind", "no_amount_or_date"}}));

    // Writing blocked: the photo is refused as failed with the reason, the
    // picture as a chat operation; reading still answers.
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", true}}), true);
    const std::string custody = "storage custody is not verified";
    EXPECT_EQ(propose(message, receipt, false), (json::Value{{"kind", "failed"}, {"message", custody}}));
    EXPECT_EQ(refused("capture_attach_picture", {{"threadId", thread}, {"name", "x.png"}, {"bytes", card}}),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", custody}}));
    EXPECT_EQ(ok("capture_read_picture", {{"bytes", card}}), "Ana Lima\nHead of Design\nNorthwind Studio");
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", false}}), false);

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM commitment_suggestion").value(),
              std::optional<std::int64_t>(1));
    EXPECT_EQ(conn->query_value<std::string>("SELECT origin FROM source_document WHERE origin LIKE 'photo%'").value(),
              std::optional<std::string>("photo in message " + message));
}

}  // namespace
}  // namespace tolvar::testing
