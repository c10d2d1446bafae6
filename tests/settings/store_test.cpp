/*
 * Checks SettingsStore against the setting table through two views at once: typed getters and
 * setters on one side, and the row text, seeded or read back directly, on the other. An empty
 * table gives defaults, a write gives JSON text with a time, and a damaged row gives a fallback
 * value plus a refusal that take_unreadable hands over and clears. The largest test drives that
 * last path from a table of stored texts, running seed, read, take, compare and delete for each
 * row. The remaining tests cover the reads that return an error instead of a fallback, values that
 * are not proper text, the id that is created on first read, and a database that is unavailable.
 */
#include <gtest/gtest.h>

#include "db/chat_db.h"
#include "settings/fixture.h"
#include "settings/store.h"

namespace tolvar::settings {
namespace {

using testing::SettingsTest;

// The pointer from as<> is dereferenced without a test, so the error must already be known to be
// an InvalidSetting. The table loop below asserts is<> first for that reason.
std::string reason_of(const CoreError& e) { return e.as<errors::InvalidSetting>()->reason; }

// Pins what each getter called here returns when its key has no row. A changed default shows up
// here first, and it also changes what existing users see for settings they never touched.
TEST_F(SettingsTest, EmptyTableReadsDefaultsAndWritesNothing) {
    SettingsStore s(conn);
    // The star unwraps the Result, so the comparison is made on the value itself. For getters that
    // return an optional, the same single star leaves the optional, and its truth value then says
    // whether anything is stored.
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
    // These five have no built-in default: with no row they read as an empty optional, which the
    // caller can tell apart from a stored value.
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
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*s.local_server(), (LocalServerSettings{false, 1337}));
    EXPECT_TRUE(s.cloud_providers()->empty() && s.cloud_key_rejected()->empty());
    // Proves that the defaults above come from code and are not inserted on first read. data_id is
    // the exception and is left out of this test, because its first read stores a row and the
    // count would become 1.
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 0);
}

TEST_F(SettingsTest, WriteStoresCompactJsonWithMillisecondTime) {
    SettingsStore s(conn);
    ASSERT_TRUE(s.set_theme(Theme::dark));
    // raw gives the column as stored, so the JSON quotes are part of the expected text.
    EXPECT_EQ(raw("theme"), "\"dark\"");
    auto at = conn.query_value<std::string>("SELECT updated_at FROM setting WHERE key = 'theme'");
    // Two layers are tested: the query succeeded, and it found a non-null value. Only then is the
    // double star on the next line valid.
    ASSERT_TRUE(at && *at);
    const std::string& t = **at;
    // Ten characters of date, T, eight of time, a point, three digits of milliseconds and Z add up
    // to 24. That puts the T at index 10, the point at 19 and the Z at 23. The size is asserted
    // first because the index checks below rely on it.
    ASSERT_EQ(t.size(), 24u) << t;  // 2025-01-01T12:00:00.123Z
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t[23], 'Z');
    // A marker replaces the real time because two writes can fall in the same millisecond, and
    // comparing two real times could then fail by chance.
    ASSERT_TRUE(conn.execute("UPDATE setting SET updated_at = 'old' WHERE key = 'theme'"));
    ASSERT_TRUE(s.set_theme(Theme::dark));  // the same value still refreshes the time
    EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'theme' AND updated_at != 'old'"), 1);
    // Two writes of one key leave one row, so a write replaces the row and does not add a second.
    EXPECT_EQ(count("SELECT count(*) FROM setting"), 1);
    ASSERT_TRUE(s.delete_key("theme"));
    ASSERT_TRUE(s.delete_key("theme"));  // a missing row is no error
    EXPECT_EQ(*s.theme(), Theme::system);
}

// Every getter reads an unreadable value as its key's default and keeps the
// refusal for the settings page; so is a value its own writer would refuse
// (the one rule of the key holds both ways). A pack id this version does not
// know is the default without a refusal.
TEST_F(SettingsTest, UnreadableValuesReadAsTheDefaultAndAreKept) {
    SettingsStore s(conn);
    // One row of the table: store this text under this key, read it, and expect this value and
    // this refusal. The read functions capture the store by reference, so the store must outlive
    // the table.
    struct Case {
        std::string key, stored;
        // Getters return many different types. Reducing each to a Result of JSON lets them share
        // one table and one comparison.
        std::function<Result<json::Value>()> read;
        std::string value;       // the value read, as JSON
        std::string unreadable;  // "" when nothing is kept aside, "*" for any reason, else the reason
    };
    // Turns a getter's result into one JSON value that is enough to tell a fallback from a real
    // read: the text of an enum, one telling field of a struct, or the number of entries in a
    // container. As it is a generic lambda, the branches not chosen for T are not instantiated, so
    // each may use members that other types lack.
    auto as_json = [](auto r) -> Result<json::Value> {
        // An error passes through unchanged, so the loop can report a getter that failed where it
        // should have fallen back.
        if (!r) return std::unexpected(r.error());
        using T = std::decay_t<decltype(*r)>;
        // The named types come before the general size() test, and whatever matches nothing goes
        // to the plain conversion at the end. A plain string has size(), so it becomes its length:
        // the fallback shortcut "Alt+Space" reads as 9.
        if constexpr (requires { EnumTexts<T>::texts; }) return enum_json(*r);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return json::Value(r->value_or("none"));
        else if constexpr (std::is_same_v<T, std::optional<WindowState>>) return json::Value(r->has_value());
        else if constexpr (std::is_same_v<T, PrivacySettings>) return json::Value(r->memory_in_chats);
        else if constexpr (std::is_same_v<T, LocalServerSettings>) return json::Value(r->enabled);
        else if constexpr (std::is_same_v<T, chat::interview::InterviewProgress>) return json::Value(r->question.has_value());
        else if constexpr (std::is_same_v<T, models::SpeedRate>) return json::Value(r->samples.size());
        else if constexpr (requires { r->size(); }) return json::Value(r->size());
        else if constexpr (std::is_same_v<T, float>) return f32_json(*r);
        else return json::Value(*r);
    };
    // Where a reason is spelled out with a column, the column is the byte length of the stored
    // text: "Dark" with its quotes is 6 bytes, 30 is 2. The value alone often cannot show a
    // refusal, as 15.0 for font_size gives 15, which is also the default, so the last field
    // decides. For privacy switches the fallback differs from the empty-table default: local_only
    // is false with no row but true when damaged, and check_for_updates goes from true to false.
    // One bad entry in a map empties the whole map.
    std::vector<Case> cases = {
        {"theme", "\"Dark\"", [&] { return as_json(s.theme()); }, "\"system\"",
         "the stored value cannot be read: unknown variant `Dark`, expected one of `system`, `light`, `dark` at "
         "line 1 column 6"},
        {"theme", "{\"dark\":null}", [&] { return as_json(s.theme()); }, "\"dark\"", ""},
        {"bot_style", "\"Full\"", [&] { return as_json(s.bot_style()); }, "\"full\"", "*"},
        {"language", "\"klingon\"", [&] { return as_json(s.language()); }, "\"system\"", "*"},
        {"sync_frequency", "\"hourly\"", [&] { return as_json(s.sync_frequency()); }, "\"auto\"", "*"},
        {"memory_capture", "\"sometimes\"", [&] { return as_json(s.memory_capture()); }, "\"ask\"", "*"},
        // A switch that keeps data here reads, unreadable, as its more private value.
        {"local_only", "\"true\"", [&] { return as_json(s.local_only()); }, "true",
         "the stored value cannot be read: invalid type: string \"true\", expected a boolean at line 1 column 6"},
        {"local_only", "0", [&] { return as_json(s.local_only()); }, "true", "*"},
        {"local_only", "  false \n", [&] { return as_json(s.local_only()); }, "false", ""},
        {"local_only", "false x", [&] { return as_json(s.local_only()); }, "true", "*"},
        {"check_for_updates", "\"yes\"", [&] { return as_json(s.check_for_updates()); }, "false", "*"},
        {"check_for_updates", "  true ", [&] { return as_json(s.check_for_updates()); }, "true", ""},
        {"include_in_device_backup", "1", [&] { return as_json(s.include_in_device_backup()); }, "false", "*"},
        {"send_personal_data_unmasked", "[true]", [&] { return as_json(s.send_personal_data_unmasked()); }, "false", "*"},
        {"quick_prompts", "{\"a\":1}", [&] { return as_json(s.quick_prompts()); }, "\"none\"", "*"},
        {"chat_follow_ups", "\"no\"", [&] { return as_json(s.chat_follow_ups()); }, "true", "*"},
        {"theme_pack", "\"nebula\"", [&] { return as_json(s.theme_pack()); }, "\"none\"", ""},
        {"theme_pack", "3", [&] { return as_json(s.theme_pack()); }, "\"none\"", "*"},
        {"colour_pack", "[]", [&] { return as_json(s.colour_pack()); }, "\"none\"", "*"},
        {"theme_pack", "not json", [&] { return as_json(s.theme_pack()); }, "\"none\"", "*"},
        {"font_size", "30", [&] { return as_json(s.font_size()); }, "15",
         "the stored value cannot be read: must be 10 to 24 at line 1 column 2"},
        {"font_size", "24", [&] { return as_json(s.font_size()); }, "24", ""},
        {"font_size", "15.0", [&] { return as_json(s.font_size()); }, "15", "*"},
        {"font_size", "256", [&] { return as_json(s.font_size()); }, "15", "*"},
        {"speech_engine", "\"cloud\"", [&] { return as_json(s.speech_engine()); }, "\"none\"", "*"},
        {"speech_engine", "\"whisper\"", [&] { return as_json(s.speech_engine()); }, "\"whisper\"", ""},
        {"speech_engine", "1", [&] { return as_json(s.speech_engine()); }, "\"none\"", "*"},
        {"spoken_language", "\"xx\"", [&] { return as_json(s.spoken_language()); }, "\"none\"", "*"},
        // Values the writers refuse, stored by another version, a restore or a hand.
        {"local_server", R"({"enabled":true,"port":0})", [&] { return as_json(s.local_server()); }, "false",
         "the stored value cannot be read: port must be 1024 or higher at line 1 column 25"},
        {"local_server", R"({"enabled":true,"port":80})", [&] { return as_json(s.local_server()); }, "false", "*"},
        {"local_server", R"({"enabled":true,"port":1024})", [&] { return as_json(s.local_server()); }, "true", ""},
        {"web_search_endpoint", R"("file:///etc/passwd")", [&] { return as_json(s.web_search_endpoint()); },
         "\"none\"", "the stored value cannot be read: not a web address for a search at line 1 column 20"},
        {"web_search_endpoint", "\"javascript:alert(1)\"", [&] { return as_json(s.web_search_endpoint()); },
         "\"none\"", "*"},
        {"web_search_endpoint", R"("http://169.254.169.254/latest/")", [&] { return as_json(s.web_search_endpoint()); },
         "\"none\"", "*"},
        {"web_search_endpoint", R"("https://search.example.org/api?q=")",
         [&] { return as_json(s.web_search_endpoint()); }, "\"https://search.example.org/api?q=\"", ""},
        {"idle_unload_minutes", "5000", [&] { return as_json(s.idle_unload_minutes()); }, "0", "*"},
        {"idle_unload_minutes", "1440", [&] { return as_json(s.idle_unload_minutes()); }, "1440", ""},
        {"terms_accepted", "\"   \"", [&] { return as_json(s.terms_accepted()); }, "\"none\"", "*"},
        {"terms_accepted", "\"2026-01-01-with-a-much-too-long-id\"", [&] { return as_json(s.terms_accepted()); },
         "\"none\"", "*"},
        {"voice_name", "\" \"", [&] { return as_json(s.voice_name()); }, "\"none\"", "*"},
        {"default_model", "\"  \"", [&] { return as_json(s.default_model()); }, "\"none\"", "*"},
        {"live_model", "\"\"", [&] { return as_json(s.live_model()); }, "\"none\"", "*"},
        {"quick_ask_accel", "\"\"", [&] { return as_json(s.quick_ask_accel()); }, "9", "*"},  // "Alt+Space"
        {"window", R"({"width":0,"height":600,"x":0,"y":0})", [&] { return as_json(s.window_state()); }, "false", "*"},
        {"model_thinking", R"({" ":true})", [&] { return as_json(s.model_thinking()); }, "0", "*"},
        {"slow_default_answered", R"({"":true})", [&] { return as_json(s.slow_default_answered()); }, "0", "*"},
        {"voice_by_lang", R"({"e":"Anna"})", [&] { return as_json(s.voice_by_lang()); }, "0", "*"},
        {"terms_accepted", "17", [&] { return as_json(s.terms_accepted()); }, "\"none\"", "*"},
        {"terms_accepted", R"("ab\u202ecd")", [&] { return as_json(s.terms_accepted()); }, "\"none\"", "*"},
        {"assistant_custom_name", "\"" + std::string(33, 'n') + "\"", [&] { return as_json(s.assistant_custom_name()); },
         "\"none\"", "*"},
        {"assistant_custom_name", "\"" + std::string(32, 'n') + "\"", [&] { return as_json(s.assistant_custom_name()); },
         "\"" + std::string(32, 'n') + "\"", ""},
        {"voice_rate", "3", [&] { return as_json(s.voice_rate()); }, "1.0", "*"},  // past the setter's range
        {"voice_rate", "2", [&] { return as_json(s.voice_rate()); }, "2.0", ""},
        {"window", R"({"width":1,"height":1,"x":0,"y":0})", [&] { return as_json(s.window_state()); }, "false", "*"},
        {"quick_prompts", "[", [&] { return as_json(s.quick_prompts()); }, "\"none\"", "*"},
        {"quick_prompts", "[{\"name\":\"" + std::string(41, 'n') + "\",\"text\":\"t\"}]",
         [&] { return as_json(s.quick_prompts()); }, "\"none\"", "*"},
        {"quick_prompts", "[{\"name\":\"" + std::string(40, 'n') + "\",\"text\":\"t\"}]",
         [&] { return as_json(s.quick_prompts()); }, "\"[{\\\"name\\\":\\\"" + std::string(40, 'n') + "\\\",\\\"text\\\":\\\"t\\\"}]\"", ""},
        // Memory in chats is a privacy switch: damaged, it reads as off.
        {"privacy", "{\"memory_in_chats\":false}", [&] { return as_json(s.privacy()); }, "false",
         "the stored value cannot be read: missing field `auto_titles` at line 1 column 25"},
        {"privacy", "{", [&] { return as_json(s.privacy()); }, "false", "*"},
        {"model_thinking_effort", "{\"a\":\"low\",\"b\":\"max\"}",
         [&] { return as_json(s.model_thinking_effort()); }, "0", "*"},
        {"voice_by_lang", "{\"en\":3}", [&] { return as_json(s.voice_by_lang()); }, "0", "*"},
    };
    // Each key at its writer's bound and one past it, read by the writer's own rule.
    const std::string id300(300, 'm'), question240(240, 'q');
    // A list of readable presets whose JSON is exactly `bytes` long.
    auto presets_of_bytes = [](std::size_t bytes) {
        // The index is padded to five digits, so an entry's length depends on chars alone: 43
        // bytes plus chars, for any index below 100000. The size arithmetic below needs this,
        // since it measures entry 0 in place of entry i.
        auto preset = [](std::size_t i, std::size_t chars) {
            return fmt::format(R"({{"id":"p{:05}","instruction":"{}","name":"N"}})", i, std::string(chars, 'i'));
        };
        std::string list = R"({"presets":[)";
        // Entries of 543 bytes plus a comma are added until fewer than two more would leave room
        // to spare. The last entry is then stretched to fill the gap, so any total can be hit
        // exactly.
        std::size_t i = 0;
        while (list.size() + 2 * preset(0, 500).size() < bytes) list += preset(i++, 500) + ",";
        // The final 2 is for the closing bracket and brace. For 200000 bytes the loop adds 366
        // entries and the list holds 12 + 366 * 544 = 199116 bytes, so rest is 200000 - 199116 -
        // 43 - 2 = 839. With the last entry that makes the 367 presets expected below. The loop
        // stops with at least 543 bytes left, so for such totals the unsigned subtraction cannot
        // wrap.
        const std::size_t rest = bytes - list.size() - preset(0, 0).size() - 2;
        list += preset(i, rest) + "]}";
        return list;
    };
    // Pairs stand on either side of a limit: 300 characters of model id read and 301 do not, 9
    // samples read and 10 do not, 200000 bytes of presets read and 200001 do not. The window rows
    // carry maximized so that the size rule alone decides, because the table above shows that a
    // window without that field is refused even at 1 by 1. Columns count bytes here too: the
    // hidden character takes three, which puts the quick_prompts refusal at column 31. A field the
    // reader does not know, such as x in a preset, is no reason to refuse.
    std::vector<Case> bounds = {
        {"model_thinking_effort", R"({"":"low"})", [&] { return as_json(s.model_thinking_effort()); }, "0",
         "the stored value cannot be read: a model id has 1 to 300 characters at line 1 column 10"},
        {"model_thinking_effort", "{\"" + id300 + "m\":\"low\"}", [&] { return as_json(s.model_thinking_effort()); },
         "0", "*"},
        {"model_thinking_effort", "{\"" + id300 + "\":\"low\"}", [&] { return as_json(s.model_thinking_effort()); },
         "1", ""},
        {"interview", "{\"question\":\"" + question240 + "q\"}", [&] { return as_json(s.interview_progress()); },
         "false", "*"},
        {"speed_rate_per_gb", R"({"samples":[0]})", [&] { return as_json(s.speed_rate()); }, "0",
         "the stored value cannot be read: a sample must be a rate above zero at line 1 column 15"},
        {"speed_rate_per_gb", R"({"samples":[-1.5]})", [&] { return as_json(s.speed_rate()); }, "0", "*"},
        {"speed_rate_per_gb", R"({"samples":[1,2,3,4,5,6,7,8,9,10]})", [&] { return as_json(s.speed_rate()); }, "0",
         "*"},
        {"speed_rate_per_gb", R"({"samples":[1,2,3,4,5,6,7,8,9]})", [&] { return as_json(s.speed_rate()); }, "9", ""},
        {"window", R"({"width":0,"height":600,"x":0,"y":0,"maximized":false})",
         [&] { return as_json(s.window_state()); }, "false",
         "the stored value cannot be read: the size cannot be zero at line 1 column 54"},
        {"window", R"({"width":800,"height":0,"x":0,"y":0,"maximized":false})",
         [&] { return as_json(s.window_state()); }, "false", "*"},
        {"window", R"({"width":1,"height":1,"x":0,"y":0,"maximized":false})", [&] { return as_json(s.window_state()); },
         "true", ""},
        // The writer keeps the address trimmed: a row with spaces reads as the trimmed address.
        {"web_search_endpoint", R"("  https://search.example.org/api?q= ")",
         [&] { return as_json(s.web_search_endpoint()); }, "\"https://search.example.org/api?q=\"", ""},
        {"quick_prompts", "[{\"name\":\"ab\u202Ecd\",\"text\":\"t\"}]", [&] { return as_json(s.quick_prompts()); },
         "\"none\"", "the stored value cannot be read: prompt 1's name holds a character that is not shown at line 1 column 31"},
        {"assistant_custom_name", "\"Pip\u202Eo\"", [&] { return as_json(s.assistant_custom_name()); }, "\"none\"",
         "the stored value cannot be read: a name cannot hold a character that is not shown at line 1 column 9"},
        {"assistant_custom_name", "\"Pip\"", [&] { return as_json(s.assistant_custom_name()); }, "\"Pip\"", ""},
        // A preset the writer refuses is named, not dropped: the list reads as none.
        {"chat_pack", R"({"presets":[{"id":"a","name":"N","instruction":"I"},{"id":"b","name":" ","instruction":"I"}]})",
         [&] { return as_json(s.chat_pack()); }, "0",
         "the stored value cannot be read: A preset needs a name and an instruction. at line 1 column 93"},
        {"chat_pack", R"({"presets":[{"id":"a","name":"N","instruction":"I","x":1}]})", [&] { return as_json(s.chat_pack()); },
         "1", ""},
        {"chat_pack", R"({"presets":[{"id":"a","name":"N\u202E","instruction":"I"}]})",
         [&] { return as_json(s.chat_pack()); }, "0", "*"},
        {"chat_pack", presets_of_bytes(200'000), [&] { return as_json(s.chat_pack()); }, "367", ""},
        {"chat_pack", presets_of_bytes(200'001), [&] { return as_json(s.chat_pack()); }, "0",
         "the stored value cannot be read: it is 200001 bytes, over the 200000-byte bound"},
    };
    // Both tables go through the one loop, so the limit rows get the same checks on the kept
    // refusal and on the untouched row.
    cases.insert(cases.end(), bounds.begin(), bounds.end());
    for (const auto& c : cases) {
        // The text is stored as it stands, without a setter, because a setter would refuse many of
        // these values.
        put_raw(c.key, c.stored);
        // The read has to succeed even for a damaged row. The damage is reported through
        // take_unreadable, not through the Result.
        auto got = c.read();
        ASSERT_TRUE(got) << c.key << " " << c.stored << ": " << got.error().message();
        EXPECT_EQ(json::dump(*got), c.value) << c.key << " " << c.stored;
        auto kept = s.take_unreadable();
        if (c.unreadable.empty()) {
            // The message calls front() on the list, which is fine because gtest evaluates it only
            // when the check fails, and then the list has an entry.
            EXPECT_TRUE(kept.empty()) << c.key << " " << c.stored << ": " << kept.front().message();
        } else {
            // Exactly one refusal per read: none would hide the damage, and two would list the
            // same setting twice. It is an ASSERT because kept[0] is used next.
            ASSERT_EQ(kept.size(), 1u) << c.key << " " << c.stored;
            ASSERT_TRUE(kept[0].is<errors::InvalidSetting>()) << kept[0].message();
            EXPECT_EQ(kept[0].as<errors::InvalidSetting>()->key, c.key);
            // The star form checks just the common prefix, so the parser's wording can change
            // without touching those rows.
            if (c.unreadable == "*") EXPECT_TRUE(reason_of(kept[0]).starts_with(unreadable_prefix)) << reason_of(kept[0]);
            else EXPECT_EQ(reason_of(kept[0]), c.unreadable) << c.stored;
        }
        // A second take on the same store must find nothing, otherwise a refusal from this row
        // would be counted against the next one.
        EXPECT_TRUE(s.take_unreadable().empty()) << "taking them clears them";
        // The damaged text stays in place, so a read does not destroy what a later repair could
        // still use.
        EXPECT_EQ(raw(c.key), c.stored) << "a read never rewrites the row";
        // Many table rows share a key, so the row is removed before the next one is stored.
        ASSERT_TRUE(s.delete_key(c.key));
    }
}

// The row operations stay strict, for the areas that keep their own records.
TEST_F(SettingsTest, RowReadsStillRefuseAnUnreadableValue) {
    // The key belongs to none of the getters used in these tests, so the read goes through
    // get_json with a reader chosen by the caller.
    put_raw("app_lock_like", "{");
    SettingsStore s(conn);
    auto got = s.get_json("app_lock_like", json::read_bool);
    ASSERT_FALSE(got);
    EXPECT_TRUE(reason_of(got.error()).starts_with(unreadable_prefix)) << reason_of(got.error());
    // The refusal has already reached the caller as an error, so it is not kept aside a second
    // time.
    EXPECT_TRUE(s.take_unreadable().empty());
    put_raw("data_id", "7");
    EXPECT_FALSE(s.data_id()) << "a damaged id is not replaced by a new one";
    // The row still holds 7, which shows that the failed read did not write a fresh id over it.
    EXPECT_EQ(raw("data_id"), "7");
}

// A row written as bytes, or as text that is not UTF-8, is one unreadable
// setting: the getter reads the default (a privacy switch its private
// value) and names it, and the other settings still read.
TEST_F(SettingsTest, StoredValueThatIsNotTextReadsAsTheDefaultAndIsNamed) {
    // The x'..' literals store bytes, not text. The CAST in the font_size row makes its value text
    // while keeping its bytes, and ff cannot occur in UTF-8. That row therefore tests a different
    // refusal: "not UTF-8", where theme and chat_pack expect "not text".
    ASSERT_TRUE(conn.execute("INSERT INTO setting VALUES ('theme', x'226461726b22', 'x')"));
    ASSERT_TRUE(conn.execute("INSERT INTO setting VALUES ('local_only', x'66616c7365', 'x')"));
    ASSERT_TRUE(conn.execute("INSERT INTO setting VALUES ('font_size', CAST(x'22ff22' AS TEXT), 'x')"));
    ASSERT_TRUE(conn.execute("INSERT INTO setting VALUES ('chat_pack', x'7b7d', 'x')"));
    SettingsStore s(conn);
    // The four getters run in the order theme, local_only, font_size, chat_pack, and the index
    // checks at the end depend on it, because refusals are kept in the order of the reads.
    auto theme = s.theme();
    ASSERT_TRUE(theme) << theme.error().message();
    EXPECT_EQ(*theme, Theme::system);
    auto local_only = s.local_only();
    ASSERT_TRUE(local_only) << local_only.error().message();
    EXPECT_TRUE(*local_only) << "a damaged privacy switch reads as its private value";
    auto font = s.font_size();
    ASSERT_TRUE(font) << font.error().message();
    auto pack = s.chat_pack();
    ASSERT_TRUE(pack) << pack.error().message();
    // Taken once, after all four reads, which shows that refusals of different settings gather in
    // the store and a later one does not replace an earlier one.
    const auto named = s.take_unreadable();
    std::vector<std::string> keys;
    for (const auto& e : named) {
        EXPECT_TRUE(e.is<errors::InvalidSetting>()) << e.message();
        keys.push_back(e.message());
    }
    // Guards the indexing below, and shows that one damaged row did not stop the reads after it.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_NE(keys[0].find("theme"), std::string::npos) << keys[0];
    EXPECT_NE(keys[0].find("not text"), std::string::npos) << keys[0];
    EXPECT_NE(keys[1].find("local_only"), std::string::npos) << keys[1];
    EXPECT_NE(keys[2].find("not UTF-8"), std::string::npos) << keys[2];
    EXPECT_NE(keys[3].find("chat_pack"), std::string::npos) << keys[3];
    EXPECT_NE(keys[3].find("not text"), std::string::npos) << keys[3];
}

// The first read of data_id creates the id and stores it, so this getter writes when its row is
// missing.
TEST_F(SettingsTest, DataIdIsMadeOnceAndKept) {
    SettingsStore s(conn);
    auto first = s.data_id();
    ASSERT_TRUE(first);
    // The id has the form of a version 4 UUID: 32 hex digits in groups of 8, 4, 4, 4 and 12, with
    // 4 hyphens. Index 14 is the first digit of the third group and holds the version; index 19 is
    // the first of the fourth group and holds the variant, one of 8, 9, a or b.
    ASSERT_EQ(first->size(), 36u);
    EXPECT_EQ((*first)[14], '4');
    EXPECT_NE(std::string("89ab").find((*first)[19]), std::string::npos);
    // Capital hex digits fail here: the id is compared and stored as text, so its spelling has to
    // stay the same.
    for (char c : *first) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *first;
    EXPECT_EQ(*s.data_id(), *first);
    EXPECT_EQ(raw("data_id"), "\"" + *first + "\"");
    // The same store object returns a new id once the row is gone, so the row is the id's one home
    // and no copy in the object outlives it.
    ASSERT_TRUE(s.delete_key("data_id"));
    EXPECT_NE(*s.data_id(), *first);
}

// Uses a ChatDb with no database opened on it, in place of the fixture's connection. The caller
// must get StoreUnavailable and not the default theme, so that a closed store is not mistaken for
// an empty one.
TEST_F(SettingsTest, ReleasedStoreIsUnavailable) {
    db::ChatDb db;
    // The store is built inside the callback and lives for that one call, so it does not outlast
    // the connection lent to it. The getter's Result and with_conn's own failure come back as a
    // single Result, so one check covers both.
    auto r = db.with_conn([](db::Connection& c) { return SettingsStore(c).theme(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<errors::StoreUnavailable>());
}

}  // namespace
}  // namespace tolvar::settings
