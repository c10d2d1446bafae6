// SettingsStore: the typed accessor over table `setting`, one JSON value per key.
//
// The store borrows the caller's connection and keeps nothing between calls.
// Its one rule: a missing row reads as the key's default and the default is
// never written back (data_id alone stores the id it makes). A value that
// cannot be read (an earlier version wrote it) also reads as the default (a
// privacy switch as its more private value instead), and
// the store keeps its InvalidSetting "the stored value cannot be read: …" for
// take_unreadable, which the settings page names. The row operations stay
// strict: a caller keeping its own record decides what a damaged one means.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/interview.h"
#include "cloud/provider_config.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "models/measurements.h"
#include "settings/codec.h"
#include "settings/enums.h"
#include "settings/records.h"

namespace tolvar::settings {

inline constexpr std::string_view unreadable_prefix = "the stored value cannot be read: ";

// The InvalidSetting of a stored text the reader refused; a message without a
// position gets the position where reading stopped (the end of the value).
CoreError unreadable(std::string_view key, std::string_view stored_text, const json::JsonError& error);

// The largest JSON text of a setting's value: the quick prompts' list, the
// longest any setter writes.
inline constexpr std::size_t max_value_json_bytes = 1'000'000;

// A synced setting's value, as JSON text, through the rules its setter
// applies; any other key is refused, since only those travel.
Result<> check_stored_value(std::string_view key, std::string_view value_json);

class SettingsStore {
public:
    explicit SettingsStore(db::Connection& conn) : conn_(conn) {}

    // --- The row operations every accessor rests on.
    // A value longer than max_bytes is unreadable without being read.
    Result<std::optional<std::string>> stored_text(std::string_view key, std::size_t max_bytes = max_value_json_bytes);
    // Any JSON value; text that is not JSON is InvalidSetting.
    Result<std::optional<json::Value>> get_json(std::string_view key);
    // The value read with `read` (a json::Parsed<T>(const json::Value&)).
    template <class Read>
    auto get_json(std::string_view key, Read read, std::size_t max_bytes = max_value_json_bytes)
        -> Result<std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const json::Value&>()))::value_type;
        auto text = stored_text(key, max_bytes);
        if (!text) return std::unexpected(std::move(text).error());
        if (!*text) return std::optional<T>{};
        auto value = json::parse(**text);
        if (!value) return std::unexpected(unreadable(key, **text, value.error()));
        auto typed = read(*value);
        if (!typed) return std::unexpected(unreadable(key, **text, typed.error()));
        return std::optional<T>(std::move(*typed));
    }
    Result<> put_json(std::string_view key, const json::Value& value);
    Result<> delete_key(std::string_view key);

    // A boolean key with its default.
    Result<bool> flag(std::string_view key, bool fallback);
    // A switch that keeps data on this computer: missing, it reads as its
    // default; unreadable, as its more private value, since a damaged row
    // must never send anything the person kept here.
    Result<bool> privacy_flag(std::string_view key, bool fallback, bool private_value);

    // The values the getters found unreadable since the last call, oldest first.
    std::vector<CoreError> take_unreadable() { return std::exchange(unreadable_, {}); }

    // --- Appearance, conversation and window.
    Result<Theme> theme();
    Result<> set_theme(Theme value);
    Result<ThemePack> theme_pack();
    Result<> set_theme_pack(ThemePack value);
    Result<ColourPack> colour_pack();
    Result<> set_colour_pack(ColourPack value);
    Result<std::uint8_t> font_size();
    Result<> set_font_size(std::uint8_t size);
    Result<Language> language();
    Result<> set_language(Language value);
    Result<SendKey> send_key();
    Result<> set_send_key(SendKey value);
    Result<BotStyle> bot_style();
    Result<> set_bot_style(BotStyle value);
    Result<AssistantCharacter> assistant_character();
    Result<> set_assistant_character(AssistantCharacter value);
    Result<std::optional<std::string>> assistant_custom_name();
    Result<> set_assistant_custom_name(std::optional<std::string_view> name);
    Result<std::optional<std::string>> terms_accepted();
    Result<> set_terms_accepted(std::optional<std::string_view> version);
    Result<std::string> quick_ask_accel();
    Result<> set_quick_ask_accel(std::string_view accel);
    Result<std::optional<WindowState>> window_state();
    Result<> set_window_state(const WindowState& state);
    Result<std::optional<std::string>> quick_prompts();
    Result<> set_quick_prompts(std::string_view list_json);
    Result<std::vector<ReplyPreset>> chat_pack();
    Result<std::vector<ReplyPreset>> set_chat_pack(const std::vector<ReplyPreset>& presets);
    Result<chat::interview::InterviewProgress> interview_progress();
    Result<> set_interview_progress(const chat::interview::InterviewProgress& progress);
    Result<bool> quick_capture() { return flag("quick_capture", false); }
    Result<bool> quick_ask() { return flag("quick_ask", false); }
    Result<bool> keep_running_in_menu_bar() { return flag("keep_running_in_menu_bar", false); }
    Result<bool> onboarding_done() { return flag("onboarding_done", false); }
    Result<bool> chat_follow_ups() { return flag("chat_follow_ups", true); }
    Result<bool> walk_on_chat_box() { return flag("walk_on_chat_box", true); }
    Result<bool> due_notifications() { return flag("due_notifications", true); }
    // The commitments already announced, each as "id|day".
    Result<std::vector<std::string>> due_notified() { return text_list("due_notified"); }

    // --- Models and the engine.
    static Result<std::string> model_settings_key(std::string_view reference);
    static Result<std::string> bench_key(std::string_view reference);
    Result<std::optional<std::string>> default_model();
    Result<> set_default_model(std::optional<std::string_view> reference);
    Result<std::optional<std::string>> live_model();
    Result<> set_live_model(std::optional<std::string_view> reference);
    Result<std::optional<ModelSettings>> model_settings(std::string_view reference);
    Result<> set_model_settings(std::string_view reference, const ModelSettings& settings);
    Result<> clear_model_settings(std::string_view reference);
    Result<std::optional<models::BenchResult>> bench_result(std::string_view reference);
    Result<> set_bench_result(std::string_view reference, const models::BenchResult& result);
    Result<> clear_bench_result(std::string_view reference);
    Result<models::SpeedRate> speed_rate();
    Result<std::optional<double>> record_speed_sample(double sample);
    Result<std::vector<std::pair<std::string, std::string>>> loaded_models();
    Result<std::optional<std::string>> loaded_model_of(std::string_view run_id);
    Result<> set_loaded_model(std::string_view run_id, std::string_view model);
    Result<std::map<std::string, bool>> model_thinking();
    Result<> set_model_thinking(const std::map<std::string, bool>& map);
    Result<std::map<std::string, ReasoningEffort>> model_thinking_effort();
    Result<> set_model_thinking_effort(const std::map<std::string, ReasoningEffort>& map);
    Result<std::map<std::string, bool>> slow_default_answered();
    Result<> set_slow_default_answered_map(const std::map<std::string, bool>& map);
    Result<> clear_slow_default_answered(std::string_view model_id);
    Result<std::uint32_t> idle_unload_minutes();
    Result<> set_idle_unload_minutes(std::uint32_t minutes);
    Result<bool> engine_keep_chats_ready() { return flag("engine_keep_chats_ready", true); }
    Result<bool> engine_reuse_earlier_text() { return flag("engine_reuse_earlier_text", true); }
    Result<bool> engine_keep_tool_calls_valid() { return flag("engine_keep_tool_calls_valid", true); }

    // --- Voice and speech.
    Result<std::optional<std::string>> voice_name();
    Result<> set_voice_name(std::optional<std::string_view> name);
    Result<std::map<std::string, std::string>> voice_by_lang();
    Result<> set_voice_by_lang(const std::map<std::string, std::string>& map);
    Result<float> voice_rate();
    Result<> set_voice_rate(float rate);
    Result<bool> read_aloud() { return flag("read_aloud", false); }
    Result<bool> voice_read_aloud() { return flag("voice_read_aloud", true); }
    Result<std::optional<std::string>> speech_engine();
    Result<> set_speech_engine(std::optional<std::string_view> engine);
    Result<std::optional<std::string>> spoken_language();
    Result<> set_spoken_language(std::optional<std::string_view> code);

    // --- Privacy, network and housekeeping.
    Result<bool> local_only() { return privacy_flag("local_only", false, true); }
    Result<PrivacySettings> privacy();
    Result<> set_privacy(const PrivacySettings& privacy);
    Result<LocalServerSettings> local_server();
    Result<> set_local_server(const LocalServerSettings& server);
    Result<MemoryCaptureMode> memory_capture();
    Result<> set_memory_capture(MemoryCaptureMode value);
    Result<SyncFrequency> sync_frequency();
    Result<> set_sync_frequency(SyncFrequency value);
    Result<MemorySaveMode> memory_save_mode();
    Result<> set_memory_save_mode(MemorySaveMode value);
    Result<std::vector<cloud::CloudProviderConfig>> cloud_providers();
    Result<> set_cloud_providers(const std::vector<cloud::CloudProviderConfig>& providers);
    Result<std::vector<std::string>> cloud_key_rejected();
    Result<> set_cloud_key_rejected(std::string_view id, bool rejected);
    // The servers that last answered: a reply or a check came back.
    Result<std::vector<std::string>> cloud_answered() { return text_list("cloud_answered"); }
    Result<> set_cloud_answered(std::string_view id, bool answered);
    Result<std::vector<std::string>> cloud_profile_ok();
    Result<> set_cloud_profile_ok(std::string_view id, bool ok);
    Result<bool> check_for_updates() { return privacy_flag("check_for_updates", true, false); }
    Result<bool> crash_report_offer() { return flag("crash_report_offer", true); }
    Result<bool> web_search_enabled() { return privacy_flag("web_search_enabled", false, false); }
    Result<> set_web_search_enabled(bool on);
    Result<bool> web_search_unmasked();
    Result<std::optional<std::string>> web_search_endpoint();
    Result<> set_web_search_endpoint(std::string_view endpoint);
    Result<bool> memory_recency_ranking() { return flag("memory_recency_ranking", true); }
    Result<bool> include_in_device_backup() { return privacy_flag("include_in_device_backup", false, false); }
    Result<bool> send_personal_data_unmasked() { return privacy_flag("send_personal_data_unmasked", false, false); }
    Result<> mark_crash_note_answered_all(const std::vector<std::string>& ids);
    Result<std::vector<std::string>> crash_note_answered() { return text_list("crash_note_answered_starts"); }
    // The run that last reported ready, and the one before this start's.
    Result<std::optional<std::string>> start_ready_id();
    Result<std::optional<std::string>> previous_start_ready_id();
    Result<std::string> data_id();
    Result<> clear_cloud_era_settings();

private:
    static json::Parsed<json::Value> any_json(const json::Value& v) { return v; }
    // Every getter reads its key here: get_json with an unreadable value kept
    // aside and read as missing.
    template <class Read>
    auto setting(std::string_view key, Read read, std::size_t max_bytes = max_value_json_bytes)
        -> decltype(get_json(key, read)) {
        auto value = get_json(key, read, max_bytes);
        if (!value && value.error().template is<errors::InvalidSetting>()) {
            unreadable_.push_back(std::move(value).error());
            return decltype(get_json(key, read))(std::in_place);
        }
        return value;
    }
    Result<std::optional<json::Value>> setting(std::string_view key);
    template <class E>
    Result<E> enum_or(std::string_view key, E fallback);
    Result<std::vector<std::string>> text_list(std::string_view key);
    Result<> edit_id_list(std::string_view key, std::string_view id, bool present);
    Result<> set_optional_reference(std::string_view key, std::optional<std::string_view> reference);

    db::Connection& conn_;
    std::vector<CoreError> unreadable_;
};

// Free checks of the settings module (no store, no error).
std::optional<std::string> validate_quick_ask_accel(std::string_view text);
std::optional<std::string> clean_assistant_custom_name(std::string_view text);
bool is_valid_spoken_language(std::string_view code);

}  // namespace tolvar::settings
