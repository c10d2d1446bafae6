#include <gtest/gtest.h>

#include "settings/fixture.h"
#include "settings/store.h"
#include "settings/view.h"

namespace tolvar::settings {
namespace {

using testing::SettingsTest;

Result<SettingsView> apply_patch(db::Connection& conn, std::string_view patch) {
    return SettingsView::apply(conn, *json::parse(patch));
}

void expect_refused(const Result<SettingsView>& r, std::string_view key, std::string_view reason = {}) {
    ASSERT_FALSE(r);
    auto* invalid = r.error().as<errors::InvalidSetting>();
    ASSERT_TRUE(invalid) << r.error().message();
    EXPECT_EQ(invalid->key, key);
    if (!reason.empty()) EXPECT_EQ(invalid->reason, reason);
}

TEST_F(SettingsTest, ViewShowsAllMembersInOrder) {
    auto view = SettingsView::load(conn);
    ASSERT_TRUE(view);
    auto j = to_json(*view);
    ASSERT_EQ(j.size(), 48u);
    std::size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), SettingsView::member_names[i]);
    auto text = json::dump(j);
    EXPECT_NE(text.find(R"("voiceRate":1.0)"), std::string::npos);
    EXPECT_NE(text.find(R"("localServer":{"enabled":false,"port":1337})"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"theme":"system","colourPack":"none","themePack":"none","fontSize":15,"sendKey":"enter","defaultModel":null)"));
    EXPECT_EQ(*read_settings_view(j), *view);
}

TEST_F(SettingsTest, ApplyWritesOnlyNamedMembersThroughTheirSetters) {
    auto view = apply_patch(conn, R"({"sendKey":"modEnter","defaultModel":{"provider":"local","model":"a/b","label":"L"},"webSearchUnmasked":true})");
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(raw("send_key"), "\"ctrl_enter\"");
    EXPECT_EQ(raw("default_model"), "\"local/a/b\"");
    EXPECT_EQ(view->default_model, (chat::ModelRefView{"local", "a/b", std::nullopt}));
    EXPECT_EQ(raw("web_search_unmasked"), "false");  // web search is off
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 3);

    ASSERT_TRUE(apply_patch(conn, R"({"webSearch":true,"webSearchUnmasked":true,"memoryInChats":false})"));
    EXPECT_EQ(raw("web_search_unmasked"), "true");
    EXPECT_EQ(raw("privacy"), R"({"memory_in_chats":false,"auto_titles":true})");
    ASSERT_TRUE(apply_patch(conn, R"({"webSearch":false,"webSearchUnmasked":true})"));
    EXPECT_EQ(raw("web_search_unmasked"), "false");

    put_raw("privacy", R"({"memory_in_chats":false,"auto_titles":false})");
    ASSERT_TRUE(apply_patch(conn, R"({"memoryInChats":true})"));
    EXPECT_EQ(raw("privacy"), R"({"memory_in_chats":true,"auto_titles":false})");

    ASSERT_TRUE(apply_patch(conn, R"({"defaultModel":null})"));
    EXPECT_FALSE(raw("default_model"));
    put_raw("live_model", "\"local/\"");
    EXPECT_FALSE(SettingsView::load(conn)->live_model);
    EXPECT_EQ(apply_patch(conn, "{}")->theme, Theme::system);
}

TEST_F(SettingsTest, ApplyRefusalsLeaveTheStoreUntouched) {
    for (auto patch : {"[]", "\"x\"", "3", "null"}) expect_refused(apply_patch(conn, patch), "patch", "must be an object");
    expect_refused(apply_patch(conn, R"({"fontSize":20,"theme_pack":"holo"})"), "theme_pack", "is not a setting");
    expect_refused(apply_patch(conn, R"({"colour_pack":"x","Theme":"dark"})"), "Theme", "is not a setting");
    for (auto pack : {"\"ocean\"", "\"Aurora\"", "1"})
        expect_refused(apply_patch(conn, std::string(R"({"themePack":)") + pack + "}"), "themePack", "is not a theme pack");
    for (auto patch : {R"({"sendKey":"ctrl_enter"})", R"({"fontSize":300})", R"({"fontSize":-1})", R"({"fontSize":15.5})",
                       R"({"localServer":{"enabled":true}})"})
        expect_refused(apply_patch(conn, patch), "patch");
    expect_refused(apply_patch(conn, R"({"chatFollowUps":false,"voiceRate":9})"), "voice_rate",
                   "must be between half and twice normal speed");
    expect_refused(apply_patch(conn, R"({"fontSize":12,"webSearchEndpoint":"ftp://x/"})"), "web_search_endpoint",
                   "not a web address for a search");
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 0);
}

// One unreadable value (an earlier version wrote it) reads as its default
// and is named; every other member reads, and a patch can replace it.
TEST_F(SettingsTest, ApplyCanReplaceAnUnreadableValue) {
    put_raw("theme", "\"Dark\"");
    put_raw("font_size", "12");
    auto loaded = SettingsView::load(conn);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->theme, Theme::system);
    EXPECT_EQ(loaded->font_size, 12);
    ASSERT_EQ(loaded->unreadable.size(), 1u);
    EXPECT_TRUE(loaded->unreadable[0].starts_with("theme: ")) << loaded->unreadable[0];
    auto view = apply_patch(conn, R"({"fontSize":14})");
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(raw("theme"), "\"Dark\"") << "a patch writes only what it names";
    view = apply_patch(conn, R"({"theme":"light"})");
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->theme, Theme::light);
    EXPECT_TRUE(view->unreadable.empty());
    EXPECT_EQ(raw("theme"), "\"light\"");
}

TEST_F(SettingsTest, SendUnmaskedFollowsTheStoredChoice) {
    SEND_UNMASKED = false;
    ASSERT_TRUE(apply_patch(conn, R"({"sendPersonalDataUnmasked":true})"));
    EXPECT_TRUE(SEND_UNMASKED.load());
    SEND_UNMASKED = false;
    EXPECT_TRUE(*load_send_unmasked(conn));
    EXPECT_TRUE(SEND_UNMASKED.load());

    // The closing load reads past a row a trigger damages after the commit,
    // naming it; the committed change reaches the switch.
    ASSERT_TRUE(conn.exec(R"(CREATE TEMP TRIGGER damage AFTER UPDATE ON setting WHEN new.key = 'send_personal_data_unmasked'
        BEGIN INSERT OR REPLACE INTO setting VALUES ('theme', '"Dark"', 'x'); END;)"));
    auto r = apply_patch(conn, R"({"sendPersonalDataUnmasked":false})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->unreadable.size(), 1u);
    EXPECT_TRUE(r->unreadable[0].starts_with("theme: ")) << r->unreadable[0];
    EXPECT_EQ(raw("send_personal_data_unmasked"), "false");
    EXPECT_FALSE(SEND_UNMASKED.load());
}

}  // namespace
}  // namespace tolvar::settings
