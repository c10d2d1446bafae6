// SettingsView: the settings page's flat record of 48 members, filled from
// the stored settings and changed by a patch in one transaction.
//
// One rule: apply writes only the members the patch names, each through its
// key's setter (or put_json for plain switches), all or nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model_ref.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "settings/enums.h"
#include "settings/records.h"

namespace tolvar::settings {

// Whether personal data may leave the device unmasked. False at start; set
// from the stored choice by every successful load (and by apply's commit).
// Readers on other threads use relaxed loads.
inline std::atomic<bool> SEND_UNMASKED{false};

// Sets SEND_UNMASKED from the stored setting; for start-up, so the stored
// choice counts before the settings page is first opened.
Result<bool> load_send_unmasked(db::Connection& conn);

struct SettingsView {
    Theme theme = Theme::system;
    ColourPack colour_pack = ColourPack::none;
    ThemePack theme_pack = ThemePack::none;
    std::uint8_t font_size = 15;
    SendKey send_key = SendKey::enter;
    std::optional<chat::ModelRefView> default_model;
    std::optional<chat::ModelRefView> live_model;
    std::uint32_t idle_unload_minutes = 0;
    LocalServerSettings local_server;
    bool onboarding_done = false;
    std::optional<std::string> terms_accepted;
    bool local_only = false;
    bool web_search = false;
    bool web_search_unmasked = false;
    std::string web_search_endpoint;
    bool keep_running_in_menu_bar = false;
    bool check_for_updates = true;
    bool quick_capture = false;
    bool quick_ask = false;
    std::string quick_ask_accel = "Alt+Space";
    bool due_notifications = true;
    MemoryCaptureMode memory_capture = MemoryCaptureMode::ask;
    bool memory_in_chats = true;
    Language language = Language::system;
    bool memory_recency_ranking = true;
    bool engine_keep_chats_ready = true;
    bool engine_reuse_earlier_text = true;
    bool engine_keep_tool_calls_valid = true;
    bool send_personal_data_unmasked = false;
    bool include_in_device_backup = false;
    bool crash_report_offer = true;
    bool voice_read_aloud = true;
    bool chat_follow_ups = true;
    std::optional<std::string> voice_name;
    std::map<std::string, std::string> voice_by_lang;
    float voice_rate = 1.0f;
    std::optional<std::string> spoken_language;
    std::optional<std::string> speech_engine;
    std::map<std::string, bool> model_thinking;
    std::map<std::string, ReasoningEffort> model_thinking_effort;
    std::map<std::string, bool> slow_default_answered;
    AssistantCharacter assistant_character = AssistantCharacter::pip;
    std::optional<std::string> assistant_custom_name;
    BotStyle bot_style = BotStyle::full;
    bool walk_on_chat_box = true;
    MemorySaveMode memory_save_mode = MemorySaveMode::ask;
    SyncFrequency sync_frequency = SyncFrequency::automatic;
    bool read_aloud = false;

    // Members whose stored value could not be read, each with why: they
    // read as their defaults. Not one of the members below.
    std::vector<std::string> unreadable;

    // The JSON member names in declaration order.
    static const std::array<std::string_view, 48> member_names;

    static Result<SettingsView> load(db::Connection& conn);
    static Result<SettingsView> apply(db::Connection& conn, const json::Value& patch);

    friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

json::Value to_json(const SettingsView& view);
json::Parsed<SettingsView> read_settings_view(const json::Value& value);

}  // namespace tolvar::settings
