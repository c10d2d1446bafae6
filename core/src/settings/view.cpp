#include "settings/view.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "settings/codec.h"
#include "settings/store.h"

namespace tolvar::settings {

const std::array<std::string_view, 48> SettingsView::member_names = {
    "theme",           "colourPack",           "themePack",           "fontSize",
    "sendKey",         "defaultModel",         "liveModel",           "idleUnloadMinutes",
    "localServer",     "onboardingDone",       "termsAccepted",       "localOnly",
    "webSearch",       "webSearchUnmasked",    "webSearchEndpoint",   "keepRunningInMenuBar",
    "checkForUpdates", "quickCapture",         "quickAsk",            "quickAskAccel",
    "dueNotifications", "memoryCapture",       "memoryInChats",       "language",
    "memoryRecencyRanking", "engineKeepChatsReady", "engineReuseEarlierText", "engineKeepToolCallsValid",
    "sendPersonalDataUnmasked", "includeInDeviceBackup", "crashReportOffer", "voiceReadAloud",
    "chatFollowUps",   "voiceName",            "voiceByLang",         "voiceRate",
    "spokenLanguage",  "speechEngine",         "modelThinking",       "modelThinkingEffort",
    "slowDefaultAnswered", "assistantCharacter", "assistantCustomName", "botStyle",
    "walkOnChatBox",   "memorySaveMode",       "syncFrequency",       "readAloud",
};

namespace {

// The view shows the modifier-plus-Enter key as "modEnter"; the store keeps "ctrl_enter".
constexpr std::array<std::string_view, 2> view_send_key_texts = {"enter", "modEnter"};

json::Value optional_text_json(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Fills the record from the getters. A value the getter found unreadable
// reads as its default, as it does for every other reader, and is named in
// `unreadable` unless it is among `tolerated` (a patch is about to replace them).
Result<SettingsView> read_members(SettingsStore& s, const std::set<std::string_view>& tolerated) {
    SettingsView v;
    // A getter that reads another's key (the unmasked switch reads whether
    // search is on) sets that key's damage aside again: it is named once,
    // by the member whose key it is.
    std::set<std::string> named;
    auto take = [&](std::string_view name, auto& slot, auto result) -> Result<> {
        // The getter has run: what it set aside is this member's.
        auto unreadable = s.take_unreadable();
        if (!result) return std::unexpected(std::move(result).error());
        slot = std::move(*result);
        for (const auto& error : unreadable) {
            if (!named.insert(error.message()).second) continue;
            if (!tolerated.contains(name)) v.unreadable.push_back(fmt::format("{}: {}", name, error.message()));
            break;
        }
        return {};
    };
    auto reference = [](Result<std::optional<std::string>> text) -> Result<std::optional<chat::ModelRefView>> {
        if (!text) return std::unexpected(std::move(text).error());
        if (!*text) return std::optional<chat::ModelRefView>{};
        return chat::ModelRefView::parse(**text);
    };
    auto memory_in_chats = [&]() -> Result<bool> {
        auto privacy = TRY(s.privacy());
        return privacy.memory_in_chats;
    };
    auto endpoint = [&]() -> Result<std::string> {
        auto stored = TRY(s.web_search_endpoint());
        return stored.value_or("");
    };
    TRY(take("theme", v.theme, s.theme()));
    TRY(take("colourPack", v.colour_pack, s.colour_pack()));
    TRY(take("themePack", v.theme_pack, s.theme_pack()));
    TRY(take("fontSize", v.font_size, s.font_size()));
    TRY(take("sendKey", v.send_key, s.send_key()));
    TRY(take("defaultModel", v.default_model, reference(s.default_model())));
    TRY(take("liveModel", v.live_model, reference(s.live_model())));
    TRY(take("idleUnloadMinutes", v.idle_unload_minutes, s.idle_unload_minutes()));
    TRY(take("localServer", v.local_server, s.local_server()));
    TRY(take("onboardingDone", v.onboarding_done, s.onboarding_done()));
    TRY(take("termsAccepted", v.terms_accepted, s.terms_accepted()));
    TRY(take("localOnly", v.local_only, s.local_only()));
    TRY(take("webSearch", v.web_search, s.web_search_enabled()));
    TRY(take("webSearchUnmasked", v.web_search_unmasked, s.web_search_unmasked()));
    TRY(take("webSearchEndpoint", v.web_search_endpoint, endpoint()));
    TRY(take("keepRunningInMenuBar", v.keep_running_in_menu_bar, s.keep_running_in_menu_bar()));
    TRY(take("checkForUpdates", v.check_for_updates, s.check_for_updates()));
    TRY(take("quickCapture", v.quick_capture, s.quick_capture()));
    TRY(take("quickAsk", v.quick_ask, s.quick_ask()));
    TRY(take("quickAskAccel", v.quick_ask_accel, s.quick_ask_accel()));
    TRY(take("dueNotifications", v.due_notifications, s.due_notifications()));
    TRY(take("memoryCapture", v.memory_capture, s.memory_capture()));
    TRY(take("memoryInChats", v.memory_in_chats, memory_in_chats()));
    TRY(take("language", v.language, s.language()));
    TRY(take("memoryRecencyRanking", v.memory_recency_ranking, s.memory_recency_ranking()));
    TRY(take("engineKeepChatsReady", v.engine_keep_chats_ready, s.engine_keep_chats_ready()));
    TRY(take("engineReuseEarlierText", v.engine_reuse_earlier_text, s.engine_reuse_earlier_text()));
    TRY(take("engineKeepToolCallsValid", v.engine_keep_tool_calls_valid, s.engine_keep_tool_calls_valid()));
    TRY(take("sendPersonalDataUnmasked", v.send_personal_data_unmasked, s.send_personal_data_unmasked()));
    TRY(take("includeInDeviceBackup", v.include_in_device_backup, s.include_in_device_backup()));
    TRY(take("crashReportOffer", v.crash_report_offer, s.crash_report_offer()));
    TRY(take("voiceReadAloud", v.voice_read_aloud, s.voice_read_aloud()));
    TRY(take("chatFollowUps", v.chat_follow_ups, s.chat_follow_ups()));
    TRY(take("voiceName", v.voice_name, s.voice_name()));
    TRY(take("voiceByLang", v.voice_by_lang, s.voice_by_lang()));
    TRY(take("voiceRate", v.voice_rate, s.voice_rate()));
    TRY(take("spokenLanguage", v.spoken_language, s.spoken_language()));
    TRY(take("speechEngine", v.speech_engine, s.speech_engine()));
    TRY(take("modelThinking", v.model_thinking, s.model_thinking()));
    TRY(take("modelThinkingEffort", v.model_thinking_effort, s.model_thinking_effort()));
    TRY(take("slowDefaultAnswered", v.slow_default_answered, s.slow_default_answered()));
    TRY(take("assistantCharacter", v.assistant_character, s.assistant_character()));
    TRY(take("assistantCustomName", v.assistant_custom_name, s.assistant_custom_name()));
    TRY(take("botStyle", v.bot_style, s.bot_style()));
    TRY(take("walkOnChatBox", v.walk_on_chat_box, s.walk_on_chat_box()));
    TRY(take("memorySaveMode", v.memory_save_mode, s.memory_save_mode()));
    TRY(take("syncFrequency", v.sync_frequency, s.sync_frequency()));
    TRY(take("readAloud", v.read_aloud, s.read_aloud()));
    // Not a member (the servers section keeps it), but its row is on this page:
    // a list that cannot be read lists no servers, and the page says so.
    std::vector<cloud::CloudProviderConfig> servers;
    TRY(take("cloudProviders", servers, s.cloud_providers()));
    // The same for the quick prompts, which the quick ask section keeps.
    std::optional<std::string> prompts;
    TRY(take("quickPrompts", prompts, s.quick_prompts()));
    // And the records kept by other rooms (the window, the interview, the
    // presets, the load-speed samples): damage to any is named here too.
    std::optional<WindowState> window;
    TRY(take("window", window, s.window_state()));
    chat::interview::InterviewProgress interview;
    TRY(take("interview", interview, s.interview_progress()));
    std::vector<ReplyPreset> presets;
    TRY(take("chatPack", presets, s.chat_pack()));
    models::SpeedRate speed;
    TRY(take("speedRatePerGb", speed, s.speed_rate()));
    return v;
}

std::optional<std::string> joined(const std::optional<chat::ModelRefView>& ref) {
    if (!ref) return std::nullopt;
    return fmt::format("{}/{}", ref->provider, ref->model);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Writes member `index` of the merged record through its key's writer.
Result<> write_member(SettingsStore& s, std::size_t index, const SettingsView& v) {
    switch (index) {
        case 0: return s.set_theme(v.theme);
        case 1: return s.set_colour_pack(v.colour_pack);
        case 2: return s.set_theme_pack(v.theme_pack);
        case 3: return s.set_font_size(v.font_size);
        case 4: return s.set_send_key(v.send_key);
        case 5: {
            auto text = joined(v.default_model);
            return s.set_default_model(view_of(text));
        }
        case 6: {
            auto text = joined(v.live_model);
            return s.set_live_model(view_of(text));
        }
        case 7: return s.set_idle_unload_minutes(v.idle_unload_minutes);
        case 8: return s.set_local_server(v.local_server);
        case 9: return s.put_json("onboarding_done", v.onboarding_done);
        case 10: return s.set_terms_accepted(view_of(v.terms_accepted));
        case 11: return s.put_json("local_only", v.local_only);
        case 12: return s.set_web_search_enabled(v.web_search);
        case 13: return s.put_json("web_search_unmasked", v.web_search_unmasked && v.web_search);
        case 14: return s.set_web_search_endpoint(v.web_search_endpoint);
        case 15: return s.put_json("keep_running_in_menu_bar", v.keep_running_in_menu_bar);
        case 16: return s.put_json("check_for_updates", v.check_for_updates);
        case 17: return s.put_json("quick_capture", v.quick_capture);
        case 18: return s.put_json("quick_ask", v.quick_ask);
        case 19: return s.set_quick_ask_accel(v.quick_ask_accel);
        case 20: return s.put_json("due_notifications", v.due_notifications);
        case 21: return s.set_memory_capture(v.memory_capture);
        case 22: {
            auto privacy = TRY(s.privacy());
            privacy.memory_in_chats = v.memory_in_chats;
            return s.set_privacy(privacy);
        }
        case 23: return s.set_language(v.language);
        case 24: return s.put_json("memory_recency_ranking", v.memory_recency_ranking);
        case 25: return s.put_json("engine_keep_chats_ready", v.engine_keep_chats_ready);
        case 26: return s.put_json("engine_reuse_earlier_text", v.engine_reuse_earlier_text);
        case 27: return s.put_json("engine_keep_tool_calls_valid", v.engine_keep_tool_calls_valid);
        case 28: return s.put_json("send_personal_data_unmasked", v.send_personal_data_unmasked);
        case 29: return s.put_json("include_in_device_backup", v.include_in_device_backup);
        case 30: return s.put_json("crash_report_offer", v.crash_report_offer);
        case 31: return s.put_json("voice_read_aloud", v.voice_read_aloud);
        case 32: return s.put_json("chat_follow_ups", v.chat_follow_ups);
        case 33: return s.set_voice_name(view_of(v.voice_name));
        case 34: return s.set_voice_by_lang(v.voice_by_lang);
        case 35: return s.set_voice_rate(v.voice_rate);
        case 36: return s.set_spoken_language(view_of(v.spoken_language));
        case 37: return s.set_speech_engine(view_of(v.speech_engine));
        case 38: return s.set_model_thinking(v.model_thinking);
        case 39: return s.set_model_thinking_effort(v.model_thinking_effort);
        case 40: return s.set_slow_default_answered_map(v.slow_default_answered);
        case 41: return s.set_assistant_character(v.assistant_character);
        case 42: return s.set_assistant_custom_name(view_of(v.assistant_custom_name));
        case 43: return s.set_bot_style(v.bot_style);
        case 44: return s.put_json("walk_on_chat_box", v.walk_on_chat_box);
        case 45: return s.set_memory_save_mode(v.memory_save_mode);
        case 46: return s.set_sync_frequency(v.sync_frequency);
        case 47: return s.put_json("read_aloud", v.read_aloud);
    }
    return {};
}

// Reads the members of a view object, stopping at the first problem.
class ViewReader {
public:
    explicit ViewReader(const json::Value& object) : object_(object) {}

    template <class T, class F>
    void required(std::string_view name, T& slot, F read) {
        if (error_) return;
        auto it = object_.find(name);
        if (it == object_.end()) {
            error_ = json::missing_field(name);
            return;
        }
        assign(name, slot, read(*it));
    }

    template <class T, class F>
    void optional(std::string_view name, std::optional<T>& slot, F read) {
        if (error_) return;
        auto it = object_.find(name);
        if (it == object_.end() || it->is_null()) {
            slot.reset();
            return;
        }
        assign(name, slot, read(*it));
    }

    const std::optional<json::JsonError>& error() const { return error_; }

private:
    template <class Slot, class Parsed>
    void assign(std::string_view name, Slot& slot, Parsed value) {
        if (!value) {
            error_ = json::JsonError{fmt::format("{}: {}", name, value.error().text())};
            return;
        }
        slot = std::move(*value);
    }

    const json::Value& object_;
    std::optional<json::JsonError> error_;
};

template <class T>
auto ranged(std::int64_t min, std::int64_t max, std::string_view type) {
    return [=](const json::Value& v) -> json::Parsed<T> {
        auto n = read_integer(v, min, max, type);
        if (!n) return std::unexpected(n.error());
        return static_cast<T>(*n);
    };
}

json::Parsed<SendKey> read_view_send_key(const json::Value& v) {
    auto index = read_enum_index(v, "SendKey", view_send_key_texts.data(), view_send_key_texts.size());
    if (!index) return std::unexpected(index.error());
    return static_cast<SendKey>(*index);
}

json::Parsed<chat::ModelRefView> read_model_ref(const json::Value& v) {
    auto ref = chat::read_optional_model_ref(v);
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::unexpected(json::invalid_type(v, "struct ModelRefView"));
    return **ref;
}

}  // namespace

json::Value to_json(const SettingsView& v) {
    json::Value o = json::Value::object();
    o["theme"] = enum_json(v.theme);
    o["colourPack"] = enum_json(v.colour_pack);
    o["themePack"] = enum_json(v.theme_pack);
    o["fontSize"] = v.font_size;
    o["sendKey"] = std::string(view_send_key_texts[static_cast<std::size_t>(v.send_key)]);
    o["defaultModel"] = chat::to_json(v.default_model);
    o["liveModel"] = chat::to_json(v.live_model);
    o["idleUnloadMinutes"] = v.idle_unload_minutes;
    o["localServer"] = to_json(v.local_server);
    o["onboardingDone"] = v.onboarding_done;
    o["termsAccepted"] = optional_text_json(v.terms_accepted);
    o["localOnly"] = v.local_only;
    o["webSearch"] = v.web_search;
    o["webSearchUnmasked"] = v.web_search_unmasked;
    o["webSearchEndpoint"] = v.web_search_endpoint;
    o["keepRunningInMenuBar"] = v.keep_running_in_menu_bar;
    o["checkForUpdates"] = v.check_for_updates;
    o["quickCapture"] = v.quick_capture;
    o["quickAsk"] = v.quick_ask;
    o["quickAskAccel"] = v.quick_ask_accel;
    o["dueNotifications"] = v.due_notifications;
    o["memoryCapture"] = enum_json(v.memory_capture);
    o["memoryInChats"] = v.memory_in_chats;
    o["language"] = enum_json(v.language);
    o["memoryRecencyRanking"] = v.memory_recency_ranking;
    o["engineKeepChatsReady"] = v.engine_keep_chats_ready;
    o["engineReuseEarlierText"] = v.engine_reuse_earlier_text;
    o["engineKeepToolCallsValid"] = v.engine_keep_tool_calls_valid;
    o["sendPersonalDataUnmasked"] = v.send_personal_data_unmasked;
    o["includeInDeviceBackup"] = v.include_in_device_backup;
    o["crashReportOffer"] = v.crash_report_offer;
    o["voiceReadAloud"] = v.voice_read_aloud;
    o["chatFollowUps"] = v.chat_follow_ups;
    o["voiceName"] = optional_text_json(v.voice_name);
    o["voiceByLang"] = map_json(v.voice_by_lang);
    o["voiceRate"] = f32_json(v.voice_rate);
    o["spokenLanguage"] = optional_text_json(v.spoken_language);
    o["speechEngine"] = optional_text_json(v.speech_engine);
    o["modelThinking"] = map_json(v.model_thinking);
    json::Value efforts = json::Value::object();
    for (const auto& [id, level] : v.model_thinking_effort) efforts[id] = enum_json(level);
    o["modelThinkingEffort"] = efforts;
    o["slowDefaultAnswered"] = map_json(v.slow_default_answered);
    o["assistantCharacter"] = enum_json(v.assistant_character);
    o["assistantCustomName"] = optional_text_json(v.assistant_custom_name);
    o["botStyle"] = enum_json(v.bot_style);
    o["walkOnChatBox"] = v.walk_on_chat_box;
    o["memorySaveMode"] = enum_json(v.memory_save_mode);
    o["syncFrequency"] = enum_json(v.sync_frequency);
    o["readAloud"] = v.read_aloud;
    return o;
}

json::Parsed<SettingsView> read_settings_view(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct SettingsView"));
    SettingsView v;
    ViewReader r(value);
    r.required("theme", v.theme, read_enum<Theme>);
    r.required("colourPack", v.colour_pack, read_enum<ColourPack>);
    r.required("themePack", v.theme_pack, read_enum<ThemePack>);
    r.required("fontSize", v.font_size, ranged<std::uint8_t>(0, 255, "u8"));
    r.required("sendKey", v.send_key, read_view_send_key);
    r.optional("defaultModel", v.default_model, read_model_ref);
    r.optional("liveModel", v.live_model, read_model_ref);
    r.required("idleUnloadMinutes", v.idle_unload_minutes, ranged<std::uint32_t>(0, UINT32_MAX, "u32"));
    r.required("localServer", v.local_server, read_local_server);
    r.required("onboardingDone", v.onboarding_done, read_bool);
    r.optional("termsAccepted", v.terms_accepted, read_string);
    r.required("localOnly", v.local_only, read_bool);
    r.required("webSearch", v.web_search, read_bool);
    r.required("webSearchUnmasked", v.web_search_unmasked, read_bool);
    r.required("webSearchEndpoint", v.web_search_endpoint, read_string);
    r.required("keepRunningInMenuBar", v.keep_running_in_menu_bar, read_bool);
    r.required("checkForUpdates", v.check_for_updates, read_bool);
    r.required("quickCapture", v.quick_capture, read_bool);
    r.required("quickAsk", v.quick_ask, read_bool);
    r.required("quickAskAccel", v.quick_ask_accel, read_string);
    r.required("dueNotifications", v.due_notifications, read_bool);
    r.required("memoryCapture", v.memory_capture, read_enum<MemoryCaptureMode>);
    r.required("memoryInChats", v.memory_in_chats, read_bool);
    r.required("language", v.language, read_enum<Language>);
    r.required("memoryRecencyRanking", v.memory_recency_ranking, read_bool);
    r.required("engineKeepChatsReady", v.engine_keep_chats_ready, read_bool);
    r.required("engineReuseEarlierText", v.engine_reuse_earlier_text, read_bool);
    r.required("engineKeepToolCallsValid", v.engine_keep_tool_calls_valid, read_bool);
    r.required("sendPersonalDataUnmasked", v.send_personal_data_unmasked, read_bool);
    r.required("includeInDeviceBackup", v.include_in_device_backup, read_bool);
    r.required("crashReportOffer", v.crash_report_offer, read_bool);
    r.required("voiceReadAloud", v.voice_read_aloud, read_bool);
    r.required("chatFollowUps", v.chat_follow_ups, read_bool);
    r.optional("voiceName", v.voice_name, read_string);
    r.required("voiceByLang", v.voice_by_lang, read_string_map);
    r.required("voiceRate", v.voice_rate, read_f32);
    r.optional("spokenLanguage", v.spoken_language, read_string);
    r.optional("speechEngine", v.speech_engine, read_string);
    r.required("modelThinking", v.model_thinking, read_bool_map);
    r.required("modelThinkingEffort", v.model_thinking_effort, read_enum_map<ReasoningEffort>);
    r.required("slowDefaultAnswered", v.slow_default_answered, read_bool_map);
    r.required("assistantCharacter", v.assistant_character, read_enum<AssistantCharacter>);
    r.optional("assistantCustomName", v.assistant_custom_name, read_string);
    r.required("botStyle", v.bot_style, read_enum<BotStyle>);
    r.required("walkOnChatBox", v.walk_on_chat_box, read_bool);
    r.required("memorySaveMode", v.memory_save_mode, read_enum<MemorySaveMode>);
    r.required("syncFrequency", v.sync_frequency, read_enum<SyncFrequency>);
    r.required("readAloud", v.read_aloud, read_bool);
    if (r.error()) return std::unexpected(*r.error());
    return v;
}

Result<bool> load_send_unmasked(db::Connection& conn) {
    auto on = TRY(SettingsStore(conn).send_personal_data_unmasked());
    SEND_UNMASKED.store(on, std::memory_order_relaxed);
    return on;
}

Result<SettingsView> SettingsView::load(db::Connection& conn) {
    SettingsStore store(conn);
    auto view = TRY(read_members(store, {}));
    SEND_UNMASKED.store(view.send_personal_data_unmasked, std::memory_order_relaxed);
    return view;
}

Result<SettingsView> SettingsView::apply(db::Connection& conn, const json::Value& patch) {
    if (!patch.is_object()) return std::unexpected(CoreError::invalid_setting("patch", "must be an object"));

    std::vector<std::string> names;
    for (auto it = patch.begin(); it != patch.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::set<std::string_view> named;
    for (const auto& name : names) {
        if (std::find(member_names.begin(), member_names.end(), name) == member_names.end())
            return std::unexpected(CoreError::invalid_setting(name, "is not a setting"));
        named.insert(*std::find(member_names.begin(), member_names.end(), name));
    }

    // A member whose stored value cannot be read may still be replaced by the patch.
    SettingsStore store(conn);
    auto current = TRY(read_members(store, named));
    json::Value merged = to_json(current);
    for (const auto& name : names) {
        const auto& value = patch.at(name);
        if (name == "themePack" && !(value.is_string() && enum_from_text<ThemePack>(value.get<std::string>())))
            return std::unexpected(CoreError::invalid_setting("themePack", "is not a theme pack"));
        merged[name] = value;
    }
    auto next = read_settings_view(merged);
    if (!next) return std::unexpected(CoreError::invalid_setting("patch", next.error().text()));

    auto transaction = TRY(db::Transaction::begin(conn));
    for (std::size_t i = 0; i < member_names.size(); ++i)
        if (named.contains(member_names[i])) TRY(write_member(store, i, *next));
    TRY(transaction.commit());
    // The change is committed: the switch follows it even if the reload below fails.
    SEND_UNMASKED.store(next->send_personal_data_unmasked, std::memory_order_relaxed);
    return load(conn);
}

}  // namespace tolvar::settings
