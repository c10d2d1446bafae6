// Setters of the typed keys: their limits, refusals and stored forms.
#include <cmath>
#include <gtest/gtest.h>

#include "settings/fixture.h"
#include "settings/store.h"
#include "settings/text_rules.h"

namespace tolvar::settings {
namespace {

using testing::SettingsTest;

void expect_refused(const Result<>& r, std::string_view key, std::string_view reason) {
    ASSERT_FALSE(r) << "expected " << key << ": " << reason;
    EXPECT_EQ(r.error(), CoreError::invalid_setting(key, reason)) << r.error().message();
}

TEST_F(SettingsTest, FontSizeLimits) {
    SettingsStore s(conn);
    EXPECT_TRUE(s.set_font_size(10) && s.set_font_size(24));
    expect_refused(s.set_font_size(9), "font_size", "must be 10 to 24");
    expect_refused(s.set_font_size(25), "font_size", "must be 10 to 24");
    EXPECT_EQ(CoreError::invalid_setting("font_size", "must be 10 to 24").message(),
              "setting font_size was not changed: must be 10 to 24");
    EXPECT_EQ(raw("font_size"), "24");
}

TEST_F(SettingsTest, QuickAskAccelerators) {
    const std::pair<std::string, std::string> cases[] = {
        {"Alt+Space", ""},
        {" alt + space ", ""},
        {"Option+Space", ""},
        {"Space", "needs Option, Command, Control or Shift"},
        {"Alt+Shift", "needs a modifier and one key"},
        {"Alt+K+L", "needs a modifier and one key"},
        {"Alt++", "needs a modifier and one key"},
        {"", "needs a modifier and one key"},
        {"Shift+Cmd+m", "is already used for Quick capture"},
        {"Super+Shift+M", "is already used for Quick capture"},
        {"CmdOrCtrl+Shift+M", "is already used for Quick capture"},
        {"Ctrl+Shift+M", ""},
        {"Alt+Option+P", ""},
        {"Alt+Banana", ""},
    };
    SettingsStore s(conn);
    for (const auto& [input, reason] : cases) {
        EXPECT_EQ(validate_quick_ask_accel(input).value_or(""), reason) << input;
        auto r = s.set_quick_ask_accel(input);
        if (reason.empty()) {
            ASSERT_TRUE(r) << input;
            EXPECT_EQ(*s.quick_ask_accel(), std::string(text::trim(input)));
        } else {
            expect_refused(r, "quick_ask_accel", reason);
        }
    }
    EXPECT_EQ(raw("quick_ask_accel"), "\"Alt+Banana\"");
}

TEST_F(SettingsTest, CustomNameTermsAndWindow) {
    SettingsStore s(conn);
    ASSERT_TRUE(s.set_assistant_custom_name("  Nova  "));
    EXPECT_EQ(raw("assistant_custom_name"), "\"Nova\"");
    // Counted in characters: 32 two-byte letters are kept whole.
    std::string wide;
    for (int i = 0; i < 32; ++i) wide += "\u00e9";
    for (const auto& kept : {std::string(32, 'a'), wide}) {
        ASSERT_TRUE(s.set_assistant_custom_name(kept));
        EXPECT_EQ(**s.assistant_custom_name(), kept);
    }
    // Refused in words, never cut or cleaned into another name.
    const std::pair<std::string, std::string> refused[] = {
        {std::string(33, 'a'), "a name can be at most 32 characters"},
        {wide + "e", "a name can be at most 32 characters"},
        {"No\tva", "a name cannot hold a character that is not shown"},
        {"Nova\x7f", "a name cannot hold a character that is not shown"},
        {"No\xffva", "a name cannot hold a character that is not shown"},
    };
    for (const auto& [bad, why] : refused) {
        SCOPED_TRACE(bad);
        expect_refused(s.set_assistant_custom_name(bad), "assistant_custom_name", why);
        EXPECT_EQ(**s.assistant_custom_name(), wide);
    }
    ASSERT_TRUE(s.set_assistant_custom_name(" \n \u00a0"));
    EXPECT_FALSE(raw("assistant_custom_name"));
    // What could hide or reorder the name is refused, not kept.
    for (std::string bad : {"Pip\u202Eo", "Pi\u200Bp", "\u2066Pip\u2069", "Pip\U000E0041"})
        expect_refused(s.set_assistant_custom_name(bad), "assistant_custom_name",
                       "a name cannot hold a character that is not shown");
    EXPECT_FALSE(raw("assistant_custom_name"));
    ASSERT_TRUE(s.set_assistant_custom_name("Pip \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"));

    ASSERT_TRUE(s.set_terms_accepted(std::string(32, 'v')));
    for (std::string bad : {std::string(33, 'v'), std::string("   "), std::string(), std::string("ab\u202ecd")})
        expect_refused(s.set_terms_accepted(bad), "terms_accepted", "must be a short version id");
    ASSERT_TRUE(s.set_terms_accepted(std::nullopt));
    EXPECT_FALSE(*s.terms_accepted());

    expect_refused(s.set_window_state({1024, 0, 0, 0, false}), "window", "the size cannot be zero");
    ASSERT_TRUE(s.set_window_state({1024, 768, -1200, -30, true}));
    EXPECT_EQ(raw("window"), R"({"width":1024,"height":768,"x":-1200,"y":-30,"maximized":true})");
    EXPECT_EQ(**s.window_state(), (WindowState{1024, 768, -1200, -30, true}));
    put_raw("window", R"({"width":1,"height":1,"x":0,"y":0})");
    auto w = s.window_state();
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    auto kept = s.take_unreadable();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].as<errors::InvalidSetting>()->reason.find("missing field `maximized`"), std::string::npos);
}

TEST_F(SettingsTest, QuickPromptsAndReplyPresets) {
    SettingsStore s(conn);
    expect_refused(s.set_quick_prompts("{}"), "quick_prompts", "must be a list");
    expect_refused(s.set_quick_prompts("\"x\""), "quick_prompts", "must be a list");
    expect_refused(s.set_quick_prompts(std::string(1'000'001, ' ')), "quick_prompts", "the list is too large");
    // Each prompt is held to its own bounds, the list to its bytes: many long
    // prompts fit where one over-long one does not.
    auto prompts = [](std::size_t n, std::size_t name_chars, std::size_t text_chars) {
        json::Value list = json::Value::array();
        for (std::size_t i = 0; i < n; ++i)
            list.push_back({{"id", std::to_string(i)}, {"name", std::string(name_chars, 'n')}, {"text", std::string(text_chars, 'x')}});
        return json::dump(list);
    };
    EXPECT_TRUE(s.set_quick_prompts(prompts(200, 40, 4000)));
    expect_refused(s.set_quick_prompts(prompts(2, 40, 4001)), "quick_prompts", "prompt 1's text is 4001 characters, over the 4000-character limit");
    expect_refused(s.set_quick_prompts(prompts(1, 41, 1)), "quick_prompts", "prompt 1's name is 41 characters, over the 40-character limit");
    expect_refused(s.set_quick_prompts(R"([{"name":"a","text":"t"},{"name":"evil\u202Etxt.exe","text":"t"}])"), "quick_prompts",
                   "prompt 2's name holds a character that is not shown");
    ASSERT_TRUE(s.set_quick_prompts("[ {\"text\": \"b\",\n \"id\": 1} ]"));
    EXPECT_EQ(raw("quick_prompts"), R"([{"id":1,"text":"b"}])");
    EXPECT_EQ(**s.quick_prompts(), R"([{"id":1,"text":"b"}])");

    const char* reason = "A preset needs a name and an instruction.";
    ReplyPreset good{"p1", "Short", std::string(2000, 'x') + "\n"};
    for (const auto& bad : {ReplyPreset{"p", std::string(65, 'n'), "i"}, ReplyPreset{"p", "a\nb", "i"},
                            ReplyPreset{" ", "n", "i"}, ReplyPreset{"p", "a\u202Eb", "i"}}) {
        auto r = s.set_chat_pack({good, bad});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CoreError::invalid_setting("chat_pack", reason));
    }
    ASSERT_TRUE(s.set_chat_pack({}));
    EXPECT_EQ(raw("chat_pack"), R"({"presets":[]})");
    ASSERT_TRUE(s.set_chat_pack({{"a", "Name", "Do"}}));
    EXPECT_EQ(raw("chat_pack"), R"({"presets":[{"id":"a","instruction":"Do","name":"Name"}]})");
    for (std::string stored : {"not json", "{}", R"({"presets":3})", R"({"presets":[{"id":"a","name":"N"}]})"}) {
        put_raw("chat_pack", stored);
        EXPECT_TRUE(s.chat_pack()->empty()) << stored;
        EXPECT_EQ(s.take_unreadable().size(), 1u) << stored;
    }
}

TEST_F(SettingsTest, InterviewLimitsAndCompletedOnceSticks) {
    using namespace chat::interview;
    SettingsStore s(conn);
    InterviewProgress p;
    p.question = std::string(240, 'q');
    ASSERT_TRUE(s.set_interview_progress(p));
    p.question = std::string(241, 'q');
    expect_refused(s.set_interview_progress(p), "interview", "question is 241 characters (max 240)");
    std::string japanese;
    for (int i = 0; i < 200; ++i) japanese += "\u65e5";
    p.question = japanese;
    ASSERT_TRUE(s.set_interview_progress(p));
    p.saved.assign(500, {InterviewTopic::goals, "m"});
    ASSERT_TRUE(s.set_interview_progress(p));
    p.saved.assign(501, {InterviewTopic::goals, "m"});
    expect_refused(s.set_interview_progress(p), "interview", "saved entries: 501 (max 500)");
    EXPECT_EQ(s.interview_progress()->saved.size(), 500u) << "a refused record stores nothing";
    p.saved.clear();
    p.question.reset();

    p.done = {InterviewTopic::about_you, InterviewTopic::people, InterviewTopic::goals, InterviewTopic::routines,
              InterviewTopic::preferences};
    p.blocked = {InterviewTopic::work_study, InterviewTopic::personality};
    ASSERT_TRUE(s.set_interview_progress(p));
    EXPECT_TRUE(s.interview_progress()->completed_once);
    ASSERT_TRUE(s.set_interview_progress(InterviewProgress{}));
    EXPECT_TRUE(s.interview_progress()->completed_once);
    EXPECT_EQ(raw("interview"),
              R"({"done":[],"blocked":[],"counts":{},"current":null,"question":null,"saved":[],"completedOnce":true})");

    ASSERT_TRUE(s.delete_key("interview"));
    InterviewProgress blocked_all;
    blocked_all.blocked.assign(7, InterviewTopic::goals);
    ASSERT_TRUE(s.set_interview_progress(blocked_all));
    EXPECT_FALSE(s.interview_progress()->completed_once);
}

TEST_F(SettingsTest, InterviewCompletedOnceCountsDistinctTopics) {
    using namespace chat::interview;
    using enum InterviewTopic;
    SettingsStore s(conn);
    struct Case {
        std::string name;
        std::vector<InterviewTopic> done, blocked;
        bool page_says = false;
        bool stored_before = false;
        bool stored;
    };
    const std::vector<InterviewTopic> all = {about_you, work_study, people, routines, preferences, personality, goals};
    const std::vector<Case> cases = {
        {"fresh and empty", {}, {}, false, false, false},
        {"six done, one blocked", {about_you, work_study, people, routines, preferences, personality}, {goals}, false, false, true},
        {"all done", all, {}, false, false, true},
        {"all blocked", {}, all, false, false, false},
        {"six done, nothing blocked", {about_you, work_study, people, routines, preferences, personality}, {}, false, false, false},
        {"seven entries, four topics", {about_you, about_you, people, people, goals, goals, routines}, {}, false, false, false},
        {"seven blocked entries of one topic, the rest done",
         {about_you, work_study, people, routines, preferences, personality}, {goals, goals, goals, goals, goals, goals, goals},
         false, false, true},
        {"a topic both done and blocked", {about_you, work_study, people, routines, preferences}, {preferences, goals}, false,
         false, false},
        {"the page says so", {}, {}, true, false, true},
        {"it was stored before", {people}, {}, false, true, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s.delete_key("interview"));
        if (c.stored_before) {
            InterviewProgress earlier;
            earlier.completed_once = true;
            ASSERT_TRUE(s.set_interview_progress(earlier));
        }
        InterviewProgress p;
        p.done = c.done;
        p.blocked = c.blocked;
        p.completed_once = c.page_says;
        ASSERT_TRUE(s.set_interview_progress(p)) << c.name;
        auto stored = s.interview_progress();
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->completed_once, c.stored) << c.name;
        EXPECT_EQ(stored->done, c.done) << c.name << ": the lists are kept as sent";
    }
}

TEST_F(SettingsTest, ModelSettingsChecksInOrder) {
    SettingsStore s(conn);
    ModelSettings m{4096, -1, true, CacheKind::q8_0, CacheKind::f16, std::nullopt, {SpecMode::Kind::n_gram, {}}, false};
    ASSERT_TRUE(s.set_model_settings("local/a", m));
    EXPECT_EQ(raw("model:local/a"),
              R"({"ctx_size":4096,"n_gpu_layers":-1,"flash_attn":true,"cache_type_k":"q8_0","cache_type_v":"f16","threads":null,"spec_mode":"n_gram","storage_streaming":false})");
    EXPECT_EQ(**s.model_settings("local/a"), m);
    auto with = [&](auto change) {
        auto copy = m;
        change(copy);
        return s.set_model_settings("local/a", copy);
    };
    EXPECT_TRUE(with([](auto& x) { x.ctx_size = 256; }) && with([](auto& x) { x.ctx_size = 1048576; }));
    expect_refused(with([](auto& x) { x.ctx_size = 255; x.threads = 0; }), "model:local/a", "ctx_size must be 256 to 1048576");
    expect_refused(with([](auto& x) { x.n_gpu_layers = -2; }), "model:local/a", "n_gpu_layers must be -1 (all) or more");
    expect_refused(with([](auto& x) { x.threads = 0; }), "model:local/a", "threads must be at least 1");
    expect_refused(with([](auto& x) { x.spec_mode = {SpecMode::Kind::draft_model, " "}; }), "model:local/a",
                   "a draft model needs a file path");
    expect_refused(s.set_model_settings("  ", m), "model", "a model reference cannot be blank");
    expect_refused(s.clear_bench_result(" "), "bench", "a model reference cannot be blank");
    expect_refused(s.set_default_model(" "), "default_model", "a model reference cannot be blank");
    ASSERT_TRUE(s.set_model_settings(" x ", m));
    EXPECT_TRUE(raw("model: x "));

    put_raw("model:b", R"({"ctx_size":300,"n_gpu_layers":0,"flash_attn":false,"cache_type_k":"f16","cache_type_v":"f16","spec_mode":{"draft_model":"/d.gguf"},"extra":1})");
    auto b = **s.model_settings("b");
    EXPECT_EQ(b.ctx_size, 300u);
    EXPECT_FALSE(b.threads || b.storage_streaming);
    EXPECT_EQ(b.spec_mode, (SpecMode{SpecMode::Kind::draft_model, "/d.gguf"}));
    put_raw("model:b", R"({"ctx_size":100,"n_gpu_layers":0,"flash_attn":false,"cache_type_k":"f16","cache_type_v":"f16","spec_mode":"draft_model"})");
    EXPECT_FALSE(*s.model_settings("b")) << "an unreadable record reads as none: the defaults";
    EXPECT_EQ(s.take_unreadable().size(), 1u);
    // A record its writer refuses reads the same way, whoever stored it.
    for (const char* refused : {R"("ctx_size":100,"n_gpu_layers":0)", R"("ctx_size":4096,"n_gpu_layers":-2)",
                                R"("ctx_size":4096,"n_gpu_layers":0,"threads":0)"}) {
        put_raw("model:b", fmt::format(R"({{{},"flash_attn":false,"cache_type_k":"f16","cache_type_v":"f16","spec_mode":"off"}})", refused));
        EXPECT_FALSE(*s.model_settings("b")) << refused;
        const auto kept = s.take_unreadable();
        ASSERT_EQ(kept.size(), 1u) << refused;
        EXPECT_EQ(kept[0].as<errors::InvalidSetting>()->key, "model:b");
    }
}

TEST_F(SettingsTest, BenchResultsRoundTripAndRefuseNonFiniteRates) {
    SettingsStore s(conn);
    models::BenchResult r{12.5f, 1.1f, 300, 64, 128, 1700000000};
    ASSERT_TRUE(s.set_bench_result("local/a", r));
    EXPECT_EQ(raw("bench:local/a"),
              R"({"promptTps":12.5,"genTps":1.1,"ttftMs":300,"promptTokens":64,"genTokens":128,"measuredAt":1700000000})");
    EXPECT_EQ(**s.bench_result("local/a"), r);
    r.gen_tps = NAN;
    EXPECT_FALSE(s.set_bench_result("local/a", r));
    r.gen_tps = 1;
    r.prompt_tps = INFINITY;
    EXPECT_FALSE(s.set_bench_result("local/a", r));
    EXPECT_TRUE(s.bench_result("local/a"));  // the stored result still reads back
}

TEST_F(SettingsTest, SpeedSamplesKeepTheLastNineAndGiveTheMedian) {
    SettingsStore s(conn);
    EXPECT_EQ(*s.record_speed_sample(4), 4.0);
    EXPECT_EQ(*s.record_speed_sample(2), 3.0);
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        EXPECT_EQ(*s.record_speed_sample(bad), 3.0);
        EXPECT_EQ(raw("speed_rate_per_gb"), R"({"samples":[4.0,2.0]})");
    }
    for (int i = 3; i <= 10; ++i) ASSERT_TRUE(s.record_speed_sample(i));
    EXPECT_EQ(s.speed_rate()->samples, (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // An unreadable record starts over from the new sample.
    put_raw("speed_rate_per_gb", R"({"other":[]})");
    EXPECT_EQ(*s.record_speed_sample(1), 1.0);
    EXPECT_EQ(raw("speed_rate_per_gb"), R"({"samples":[1.0]})");
}

TEST_F(SettingsTest, LoadedModelsPerRun) {
    SettingsStore s(conn);
    ASSERT_TRUE(s.set_loaded_model("r1", "a") && s.set_loaded_model("r2", "b"));
    ASSERT_TRUE(conn.execute("UPDATE setting SET updated_at = 'before' WHERE key = 'loaded_model_by_run'"));
    ASSERT_TRUE(s.set_loaded_model("r2", "b"));  // already stored: nothing written
    EXPECT_EQ(count("SELECT count(*) FROM setting WHERE updated_at = 'before'"), 1);
    ASSERT_TRUE(s.set_loaded_model("r1", "c"));
    EXPECT_EQ(raw("loaded_model_by_run"), R"([["r2","b"],["r1","c"]])");
    for (int i = 3; i <= 9; ++i) ASSERT_TRUE(s.set_loaded_model("r" + std::to_string(i), "m"));
    EXPECT_EQ(s.loaded_models()->size(), 8u);
    EXPECT_FALSE(*s.loaded_model_of("r2"));
    EXPECT_EQ(**s.loaded_model_of("r1"), "c");
}

TEST_F(SettingsTest, ThinkingMapsAndIdleUnload) {
    SettingsStore s(conn);
    std::string long_id;
    for (int i = 0; i < 300; ++i) long_id += "\u00e9";
    ASSERT_TRUE(s.set_model_thinking({{long_id, true}, {"b", false}}));
    expect_refused(s.set_model_thinking({{long_id + "e", true}}), "model_thinking", "a model id has 1 to 300 characters");
    expect_refused(s.set_model_thinking_effort({{" ", ReasoningEffort::low}}), "model_thinking_effort",
                   "a model id has 1 to 300 characters");
    ASSERT_TRUE(s.set_model_thinking_effort({{"z", ReasoningEffort::high}, {"a", ReasoningEffort::off}}));
    EXPECT_EQ(raw("model_thinking_effort"), R"({"a":"off","z":"high"})");
    ASSERT_TRUE(s.clear_slow_default_answered("nothing"));
    EXPECT_EQ(raw("slow_default_answered"), "{}");
    ASSERT_TRUE(s.set_idle_unload_minutes(1440) && s.set_idle_unload_minutes(0));
    expect_refused(s.set_idle_unload_minutes(1441), "idle_unload_minutes", "must be at most 1440");
}

TEST_F(SettingsTest, VoiceSettings) {
    SettingsStore s(conn);
    EXPECT_TRUE(s.set_voice_rate(0.5f) && s.set_voice_rate(2.0f));
    for (float bad : {0.49f, 2.01f, float(NAN)})
        expect_refused(s.set_voice_rate(bad), "voice_rate", "must be between half and twice normal speed");
    ASSERT_TRUE(s.set_voice_rate(1.1f));
    EXPECT_EQ(raw("voice_rate"), "1.1");
    EXPECT_EQ(*s.voice_rate(), 1.1f);

    EXPECT_TRUE(s.set_voice_name(std::string(200, 'v')));
    expect_refused(s.set_voice_name(std::string(201, 'v')), "voice_name", "must be a voice name");
    expect_refused(s.set_voice_name("  "), "voice_name", "must be a voice name");

    std::map<std::string, std::string> map;
    for (int i = 0; i < 64; ++i) map[std::string("a") + char('a' + i / 26) + char('a' + i % 26)] = "V";
    ASSERT_TRUE(s.set_voice_by_lang(map));
    map["zzz"] = "V";
    expect_refused(s.set_voice_by_lang(map), "voice_by_lang", "a language code and a voice name for each");
    ASSERT_TRUE(s.set_voice_by_lang({{"en", "A"}, {"EN", "B"}, {"abcdefgh", "C"}}));
    for (std::string code : {"e", "abcdefghi", "pt-BR", "zh2", "\u00e9n"})
        expect_refused(s.set_voice_by_lang({{code, "V"}}), "voice_by_lang", "a language code and a voice name for each");
    expect_refused(s.set_voice_by_lang({{"en", " "}}), "voice_by_lang", "a language code and a voice name for each");

    expect_refused(s.set_speech_engine("Auto"), "speech_engine", "must be auto, device, or whisper");
    ASSERT_TRUE(s.set_speech_engine("whisper"));
    ASSERT_TRUE(s.set_speech_engine(std::nullopt));
    EXPECT_FALSE(*s.speech_engine());
    expect_refused(s.set_spoken_language("EN"), "spoken_language", "must be a valid ISO-639-1 language code");
    for (std::string good : {"en", "zh", "jw"}) EXPECT_TRUE(is_valid_spoken_language(good));
    for (std::string bad : {"EN", "en-US", "pt-BR", "auto", "en ", ""}) EXPECT_FALSE(is_valid_spoken_language(bad));
}

TEST_F(SettingsTest, PrivacyNetworkAndHousekeeping) {
    SettingsStore s(conn);
    ASSERT_TRUE(s.set_local_server({true, 1024}));
    for (std::uint16_t port : {1023, 80, 0})
        expect_refused(s.set_local_server({true, port}), "local_server", "port must be 1024 or higher");
    EXPECT_EQ(raw("local_server"), R"({"enabled":true,"port":1024})");

    put_raw("web_search_unmasked", "true");
    EXPECT_FALSE(*s.web_search_unmasked());
    ASSERT_TRUE(s.set_web_search_enabled(true));
    EXPECT_TRUE(*s.web_search_unmasked());
    ASSERT_TRUE(s.set_web_search_enabled(false));
    EXPECT_EQ(raw("web_search_unmasked"), "false");

    ASSERT_TRUE(s.set_web_search_endpoint("  https://search.example/html?x=1 "));
    EXPECT_EQ(raw("web_search_endpoint"), "\"https://search.example/html?x=1\"");
    for (std::string bad : {"http://search.example/", "ftp://x/", "https://a b/", "https://user@host/", "https://:80/"})
        expect_refused(s.set_web_search_endpoint(bad), "web_search_endpoint", "not a web address for a search");
    EXPECT_EQ(**s.web_search_endpoint(), "https://search.example/html?x=1");
    EXPECT_TRUE(s.set_web_search_endpoint("http://127.0.0.1:8080/search"));
    ASSERT_TRUE(s.set_web_search_endpoint("   "));
    EXPECT_EQ(raw("web_search_endpoint"), "\"\"");
    EXPECT_FALSE(*s.web_search_endpoint());

    ASSERT_TRUE(s.set_cloud_key_rejected("a", true) && s.set_cloud_key_rejected("b", true));
    ASSERT_TRUE(s.set_cloud_key_rejected("a", true));
    EXPECT_EQ(*s.cloud_key_rejected(), (std::vector<std::string>{"b", "a"}));
    put_raw("cloud_profile_ok", R"(["x","y","x","z"])");
    ASSERT_TRUE(s.set_cloud_profile_ok("x", false));
    EXPECT_EQ(raw("cloud_profile_ok"), R"(["y","z"])");

    std::vector<std::string> starts;
    for (int i = 0; i < 40; ++i) starts.push_back("s" + std::to_string(i));
    ASSERT_TRUE(s.mark_crash_note_answered_all(starts));
    ASSERT_TRUE(s.mark_crash_note_answered_all({"s8"}));
    auto answered = *s.get_json("crash_note_answered_starts", read_string_list);
    ASSERT_EQ(answered->size(), 32u);
    EXPECT_EQ(answered->front(), "s9");
    EXPECT_EQ(answered->back(), "s8");

    ASSERT_TRUE(s.set_cloud_providers({{"id1", "Mine", "https://m.example", {"a"}, false, 7}}));
    EXPECT_EQ(raw("cloud_providers"),
              R"([{"id":"id1","label":"Mine","baseUrl":"https://m.example","models":["a"],"enabled":false,"addedMs":7}])");
    put_raw("cloud_providers", R"([{"id":"i","label":"l","baseUrl":"u","models":[]}])");
    EXPECT_TRUE(s.cloud_providers()->front().enabled);
    ASSERT_TRUE(s.clear_cloud_era_settings());
    ASSERT_TRUE(s.clear_cloud_era_settings());
    EXPECT_FALSE(raw("cloud_key_rejected"));
}

}  // namespace
}  // namespace tolvar::settings
