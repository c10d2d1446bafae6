// The picture commands in the running app, with and without a stand-in
// picture program: the failure records the page receives, the argument
// checks of a fill region, the catalogue's rows with or without the program, and
// saving and varying pictures whose chat copies are sealed at rest.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "fixture.h"
#include "images/png_fixture.h"

namespace tolvar::testing {
namespace {

using ImageCommands = RunningApp;

json::Value image_failure(std::string kind, std::string sentence) {
    return {{"kind", std::move(kind)}, {"sentence", std::move(sentence)}};
}

TEST_F(ImageCommands, WithoutThePictureProgramNothingIsOfferedOrMade) {
    start({{"TOLVAR_SD_CPP", "  "}});
    EXPECT_EQ(ok("images_catalogue"), json::Value::array());
    EXPECT_EQ(ok("images_program"), (json::Value{{"present", false}, {"model", false}}));
    const auto no_model = image_failure("no_model", "No image model is installed yet. Open Models to add one.");
    EXPECT_EQ(refused("images_make", {{"threadId", "t"}, {"prompt", "a fox"}}), no_model);
    const auto read = image_failure("read", "That picture could not be read.");
    EXPECT_EQ(refused("images_variation", {{"threadId", "t"}, {"sourceId", "no-such"}, {"prompt", "x"}}), read);
    EXPECT_EQ(refused("images_fill", {{"threadId", "t"}, {"sourceId", "no-such"}, {"region", {10, 10, 0, 40}}, {"prompt", "x"}}),
              read);
    EXPECT_EQ(refused("images_save", {{"attachmentId", "no-such"}, {"destination", "/tmp/x.png"}}), read);
    EXPECT_EQ(refused("images_attachment_path", {{"attachmentId", "no-such"}}), read);
    EXPECT_EQ(ok("images_attachment_data", {{"attachmentId", "no-such"}}), nullptr);

    for (const json::Value& region : {json::Value{{"x", 1}, {"y", 1}, {"width", -1}, {"height", 4}},
                                      json::Value{{"x", 1}, {"y", 1}, {"width", 2.5}, {"height", 4}},
                                      json::Value{{"x", 1}, {"y", 1}, {"width", 4}}, json::Value{1, 2, 3}}) {
        auto refusal = refused("images_fill", {{"threadId", "t"}, {"sourceId", "s"}, {"region", region}, {"prompt", "x"}});
        ASSERT_TRUE(refusal.is_string()) << region << " → " << refusal;
        EXPECT_NE(refusal.get<std::string>().find("invalid args `region`"), std::string::npos) << refusal;
    }
}

TEST_F(ImageCommands, WithTheProgramButNoPinnedModelTheCatalogueStaysEmpty) {
    TempDir bin;
    const auto program = write_script(bin / "sd-cli", "exit 1\n");
    start({{"TOLVAR_SD_CPP", program.string()}});
    EXPECT_EQ(ok("images_catalogue"), json::Value::array()) << "this build pins no picture model";
    EXPECT_EQ(ok("images_program"), (json::Value{{"present", true}, {"model", false}})) << "nothing to make a picture with";
    EXPECT_EQ(refused("images_make", {{"threadId", "t"}, {"prompt", "a fox"}})["kind"], "no_model");
}

// The chat's copy of a picture is sealed at rest: saving, serving and
// varying read the stored picture (or a clear working copy of an attached
// photo), so the program gets a PNG it can copy and the app can mark again.
TEST_F(ImageCommands, SavesAndVariationsReadPicturesInTheClearThoughTheChatCopiesAreSealed) {
    namespace fs = std::filesystem;
    TempDir bin;
    const fs::path made = bin / "made.png";
    write_file(made, images::testing::as_string(images::testing::png_of({64, 48, 2})));
    write_file(bin / "photo.png", images::testing::as_string(images::testing::png_of({40, 30, 6})));
    // The stand-in copies its starting picture (-i), else the made one, to -o.
    const auto program = write_script(bin / "sd-cli", "src='" + made.string() + "'\n"
                                      "while [ $# -gt 0 ]; do case \"$1\" in -i) src=\"$2\"; shift;; -o) out=\"$2\"; shift;; esac; shift; done\n"
                                      "cp \"$src\" \"$out\"\n");
    const std::map<std::string, std::string> env{{"TOLVAR_SD_CPP", program.string()}, {"TOLVAR_TEST_PICTURE_MODEL", "img-cmd-diffusion"}};
    start(env);
    fs::create_directories(data() / "models" / "active");
    write_file(data() / "models" / "active" / "img-cmd-diffusion.gguf", "weights");
    start(env);
    EXPECT_EQ(ok("images_program"), (json::Value{{"present", true}, {"model", true}}));

    const std::string thread = ok("chat_thread_create")["id"].get<std::string>();
    const auto card = ok("images_make", {{"threadId", thread}, {"prompt", "  a fox  "}});
    ASSERT_TRUE(card.is_object()) << card;
    EXPECT_EQ(card["prompt"], "a fox");
    const fs::path stored = fs::canonical(data() / "pictures" / (card["label"].get<std::string>() + ".png"));
    auto messages = ok("chat_messages", {{"threadId", thread}});
    ASSERT_EQ(messages.size(), 1u) << messages;
    const auto attachment = messages[0]["attachments"][0];
    EXPECT_EQ(attachment["kind"], "picture");
    EXPECT_EQ(attachment["name"], stored.filename().string());
    const std::string id = attachment["id"];
    const auto sealed = read_file(data() / "attachments" / id / stored.filename());
    EXPECT_NE(sealed, read_file(stored)) << "the chat's copy is sealed";

    EXPECT_EQ(ok("images_save", {{"attachmentId", id}, {"destination", (bin / "out.png").string()}}), fs::file_size(stored));
    EXPECT_EQ(read_file(bin / "out.png"), read_file(stored));
    EXPECT_EQ(ok("images_attachment_path", {{"attachmentId", id}}), stored.string());

    const auto photo = ok("chat_attach", {{"threadId", thread}, {"path", (bin / "photo.png").string()}});
    ASSERT_TRUE(photo.is_object()) << photo;
    EXPECT_EQ(photo["kind"], "image");
    EXPECT_EQ(refused("images_save", {{"attachmentId", photo["id"]}, {"destination", (bin / "photo-out.png").string()}})["kind"], "mark")
        << "an attached photo carries no mark";
    for (const json::Value& source : {json::Value(id), photo["id"]}) {
        auto varied = ok("images_variation", {{"threadId", thread}, {"sourceId", source}, {"prompt", "in snow"}});
        EXPECT_EQ(varied["kind"], "variation") << varied;
    }
    auto filled = ok("images_fill", {{"threadId", thread}, {"sourceId", photo["id"]}, {"region", {2, 2, 10, 10}}, {"prompt", "a hat"}});
    EXPECT_EQ(filled["kind"], "filled") << filled;
    EXPECT_EQ(ok("chat_messages", {{"threadId", thread}}).size(), 4u);
    for (const auto& entry : fs::directory_iterator(data() / "pictures"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".source-")) << entry.path() << ": no working copy is left";

    // Something other than a file at the chat copy's name is refused by what
    // was found, at once, by every door that reads the picked picture.
    const fs::path copy = data() / "attachments" / photo["id"].get<std::string>() / "photo.png";
    ASSERT_TRUE(fs::is_regular_file(copy));
    const json::Value photo_id = photo["id"];
    for (const auto& [found, plant] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"fifo", [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }},
             {"folder", [&] { fs::create_directory(copy); }}}) {
        fs::remove_all(copy);
        plant();
        const json::Value want{{"found", found}, {"kind", "not_a_file"}};
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(refused("images_variation", {{"threadId", thread}, {"sourceId", photo_id}, {"prompt", "x"}}), want);
        EXPECT_EQ(refused("images_fill", {{"threadId", thread}, {"sourceId", photo_id}, {"region", {2, 2, 4, 4}}, {"prompt", "x"}}), want);
        EXPECT_EQ(refused("images_save", {{"attachmentId", photo_id}, {"destination", (bin / "never.png").string()}}), want);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << found;
        EXPECT_FALSE(fs::exists(bin / "never.png")) << found;
    }
    // A sparse file of 100 GB there is past a picture's bound: refused as too large, unread.
    fs::remove_all(copy);
    { std::ofstream(copy, std::ios::binary); }
    fs::resize_file(copy, 100ull << 30);
    const auto began = std::chrono::steady_clock::now();
    for (const auto& [command, args] : std::vector<std::pair<std::string, json::Value>>{
             {"images_variation", {{"threadId", thread}, {"sourceId", photo_id}, {"prompt", "x"}}},
             {"images_save", {{"attachmentId", photo_id}, {"destination", (bin / "never.png").string()}}}})
        EXPECT_EQ(refused(command, args)["kind"], "document_too_large") << command;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(fs::exists(bin / "never.png"));
    // A link at the chat copy's name, even to a picture in its own folder, is
    // named as the link it is: nothing is read through it.
    fs::remove_all(copy);
    write_file(copy.parent_path() / "beside.png", images::testing::as_string(images::testing::png_of({40, 30, 6})));
    fs::create_symlink(copy.parent_path() / "beside.png", copy);
    EXPECT_EQ(refused("images_variation", {{"threadId", thread}, {"sourceId", photo_id}, {"prompt", "x"}}),
              json::Value({{"found", "link"}, {"kind", "not_a_file"}}));
    EXPECT_EQ(ok("chat_messages", {{"threadId", thread}}).size(), 4u) << "no card for a refused pick";
}

// The pictures folder is the data folder's own: with a link at it, wherever
// it leads, a variation of an attached photo is refused before the picture
// program runs, and no working copy of the photo goes through the link.
TEST_F(ImageCommands, ALinkAtThePicturesFolderTakesNoWorkingCopy) {
    namespace fs = std::filesystem;
    TempDir bin, elsewhere;
    write_file(bin / "photo.png", images::testing::as_string(images::testing::png_of({40, 30, 6})));
    const fs::path ran = bin / "ran";
    const auto program = write_script(bin / "sd-cli", "touch '" + ran.string() + "'\n");
    const std::map<std::string, std::string> env{{"TOLVAR_SD_CPP", program.string()}, {"TOLVAR_TEST_PICTURE_MODEL", "img-cmd-diffusion"}};
    start(env);
    fs::create_directories(data() / "models" / "active");
    write_file(data() / "models" / "active" / "img-cmd-diffusion.gguf", "weights");
    fs::create_directory_symlink(elsewhere.path(), data() / "pictures");
    start(env);
    const std::string thread = ok("chat_thread_create")["id"].get<std::string>();
    const auto photo = ok("chat_attach", {{"threadId", thread}, {"path", (bin / "photo.png").string()}});
    ASSERT_TRUE(photo.is_object()) << photo;
    EXPECT_EQ(refused("images_variation", {{"threadId", thread}, {"sourceId", photo["id"]}, {"prompt", "in snow"}})["kind"], "io");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::is_symlink(data() / "pictures"));
    EXPECT_FALSE(fs::exists(ran)) << "the picture program never ran";
}

}  // namespace
}  // namespace tolvar::testing
