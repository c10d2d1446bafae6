#include <gtest/gtest.h>

#include "db/chat_db.h"
#include "settings/fixture.h"
#include "settings/store.h"

namespace tolvar::settings {
namespace {

using testing::SettingsTest;

std::string reason_of(const CoreError& e) { return e.as<errors::InvalidSetting>()->reason; }

TEST_F(SettingsTest, EmptyTableReadsDefaultsAndWritesNothing) {
    SettingsStore s(conn);
    EXPECT_EQ(*s.theme(), Theme::system);
    EXPECT_EQ(*s.theme_pack(), ThemePack::none);
    EXPECT_EQ(*s.colour_pack(), ColourPack::none);
    EXPECT_EQ(*s.font_size(), 15);
    EXPECT_EQ(*s.language(), Language::system);
    EXPECT_EQ(*s.send_key(), SendKey::enter);
    EXPECT_EQ(*s.bot_style(), BotStyle::full);
    EXPECT_EQ(*s.assistant_character(), AssistantCharacter::pip);
    EXPECT_EQ(*s.quick_ask_accel(), "Alt+Space");
    EXPECT_TRUE(*s.chat_follow_ups() && *s.walk_on_chat_box() && *s.due_notifications());
    EXPECT_FALSE(*s.quick_capture() || *s.quick_ask() || *s.keep_running_in_menu_bar() || *s.onboarding_done());
    EXPECT_TRUE(s.chat_pack()->empty());
    EXPECT_EQ(*s.interview_progress(), chat::interview::InterviewProgress{});
    EXPECT_FALSE(*s.assistant_custom_name() || *s.terms_accepted() || *s.window_state() || *s.quick_prompts());
    EXPECT_TRUE(*s.engine_keep_chats_ready() && *s.engine_reuse_earlier_text() && *s.engine_keep_tool_calls_valid());
    EXPECT_EQ(*s.idle_unload_minutes(), 0u);
    EXPECT_TRUE(s.model_thinking()->empty() && s.model_thinking_effort()->empty() && s.loaded_models()->empty());
    EXPECT_FALSE(*s.model_settings("local/a") || *s.bench_result("local/a") || *s.default_model());
    EXPECT_EQ(*s.voice_rate(), 1.0f);
    EXPECT_FALSE(*s.read_aloud());
    EXPECT_TRUE(*s.voice_read_aloud());
    EXPECT_FALSE(*s.speech_engine() || *s.spoken_language() || *s.voice_name());
    EXPECT_FALSE(*s.local_only() || *s.include_in_device_backup() || *s.send_personal_data_unmasked());
    EXPECT_TRUE(*s.check_for_updates() && *s.crash_report_offer() && *s.memory_recency_ranking());
    EXPECT_FALSE(*s.web_search_enabled() || *s.web_search_unmasked() || *s.web_search_endpoint());
    EXPECT_EQ(*s.memory_capture(), MemoryCaptureMode::ask);
    EXPECT_EQ(*s.sync_frequency(), SyncFrequency::automatic);
    EXPECT_EQ(*s.memory_save_mode(), MemorySaveMode::ask);
    EXPECT_EQ(*s.privacy(), PrivacySettings{});
    EXPECT_EQ(*s.local_server(), (LocalServerSettings{false, 1337}));
    EXPECT_TRUE(s.cloud_providers()->empty() && s.cloud_key_rejected()->empty());
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 0);
}

TEST_F(SettingsTest, WriteStoresCompactJsonWithMillisecondTime) {
    SettingsStore s(conn);
    ASSERT_TRUE(s.set_theme(Theme::dark));
    EXPECT_EQ(raw("theme"), "\"dark\"");
    auto at = conn.query_value<std::string>("SELECT updated_at FROM setting WHERE key = 'theme'");
    ASSERT_TRUE(at && *at);
    const std::string& t = **at;
    ASSERT_EQ(t.size(), 24u) << t;  // 2025-01-01T12:00:00.123Z
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t[23], 'Z');
    ASSERT_TRUE(conn.execute("UPDATE setting SET updated_at = 'old' WHERE key = 'theme'"));
    ASSERT_TRUE(s.set_theme(Theme::dark));  // the same value still refreshes the time
    EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'theme' AND updated_at != 'old'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 1);
    ASSERT_TRUE(s.delete_key("theme"));
    ASSERT_TRUE(s.delete_key("theme"));  // a missing row is no error
    EXPECT_EQ(*s.theme(), Theme::system);
}

TEST_F(SettingsTest, UnreadableValuesFollowEachKeysRule) {
    SettingsStore s(conn);
    struct Case {
        std::string key, stored;
        std::function<Result<json::Value>()> read;
        std::string outcome;  // the value read as JSON, or "error: " + reason
    };
    auto as_json = [](auto r) -> Result<json::Value> {
        if (!r) return std::unexpected(r.error());
        using T = std::decay_t<decltype(*r)>;
        if constexpr (requires { EnumTexts<T>::texts; }) return enum_json(*r);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return json::Value(r->value_or("none"));
        else if constexpr (std::is_same_v<T, PrivacySettings>) return json::Value(r->memory_in_chats);
        else if constexpr (requires { r->size(); }) return json::Value(r->size());
        else if constexpr (std::is_same_v<T, float>) return f32_json(*r);
        else return json::Value(*r);
    };
    std::vector<Case> cases = {
        {"theme", "\"Dark\"", [&] { return as_json(s.theme()); },
         "error: the stored value cannot be read: unknown variant `Dark`, expected one of `system`, `light`, `dark` at "
         "line 1 column 6"},
        {"theme", "{\"dark\":null}", [&] { return as_json(s.theme()); }, "\"dark\""},
        {"bot_style", "\"Full\"", [&] { return as_json(s.bot_style()); }, "\"full\""},
        {"language", "\"klingon\"", [&] { return as_json(s.language()); }, "\"system\""},
        {"sync_frequency", "\"hourly\"", [&] { return as_json(s.sync_frequency()); }, "\"auto\""},
        {"memory_capture", "\"sometimes\"", [&] { return as_json(s.memory_capture()); }, "error"},
        {"local_only", "\"true\"", [&] { return as_json(s.local_only()); },
         "error: the stored value cannot be read: invalid type: string \"true\", expected a boolean at line 1 column 6"},
        {"local_only", "1", [&] { return as_json(s.local_only()); }, "error"},
        {"local_only", "  true \n", [&] { return as_json(s.local_only()); }, "true"},
        {"local_only", "true x", [&] { return as_json(s.local_only()); }, "error"},
        {"theme_pack", "\"nebula\"", [&] { return as_json(s.theme_pack()); }, "\"none\""},
        {"theme_pack", "3", [&] { return as_json(s.theme_pack()); }, "error: must be a theme pack id"},
        {"colour_pack", "[]", [&] { return as_json(s.colour_pack()); }, "error: must be a colour pack id"},
        {"theme_pack", "not json", [&] { return as_json(s.theme_pack()); }, "error"},
        {"font_size", "30", [&] { return as_json(s.font_size()); }, "30"},
        {"font_size", "15.0", [&] { return as_json(s.font_size()); }, "error"},
        {"font_size", "256", [&] { return as_json(s.font_size()); }, "error"},
        {"speech_engine", "\"cloud\"", [&] { return as_json(s.speech_engine()); }, "\"none\""},
        {"speech_engine", "1", [&] { return as_json(s.speech_engine()); }, "\"none\""},
        {"spoken_language", "\"xx\"", [&] { return as_json(s.spoken_language()); }, "\"none\""},
        {"voice_rate", "3", [&] { return as_json(s.voice_rate()); }, "3.0"},
        {"privacy", "{\"memory_in_chats\":false}", [&] { return as_json(s.privacy()); },
         "error: the stored value cannot be read: missing field `auto_titles` at line 1 column 25"},
        {"model_thinking_effort", "{\"a\":\"low\",\"b\":\"max\"}",
         [&] { return as_json(s.model_thinking_effort()); }, "0"},
    };
    for (const auto& c : cases) {
        put_raw(c.key, c.stored);
        auto got = c.read();
        if (c.outcome.starts_with("error")) {
            ASSERT_FALSE(got) << c.key << " " << c.stored;
            ASSERT_TRUE(got.error().is<errors::InvalidSetting>()) << got.error().message();
            EXPECT_EQ(got.error().as<errors::InvalidSetting>()->key, c.key);
            if (c.outcome.size() > 5) EXPECT_EQ(reason_of(got.error()), c.outcome.substr(7)) << c.stored;
            else EXPECT_TRUE(reason_of(got.error()).starts_with(unreadable_prefix) ||
                             reason_of(got.error()).starts_with("must be")) << reason_of(got.error());
        } else {
            ASSERT_TRUE(got) << c.key << " " << c.stored << ": " << got.error().message();
            EXPECT_EQ(json::dump(*got), c.outcome) << c.key << " " << c.stored;
        }
        EXPECT_EQ(raw(c.key), c.stored) << "a read never rewrites the row";
        ASSERT_TRUE(s.delete_key(c.key));
    }
}

TEST_F(SettingsTest, StoredValueThatIsNotTextIsAStorageFailure) {
    ASSERT_TRUE(conn.execute("INSERT INTO setting VALUES ('theme', x'226461726b22', 'x')"));
    auto theme = SettingsStore(conn).theme();
    ASSERT_FALSE(theme);
    EXPECT_TRUE(theme.error().is<errors::StorageFailure>());
}

TEST_F(SettingsTest, UnreadableTermsReadAsNotAccepted) {
    put_raw("terms_accepted", "17");
    ::testing::internal::CaptureStderr();
    auto terms = SettingsStore(conn).terms_accepted();
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(terms);
    EXPECT_FALSE(*terms);
    EXPECT_TRUE(err.starts_with("tolvar settings: terms_accepted: the stored value cannot be read: ")) << err;
    EXPECT_TRUE(err.ends_with("; treating the terms as not accepted\n")) << err;
}

TEST_F(SettingsTest, DataIdIsMadeOnceAndKept) {
    SettingsStore s(conn);
    auto first = s.data_id();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 36u);
    EXPECT_EQ((*first)[14], '4');
    EXPECT_NE(std::string("89ab").find((*first)[19]), std::string::npos);
    for (char c : *first) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *first;
    EXPECT_EQ(*s.data_id(), *first);
    EXPECT_EQ(raw("data_id"), "\"" + *first + "\"");
    ASSERT_TRUE(s.delete_key("data_id"));
    EXPECT_NE(*s.data_id(), *first);
}

TEST_F(SettingsTest, ReleasedStoreIsUnavailable) {
    db::ChatDb db;
    auto r = db.with_conn([](db::Connection& c) { return SettingsStore(c).theme(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<errors::StoreUnavailable>());
}

}  // namespace
}  // namespace tolvar::settings
