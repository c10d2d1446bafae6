// The picture commands in the running app, with and without a stand-in
// picture program: the failure records the page receives, the argument
// checks of a fill region, and no picture rows while nothing can be made.
#include "fixture.h"

namespace tolvar::testing {
namespace {

using ImageCommands = RunningApp;

json::Value image_failure(std::string kind, std::string sentence) {
    return {{"kind", std::move(kind)}, {"sentence", std::move(sentence)}};
}

TEST_F(ImageCommands, WithoutThePictureProgramNothingIsOfferedOrMade) {
    start({{"TOLVAR_SD_CPP", "  "}});
    EXPECT_EQ(ok("images_catalogue"), json::Value::array());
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
    EXPECT_EQ(refused("images_make", {{"threadId", "t"}, {"prompt", "a fox"}})["kind"], "no_model");
}

}  // namespace
}  // namespace tolvar::testing
