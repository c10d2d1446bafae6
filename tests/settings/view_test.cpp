/*
 * Checks how the settings view is loaded from the setting table, how a JSON patch is written back,
 * and what happens to rows that cannot be read. A load still succeeds when a row is damaged: the
 * member falls back to a fixed value and an entry starting "member: " goes into unreadable. A
 * patch goes through the setters, and its answer is a view loaded afterwards. The tests plant rows
 * with put_raw, which gets past the setters' checks, and inspect the stored text with raw. Stored
 * keys are written like send_key and members like sendKey, so both spellings occur side by side.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "settings/fixture.h"
#include "settings/store.h"
#include "settings/view.h"

namespace tolvar::settings {
namespace {

using testing::SettingsTest;

// The parse result is dereferenced unchecked, so patch must be well-formed JSON. The text null
// still works: it parses to a JSON null, which apply itself then refuses.
Result<SettingsView> apply_patch(db::Connection& conn, std::string_view patch) {
    return SettingsView::apply(conn, *json::parse(patch));
}

// An empty reason means the reason is not compared, only the key. The ASSERT macros return from
// this helper alone, so after a failure here the calling test carries on with its next line.
void expect_refused(const Result<SettingsView>& r, std::string_view key, std::string_view reason = {}) {
    ASSERT_FALSE(r);
    // The pointer is null when the failure is of another kind, such as a database error, so the
    // next check stops before it is dereferenced and prints the real message.
    auto* invalid = r.error().as<errors::InvalidSetting>();
    ASSERT_TRUE(invalid) << r.error().message();
    EXPECT_EQ(invalid->key, key);
    if (!reason.empty()) {
        EXPECT_EQ(invalid->reason, reason);
    }
}

TEST_F(SettingsTest, ViewShowsAllMembersInOrder) {
    auto view = SettingsView::load(conn);
    ASSERT_TRUE(view);
    auto j = to_json(*view);
    // Must hold before the loop below, which uses the same index into member_names. A new member
    // changes this number as well as the list.
    ASSERT_EQ(j.size(), 48u);
    std::size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), SettingsView::member_names[i]);
    auto text = json::dump(j);
    EXPECT_NE(text.find(R"("voiceRate":1.0)"), std::string::npos);
    EXPECT_NE(text.find(R"("localServer":{"enabled":false,"port":1337})"), std::string::npos);
    // Compares the start of the text, so it pins the order of the members, the spelling of the
    // defaults and that an unset model is shown as null, not left out.
    EXPECT_TRUE(text.starts_with(R"({"theme":"system","colourPack":"none","themePack":"none","fontSize":15,"sendKey":"enter","defaultModel":null)"));
    // Round trip: reading the JSON back must give an equal view, so a member that is written but
    // not read back fails here once its value differs from the default.
    EXPECT_EQ(*read_settings_view(j), *view);
}

TEST_F(SettingsTest, ApplyWritesOnlyNamedMembersThroughTheirSetters) {
    auto view = apply_patch(conn, R"({"sendKey":"modEnter","defaultModel":{"provider":"local","model":"a/b","label":"L"},"webSearchUnmasked":true})");
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(raw("send_key"), "\"ctrl_enter\"");
    // Provider and model are joined with a slash, and the model may hold slashes itself:
    // "local/a/b" must read back as provider "local" and model "a/b", split at the first slash.
    // The label is not stored, so it comes back empty.
    EXPECT_EQ(raw("default_model"), "\"local/a/b\"");
    EXPECT_EQ(view->default_model, (chat::ModelRefView{"local", "a/b", std::nullopt}));
    EXPECT_EQ(raw("web_search_unmasked"), "false");  // web search is off
    // Three members were named, so three rows exist. The unmasked switch has its row too, although
    // it was stored as false and not as the patch asked.
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 3);

    // Search is switched on in the same patch, so this time the unmasked choice is kept. Search
    // being on is what decides it, and the next patch shows the reverse: with search going off,
    // true is stored as false.
    ASSERT_TRUE(apply_patch(conn, R"({"webSearch":true,"webSearchUnmasked":true,"memoryInChats":false})"));
    EXPECT_EQ(raw("web_search_unmasked"), "true");
    EXPECT_EQ(raw("privacy"), R"({"memory_in_chats":false,"auto_titles":true})");
    ASSERT_TRUE(apply_patch(conn, R"({"webSearch":false,"webSearchUnmasked":true})"));
    EXPECT_EQ(raw("web_search_unmasked"), "false");

    // Both privacy switches share one row, so changing one must carry the other over. With
    // auto_titles planted as false, a setter that rebuilt the row from defaults would turn it back
    // to true.
    put_raw("privacy", R"({"memory_in_chats":false,"auto_titles":false})");
    ASSERT_TRUE(apply_patch(conn, R"({"memoryInChats":true})"));
    EXPECT_EQ(raw("privacy"), R"({"memory_in_chats":true,"auto_titles":false})");

    // A null clears the choice by leaving no row behind, rather than storing the text null.
    ASSERT_TRUE(apply_patch(conn, R"({"defaultModel":null})"));
    EXPECT_FALSE(raw("default_model"));
    // A provider with nothing after the slash names no model, so it reads as none.
    put_raw("live_model", "\"local/\"");
    EXPECT_FALSE(SettingsView::load(conn)->live_model);
    EXPECT_EQ(apply_patch(conn, "{}")->theme, Theme::system);
}

TEST_F(SettingsTest, ApplyRefusalsLeaveTheStoreUntouched) {
    for (auto patch : {"[]", "\"x\"", "3", "null"}) expect_refused(apply_patch(conn, patch), "patch", "must be an object");
    // The font size is valid and still must not be written, because one unknown name refuses the
    // whole patch. The stored spelling theme_pack does not count as a member name.
    expect_refused(apply_patch(conn, R"({"fontSize":20,"theme_pack":"holo"})"), "theme_pack", "is not a setting");
    // Both names are unknown and only one is reported. It is Theme, though it comes second in the
    // text, which fits byte order, where "T" sorts before "c".
    expect_refused(apply_patch(conn, R"({"colour_pack":"x","Theme":"dark"})"), "Theme", "is not a setting");
    for (auto pack : {"\"ocean\"", "\"Aurora\"", "1"})
        expect_refused(apply_patch(conn, std::string(R"({"themePack":)") + pack + "}"), "themePack", "is not a theme pack");
    // Values that do not fit their member's form are refused under the key "patch", not under a
    // setting's key. Examples are the stored spelling ctrl_enter where a patch says modEnter, a
    // fractional size, and a server without its port.
    for (auto patch : {R"({"sendKey":"ctrl_enter"})", R"({"fontSize":300})", R"({"fontSize":-1})", R"({"fontSize":15.5})",
                       R"({"localServer":{"enabled":true}})"})
        expect_refused(apply_patch(conn, patch), "patch");
    // Here the setter refuses, so the key is the stored one, voice_rate. The valid chatFollowUps
    // in the same patch must not survive, which the row count at the end checks.
    expect_refused(apply_patch(conn, R"({"chatFollowUps":false,"voiceRate":9})"), "voice_rate",
                   "must be between half and twice normal speed");
    expect_refused(apply_patch(conn, R"({"fontSize":12,"webSearchEndpoint":"ftp://x/"})"), "web_search_endpoint",
                   "not a web address for a search");
    // One count covers every patch above: a single row left by a half-applied patch would show
    // here.
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 0);
}

// One unreadable value (an earlier version wrote it) reads as its default
// and is named; every other member reads, and a patch can replace it.
TEST_F(SettingsTest, ApplyCanReplaceAnUnreadableValue) {
    // Only the capital letter makes this value unreadable; "light" in lower case is accepted
    // further down.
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
    // The switch is shared by the whole process, so it is set to false before each step. Otherwise
    // a true left from an earlier step would pass for the work of the call being tested.
    SEND_UNMASKED = false;
    ASSERT_TRUE(apply_patch(conn, R"({"sendPersonalDataUnmasked":true})"));
    EXPECT_TRUE(SEND_UNMASKED.load());
    SEND_UNMASKED = false;
    // Loading does two things: it returns the stored choice and also sets the shared switch to it.
    EXPECT_TRUE(*load_send_unmasked(conn));
    EXPECT_TRUE(SEND_UNMASKED.load());

    // The closing load reads past a row a trigger damages after the commit,
    // naming it; the committed change reaches the switch.
    ASSERT_TRUE(conn.exec(R"(CREATE TEMP TRIGGER damage AFTER UPDATE ON setting WHEN new.key = 'send_personal_data_unmasked'
        BEGIN INSERT OR REPLACE INTO setting VALUES ('theme', '"Dark"', 'x'); END;)"));
    // The trigger fires on UPDATE only, so it depends on the row the first patch created. Changing
    // the switch then plants an unreadable theme, and the patch must still succeed and name it.
    auto r = apply_patch(conn, R"({"sendPersonalDataUnmasked":false})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->unreadable.size(), 1u);
    EXPECT_TRUE(r->unreadable[0].starts_with("theme: ")) << r->unreadable[0];
    EXPECT_EQ(raw("send_personal_data_unmasked"), "false");
    EXPECT_FALSE(SEND_UNMASKED.load());
}

// Every key the page reads, damaged in turn in each way another writer could
// leave it: the page still opens, names that key's member and no other, and
// reads it as its default, or, for a switch that keeps data on this
// computer, as its more private value.
TEST_F(SettingsTest, EachSettingDamagedInTurnStillReadsAndIsNamed) {
    // One row of the table below: key is the stored name that gets damaged, member the name its
    // entry in unreadable must start with.
    struct Case {
        std::string key, member;
        std::string private_json = {};  // the value read when unreadable, where it is not the default
        std::string readable = {};      // one of the damages below that is a value of this key
    };
    const std::vector<Case> cases = {
        {"theme", "theme"}, {"colour_pack", "colourPack"}, {"theme_pack", "themePack"}, {"font_size", "fontSize"},
        {"send_key", "sendKey"}, {"default_model", "defaultModel"}, {"live_model", "liveModel"},
        {"idle_unload_minutes", "idleUnloadMinutes"}, {"local_server", "localServer"},
        {"onboarding_done", "onboardingDone"}, {"terms_accepted", "termsAccepted"},
        {"local_only", "localOnly", "true"}, {"web_search_enabled", "webSearch", "false"},
        {"web_search_endpoint", "webSearchEndpoint"}, {"keep_running_in_menu_bar", "keepRunningInMenuBar"},
        {"check_for_updates", "checkForUpdates", "false"}, {"quick_capture", "quickCapture"}, {"quick_ask", "quickAsk"},
        {"quick_ask_accel", "quickAskAccel"}, {"due_notifications", "dueNotifications"},
        {"memory_capture", "memoryCapture"}, {"privacy", "memoryInChats", "false"}, {"language", "language"},
        {"memory_recency_ranking", "memoryRecencyRanking"}, {"engine_keep_chats_ready", "engineKeepChatsReady"},
        {"engine_reuse_earlier_text", "engineReuseEarlierText"},
        {"engine_keep_tool_calls_valid", "engineKeepToolCallsValid"},
        {"send_personal_data_unmasked", "sendPersonalDataUnmasked", "false"},
        {"include_in_device_backup", "includeInDeviceBackup", "false"}, {"crash_report_offer", "crashReportOffer"},
        {"voice_read_aloud", "voiceReadAloud"}, {"chat_follow_ups", "chatFollowUps"}, {"voice_name", "voiceName"},
        {"voice_by_lang", "voiceByLang"}, {"voice_rate", "voiceRate"}, {"spoken_language", "spokenLanguage"},
        {"speech_engine", "speechEngine"}, {"model_thinking", "modelThinking"},
        {"model_thinking_effort", "modelThinkingEffort"}, {"slow_default_answered", "slowDefaultAnswered"},
        {"assistant_character", "assistantCharacter"}, {"assistant_custom_name", "assistantCustomName"},
        {"bot_style", "botStyle"}, {"walk_on_chat_box", "walkOnChatBox"}, {"memory_save_mode", "memorySaveMode"},
        {"sync_frequency", "syncFrequency"}, {"read_aloud", "readAloud"}, {"cloud_providers", "cloudProviders"},
        {"quick_prompts", "quickPrompts", "", "[[7]]"},
        // Records other rooms keep, named on the page all the same.
        {"window", "window"}, {"interview", "interview"}, {"chat_pack", "chatPack"},
        {"speed_rate_per_gb", "speedRatePerGb"},
    };
    // Taken before anything is damaged, so these are the defaults that later reads are compared
    // with.
    auto clean = SettingsView::load(conn);
    ASSERT_TRUE(clean) << clean.error().message();
    const auto defaults = to_json(*clean);
    EXPECT_TRUE(clean->unreadable.empty());
    std::set<std::string> members;
    for (const auto& c : cases) members.insert(c.member);
    members.insert("webSearchUnmasked");  // read only while search is on: below
    // Guards the table itself: a member added to the view without a case fails here. The reverse
    // is allowed, since some cases name records that are not members.
    for (auto name : SettingsView::member_names)
        EXPECT_TRUE(members.contains(std::string(name))) << name << " has no case";

    // Web search is on, so its unmasked switch is read and not cut short.
    const std::vector<std::pair<std::string, std::string>> with_search = {{"web_search_unmasked", "webSearchUnmasked"}};
    for (const std::string damage : {"not json{", "[[7]]", "\"\u0000\"", "-1"}) {
        for (const auto& c : cases) {
            if (damage == c.readable) continue;
            SCOPED_TRACE(c.key + " = " + damage);
            put_raw(c.key, damage);
            auto view = SettingsView::load(conn);
            ASSERT_TRUE(view) << view.error().message();
            // Exactly one entry shows that the damage neither goes unnoticed nor spreads to
            // another member.
            ASSERT_EQ(view->unreadable.size(), 1u) << fmt::format("{}", fmt::join(view->unreadable, " | "));
            EXPECT_TRUE(view->unreadable[0].starts_with(c.member + ": ")) << view->unreadable[0];
            const auto read = to_json(*view);
            // Records such as window have no member in the JSON, so for them only the entry is
            // checked.
            if (read.contains(c.member)) {
                EXPECT_EQ(json::dump(read[c.member]), c.private_json.empty() ? json::dump(defaults[c.member]) : c.private_json);
            }
            // The row must go before the next case, or its entry would be counted there too and
            // the size would be 2.
            ASSERT_TRUE(SettingsStore(conn).delete_key(c.key));
        }
        // With search off the unmasked switch is not read at all, so its damage would not be
        // named.
        put_raw("web_search_enabled", "true");
        for (const auto& [key, member] : with_search) {
            put_raw(key, damage);
            auto view = SettingsView::load(conn);
            ASSERT_TRUE(view) << view.error().message();
            ASSERT_EQ(view->unreadable.size(), 1u);
            EXPECT_TRUE(view->unreadable[0].starts_with(member + ": ")) << view->unreadable[0];
            EXPECT_FALSE(view->web_search_unmasked) << "an unreadable unmasked switch masks";
            ASSERT_TRUE(SettingsStore(conn).delete_key(key));
        }
        ASSERT_TRUE(SettingsStore(conn).delete_key("web_search_enabled"));
    }

    // Every key damaged at once: each member is named once, by its own name,
    // the privacy switches among them (search, read as off, leaves its
    // unmasked switch unread).
    for (const auto& c : cases) put_raw(c.key, "[[7]]");
    auto all = SettingsView::load(conn);
    ASSERT_TRUE(all) << all.error().message();
    std::vector<std::string> named;
    // Keeps the part before the first colon: an entry starting "theme: " gives "theme".
    for (const auto& entry : all->unreadable) named.push_back(entry.substr(0, entry.find(':')));
    std::vector<std::string> expected;
    // For quick_prompts "[[7]]" is a readable value, so that member must not be named.
    for (const auto& c : cases)
        if (c.readable != "[[7]]") expected.push_back(c.member);
    // Sorting leaves the order of the entries open. Comparing lists and not sets still catches a
    // member named twice.
    std::ranges::sort(named);
    std::ranges::sort(expected);
    EXPECT_EQ(named, expected) << fmt::format("{}", fmt::join(all->unreadable, " | "));
}

// The getters the page does not read, each damaged in turn: each still
// answers, with its default, and keeps the damage aside for the page.
TEST_F(SettingsTest, EachGetterOffThePageDamagedInTurnStillAnswers) {
    SettingsStore s(conn);
    // The getters return different types, so each is wrapped to answer only whether it succeeded.
    // The value it falls back to is not compared.
    const std::vector<std::pair<std::string, std::function<bool()>>> getters = {
        {"due_notified", [&] { return s.due_notified().has_value(); }},
        {"cloud_answered", [&] { return s.cloud_answered().has_value(); }},
        {"cloud_key_rejected", [&] { return s.cloud_key_rejected().has_value(); }},
        {"cloud_profile_ok", [&] { return s.cloud_profile_ok().has_value(); }},
        {"crash_note_answered_starts", [&] { return s.crash_note_answered().has_value(); }},
        {"start_ready_id", [&] { return s.start_ready_id().has_value(); }},
        {"previous_start_ready_id", [&] { return s.previous_start_ready_id().has_value(); }},
        {"window", [&] { return s.window_state().has_value(); }},
        {"interview", [&] { return s.interview_progress().has_value(); }},
        {"speed_rate_per_gb", [&] { return s.speed_rate().has_value(); }},
        {"loaded_model_by_run", [&] { return s.loaded_models().has_value(); }},
        {"web_search_unmasked", [&] { return s.web_search_unmasked().has_value(); }},
    };
    for (const std::string damage : {"not json{", "[[7]]"}) {
        for (const auto& [key, read] : getters) {
            SCOPED_TRACE(key + " = " + damage);
            put_raw(key, damage);
            EXPECT_TRUE(read());
            // All cases share one store object, so what a getter set aside is taken out before the
            // next case. The entries themselves are not checked here.
            s.take_unreadable();
            ASSERT_TRUE(s.delete_key(key));
        }
    }
}

}  // namespace
}  // namespace tolvar::settings
