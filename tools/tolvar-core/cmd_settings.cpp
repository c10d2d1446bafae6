// settings get|set|view|apply and app-lock: read and change a data folder's
// settings from a shell, printing JSON (an error prints its JSON and exits 1).
#include <functional>
#include <iostream>
#include <map>

#include "command.h"
#include "settings/app_lock.h"
#include "settings/store.h"
#include "settings/view.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_settings {

namespace {

using settings::SettingsStore;

// Reads and changes a data folder's settings by key, and works its app lock. Tables turn a key
// into typed code: a getter calls a SettingsStore method and passes the value to the value_json
// overload for its type, while a setter checks the JSON before it calls the write method. Keys
// with no entry there are looked up among the switches, and get falls back on the raw stored
// value. run_settings and run_app_lock each open the store first and then choose by verb and
// number of words.
json::Value value_json(bool v) { return v; }
json::Value value_json(std::uint8_t v) { return v; }
json::Value value_json(std::uint32_t v) { return v; }
// Returning the float directly would widen it to a double, where 0.1f is about 0.100000001;
// f32_json is given the float itself.
json::Value value_json(float v) { return settings::f32_json(v); }
json::Value value_json(const std::string& v) { return v; }
// An unset text is null, which keeps it apart from an empty one. optional_text_setter accepts the
// same null in the other direction.
json::Value value_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value value_json(const std::vector<std::string>& v) { return settings::string_list_json(v); }
json::Value value_json(const std::map<std::string, bool>& v) { return settings::map_json(v); }
json::Value value_json(const std::map<std::string, std::string>& v) { return settings::map_json(v); }
json::Value value_json(const settings::PrivacySettings& v) { return settings::to_json(v); }
json::Value value_json(const settings::LocalServerSettings& v) { return settings::to_json(v); }
// Null here means that no window state is stored, as distinct from a state with default values.
json::Value value_json(const std::optional<settings::WindowState>& v) {
    return v ? settings::to_json(*v) : json::Value(nullptr);
}
json::Value value_json(const chat::interview::InterviewProgress& v) { return chat::interview::to_json(v); }
json::Value value_json(const std::vector<settings::ReplyPreset>& v) {
    json::Value out = json::Value::array();
    for (const auto& p : v) out.push_back(settings::to_json(p));
    return out;
}
// The constraint admits only types that have EnumTexts, so the other overloads keep their own
// types. A scoped enum without such texts matches nothing and stops the build instead of being
// printed as a number.
template <class E>
    requires requires { settings::EnumTexts<E>::texts; }
json::Value value_json(E v) {
    return settings::enum_json(v);
}

using Getter = std::function<Result<json::Value>(SettingsStore&)>;
using Setter = std::function<Result<>(SettingsStore&, const json::Value&)>;

// Wraps a read method of any result type in the one signature the table can hold. TRY passes a
// failed read on, and the compiler picks the value_json overload from the unwrapped type. The
// overloads have to be declared above this template: for types such as bool or std::string, lookup
// at the point of use would not find later ones.
template <class R>
Getter getter(R (SettingsStore::*read)()) {
    return [read](SettingsStore& s) -> Result<json::Value> {
        auto value = TRY((s.*read)());
        return value_json(value);
    };
}

// An entry here makes a key readable, not writable: data_id has none in setters or switches, so
// set answers that it is not a setting. A key that should work both ways needs an entry on each
// side.
const std::map<std::string, Getter, std::less<>>& getters() {
    // Built on the first call and kept for the life of the process, so the returned reference and
    // iterators into it stay valid.
    static const std::map<std::string, Getter, std::less<>> table = {
        {"theme", getter(&SettingsStore::theme)},
        {"theme_pack", getter(&SettingsStore::theme_pack)},
        {"colour_pack", getter(&SettingsStore::colour_pack)},
        {"font_size", getter(&SettingsStore::font_size)},
        {"language", getter(&SettingsStore::language)},
        {"send_key", getter(&SettingsStore::send_key)},
        {"bot_style", getter(&SettingsStore::bot_style)},
        {"assistant_character", getter(&SettingsStore::assistant_character)},
        {"assistant_custom_name", getter(&SettingsStore::assistant_custom_name)},
        {"terms_accepted", getter(&SettingsStore::terms_accepted)},
        {"quick_ask_accel", getter(&SettingsStore::quick_ask_accel)},
        {"window", getter(&SettingsStore::window_state)},
        {"quick_prompts", getter(&SettingsStore::quick_prompts)},
        {"chat_pack", getter(&SettingsStore::chat_pack)},
        {"interview", getter(&SettingsStore::interview_progress)},
        {"default_model", getter(&SettingsStore::default_model)},
        {"live_model", getter(&SettingsStore::live_model)},
        {"model_thinking", getter(&SettingsStore::model_thinking)},
        {"slow_default_answered", getter(&SettingsStore::slow_default_answered)},
        {"idle_unload_minutes", getter(&SettingsStore::idle_unload_minutes)},
        {"voice_name", getter(&SettingsStore::voice_name)},
        {"voice_by_lang", getter(&SettingsStore::voice_by_lang)},
        {"voice_rate", getter(&SettingsStore::voice_rate)},
        {"speech_engine", getter(&SettingsStore::speech_engine)},
        {"spoken_language", getter(&SettingsStore::spoken_language)},
        {"privacy", getter(&SettingsStore::privacy)},
        {"local_server", getter(&SettingsStore::local_server)},
        {"memory_capture", getter(&SettingsStore::memory_capture)},
        {"sync_frequency", getter(&SettingsStore::sync_frequency)},
        {"memory_save_mode", getter(&SettingsStore::memory_save_mode)},
        {"cloud_key_rejected", getter(&SettingsStore::cloud_key_rejected)},
        {"cloud_profile_ok", getter(&SettingsStore::cloud_profile_ok)},
        {"web_search_unmasked", getter(&SettingsStore::web_search_unmasked)},
        {"web_search_endpoint", getter(&SettingsStore::web_search_endpoint)},
        {"data_id", getter(&SettingsStore::data_id)},
    };
    return table;
}

// Plain switches and their defaults.
const std::map<std::string, bool, std::less<>>& switches() {
    // The value is the default that get passes to flag. The keys that are also in privacy_switches
    // are read through their own getters, so for them the default here plays no part in get; their
    // entry still matters to set, which accepts a plain switch only if it is listed here.
    static const std::map<std::string, bool, std::less<>> table = {
        {"quick_capture", false},          {"quick_ask", false},
        {"keep_running_in_menu_bar", false}, {"onboarding_done", false},
        {"chat_follow_ups", true},         {"walk_on_chat_box", true},
        {"due_notifications", true},       {"engine_keep_chats_ready", true},
        {"engine_reuse_earlier_text", true}, {"engine_keep_tool_calls_valid", true},
        {"read_aloud", false},             {"voice_read_aloud", true},
        {"local_only", false},             {"check_for_updates", true},
        {"crash_report_offer", true},      {"web_search_enabled", false},
        {"memory_recency_ranking", true},  {"include_in_device_backup", false},
        {"send_personal_data_unmasked", false},
    };
    return table;
}

// The switches that keep data on this computer: an unreadable value reads
// as the more private one, through the getter every other reader uses.
const std::map<std::string, Result<bool> (SettingsStore::*)(), std::less<>>& privacy_switches() {
    // Holds method pointers instead of Getters because run_settings needs just the bool. A key
    // added here without one in switches could be read, but set would refuse it unless setters had
    // it.
    static const std::map<std::string, Result<bool> (SettingsStore::*)(), std::less<>> table = {
        {"local_only", &SettingsStore::local_only},
        {"check_for_updates", &SettingsStore::check_for_updates},
        {"web_search_enabled", &SettingsStore::web_search_enabled},
        {"include_in_device_backup", &SettingsStore::include_in_device_backup},
        {"send_personal_data_unmasked", &SettingsStore::send_personal_data_unmasked},
    };
    return table;
}

// Gives wrong types one wording: the key font_size with "a whole number" reads "must be a whole
// number".
CoreError wrong_value(std::string_view key, std::string_view expected) {
    return CoreError::invalid_setting(key, fmt::format("must be {}", expected));
}

// E is deduced from the write method, so the accepted words and those listed in the error come
// from the same EnumTexts and cannot drift apart. The key and the method pointer are captured by
// value, since the lambda lives on in the table after this function returns.
template <class E>
Setter enum_setter(std::string key, Result<> (SettingsStore::*write)(E)) {
    return [key, write](SettingsStore& s, const json::Value& v) -> Result<> {
        auto value = settings::read_enum<E>(v);
        if (!value)
            return std::unexpected(wrong_value(key, settings::expected_variants(settings::EnumTexts<E>::texts.data(),
                                                                                settings::EnumTexts<E>::texts.size())));
        return (s.*write)(*value);
    };
}

// For settings that always hold a text: null is refused here, unlike in optional_text_setter. The
// write method receives a view of a temporary string that is gone once the call ends.
Setter text_setter(std::string key, Result<> (SettingsStore::*write)(std::string_view)) {
    return [key, write](SettingsStore& s, const json::Value& v) -> Result<> {
        if (!v.is_string()) return std::unexpected(wrong_value(key, "a text"));
        return (s.*write)(v.get<std::string>());
    };
}

// Null is handled before the type check and passes nullopt to the write method, so "set DIR
// voice_name null" unsets the name while an empty JSON string is passed on as a text.
Setter optional_text_setter(std::string key, Result<> (SettingsStore::*write)(std::optional<std::string_view>)) {
    return [key, write](SettingsStore& s, const json::Value& v) -> Result<> {
        if (v.is_null()) return (s.*write)(std::nullopt);
        if (!v.is_string()) return std::unexpected(wrong_value(key, "a text or null"));
        return (s.*write)(v.get<std::string>());
    };
}

// For settings stored as a whole object. The reader decides whether the JSON fits, and its own
// error text is passed on under the key, so the message can be more exact than wrong_value's. T
// comes from the write method, and the reader's result has to suit it.
template <class T, class R>
Setter record_setter(std::string key, R read, Result<> (SettingsStore::*write)(const T&)) {
    return [key, read, write](SettingsStore& s, const json::Value& v) -> Result<> {
        auto value = read(v);
        if (!value) return std::unexpected(CoreError::invalid_setting(key, value.error().text()));
        return (s.*write)(*value);
    };
}

// The keys whose write goes through a method of their own. set looks here before it looks in
// switches, so web_search_enabled, which is in both, is written by set_web_search_enabled and not
// straight into the store.
const std::map<std::string, Setter, std::less<>>& setters() {
    using namespace settings;
    static const std::map<std::string, Setter, std::less<>> table = {
        {"theme", enum_setter("theme", &SettingsStore::set_theme)},
        {"theme_pack", enum_setter("theme_pack", &SettingsStore::set_theme_pack)},
        {"colour_pack", enum_setter("colour_pack", &SettingsStore::set_colour_pack)},
        {"language", enum_setter("language", &SettingsStore::set_language)},
        {"send_key", enum_setter("send_key", &SettingsStore::set_send_key)},
        {"bot_style", enum_setter("bot_style", &SettingsStore::set_bot_style)},
        {"assistant_character", enum_setter("assistant_character", &SettingsStore::set_assistant_character)},
        {"memory_capture", enum_setter("memory_capture", &SettingsStore::set_memory_capture)},
        {"sync_frequency", enum_setter("sync_frequency", &SettingsStore::set_sync_frequency)},
        {"memory_save_mode", enum_setter("memory_save_mode", &SettingsStore::set_memory_save_mode)},
        {"font_size",
         [](SettingsStore& s, const json::Value& v) -> Result<> {
             // The range check has to come before the cast: 300 is refused here, while a bare cast
             // to eight bits would quietly turn it into 44.
             auto n = read_integer(v, 0, 255, "u8");
             if (!n) return std::unexpected(wrong_value("font_size", "a whole number"));
             return s.set_font_size(static_cast<std::uint8_t>(*n));
         }},
        {"idle_unload_minutes",
         [](SettingsStore& s, const json::Value& v) -> Result<> {
             // The upper bound is the largest 32-bit value, so 4294967296 is refused and not cast
             // down to 0.
             auto n = read_integer(v, 0, UINT32_MAX, "u32");
             if (!n) return std::unexpected(wrong_value("idle_unload_minutes", "a whole number"));
             return s.set_idle_unload_minutes(static_cast<std::uint32_t>(*n));
         }},
        {"voice_rate",
         [](SettingsStore& s, const json::Value& v) -> Result<> {
             auto n = read_f32(v);
             if (!n) return std::unexpected(wrong_value("voice_rate", "a number"));
             return s.set_voice_rate(*n);
         }},
        {"web_search_enabled",
         [](SettingsStore& s, const json::Value& v) -> Result<> {
             if (!v.is_boolean()) return std::unexpected(wrong_value("web_search_enabled", "true or false"));
             return s.set_web_search_enabled(v.get<bool>());
         }},
        {"quick_ask_accel", text_setter("quick_ask_accel", &SettingsStore::set_quick_ask_accel)},
        {"quick_prompts",
         [](SettingsStore& s, const json::Value& v) { return s.set_quick_prompts(json::dump(v)); }},
        {"web_search_endpoint", text_setter("web_search_endpoint", &SettingsStore::set_web_search_endpoint)},
        {"assistant_custom_name",
         optional_text_setter("assistant_custom_name", &SettingsStore::set_assistant_custom_name)},
        {"terms_accepted", optional_text_setter("terms_accepted", &SettingsStore::set_terms_accepted)},
        {"default_model", optional_text_setter("default_model", &SettingsStore::set_default_model)},
        {"live_model", optional_text_setter("live_model", &SettingsStore::set_live_model)},
        {"voice_name", optional_text_setter("voice_name", &SettingsStore::set_voice_name)},
        {"speech_engine", optional_text_setter("speech_engine", &SettingsStore::set_speech_engine)},
        {"spoken_language", optional_text_setter("spoken_language", &SettingsStore::set_spoken_language)},
        {"window", record_setter("window", read_window_state, &SettingsStore::set_window_state)},
        {"privacy", record_setter("privacy", read_privacy, &SettingsStore::set_privacy)},
        {"local_server", record_setter("local_server", read_local_server, &SettingsStore::set_local_server)},
        {"voice_by_lang", record_setter("voice_by_lang", read_string_map, &SettingsStore::set_voice_by_lang)},
        {"model_thinking", record_setter("model_thinking", read_bool_map, &SettingsStore::set_model_thinking)},
    };
    return table;
}

// A value typed on the command line: JSON when it reads as JSON, else the text itself.
json::Value typed_value(const std::string& text) {
    // The words true and 12 become a boolean and a number, and dark, which is not JSON, stays a
    // text. A text setting that should hold 12 needs JSON quotes that survive the shell, as in
    // '"12"'; without them text_setter sees a number and refuses it.
    auto parsed = json::parse(text);
    return parsed ? *parsed : json::Value(text);
}

int run_settings(const Args& args) {
    if (args.size() < 2) return usage_error("settings");
    const auto& verb = args[0];
    // The folder is opened before the verb is looked at, so a mistyped verb on a folder that
    // cannot be opened reports the store's error and not the usage.
    auto conn = open_store_for_tool(args[1]);
    if (!conn) return print_error(conn.error());
    SettingsStore store(*conn);

    if (verb == "get" && args.size() == 3) {
        const auto& key = args[2];
        Result<json::Value> value;
        // The order of the lookups matters for keys in two tables: local_only is in switches as
        // well, and if that were tried first it would be read by flag and not by its own getter.
        if (auto it = getters().find(key); it != getters().end()) {
            value = it->second(store);
        } else if (auto p = privacy_switches().find(key); p != privacy_switches().end()) {
            auto on = (store.*(p->second))();
            value = on ? Result<json::Value>(*on) : std::unexpected(on.error());
        } else if (auto sw = switches().find(key); sw != switches().end()) {
            auto on = store.flag(key, sw->second);
            value = on ? Result<json::Value>(*on) : std::unexpected(on.error());
        } else {
            auto raw = store.get_json(key);  // a key kept by another area
            // A key that is not stored prints null and exits 0, so a misspelt key looks the same
            // as an unset one.
            value = raw ? Result<json::Value>(raw->value_or(nullptr)) : std::unexpected(raw.error());
        }
        if (!value) return print_error(value.error());
        print(*value);
        return 0;
    }
    if (verb == "set" && args.size() == 4) {
        const auto& key = args[2];
        auto value = typed_value(args[3]);
        Result<> done;
        // Unlike get, set has no fallback for unknown keys: what is in neither setters nor
        // switches is refused before anything is written.
        if (auto it = setters().find(key); it != setters().end()) {
            done = it->second(store, value);
        } else if (switches().contains(key)) {
            // Only a JSON boolean passes. 1 arrives as a number and yes as a text, and both are
            // refused, because put_json below is handed the value with no typed method in between.
            if (!value.is_boolean()) return print_error(wrong_value(key, "true or false"));
            done = store.put_json(key, value);
        } else {
            return print_error(CoreError::invalid_setting(key, "is not a setting"));
        }
        if (!done) return print_error(done.error());
        // Echoes the value as it was typed, not as read back from the store; use get to see what a
        // later reader receives.
        print(value);
        return 0;
    }
    if (verb == "view" && args.size() == 2) {
        auto view = settings::SettingsView::load(*conn);
        if (!view) return print_error(view.error());
        // The values the page names as unreadable, as the app's reply has them.
        json::Value out = settings::to_json(*view);
        // The field is added only when there is something to name, so its absence means that the
        // view listed no unreadable value.
        if (!view->unreadable.empty()) out["unreadable"] = json::string_list_json(view->unreadable);
        print(out);
        return 0;
    }
    if (verb == "apply" && args.size() == 3) {
        // Here the text must be JSON. There is no fallback to plain text as in typed_value, since
        // a patch that does not parse has no meaning as a text.
        auto patch = json::parse(args[2]);
        if (!patch) return print_error(CoreError(patch.error()));
        // The reply is the view that apply returns, not an echo of the patch, so a caller sees the
        // other settings along with the changed ones.
        auto view = settings::SettingsView::apply(*conn, *patch);
        if (!view) return print_error(view.error());
        // A save leaves the other damaged values as they were: still named.
        json::Value out = settings::to_json(*view);
        if (!view->unreadable.empty()) out["unreadable"] = json::string_list_json(view->unreadable);
        print(out);
        return 0;
    }
    return usage_error("settings");
}

// Runs the app lock's verbs on one store. Enabling, changing and verifying take the whole ChatDb,
// while the others are given a connection through the with helper. Verbs that change the lock
// answer with its summary; stored prints the record and verify prints its answer.
int run_app_lock(const Args& args) {
    namespace lock = settings::app_lock;
    if (args.size() < 2) return usage_error("app-lock");
    const auto& verb = args[0];
    auto conn = open_store_for_tool(args[1]);
    if (!conn) return print_error(conn.error());
    // The connection moves into the ChatDb, so conn must not be used after this line.
    auto db = db::ChatDb(std::move(*conn));

    // Both returns have to stay int, because the lambda's return type is deduced from them. Its
    // result is the exit code that run_app_lock returns.
    auto print_summary = [](const Result<lock::AppLockSummary>& summary) {
        if (!summary) return print_error(summary.error());
        print(lock::to_json(*summary));
        return 0;
    };
    auto with = [&](auto f) { return db.with_conn_mut(f); };

    if (verb == "stored" && args.size() == 2) {
        auto record = with([](db::Connection& c) { return lock::stored(c); });
        if (!record) return print_error(record.error());
        print(lock::to_json(*record));
        return 0;
    }
    if (verb == "enable" && args.size() == 3) return print_summary(lock::enable_with_password(db, args[2]));
    if (verb == "change" && args.size() == 3) return print_summary(lock::change_password(db, args[2]));
    if (verb == "disable" && args.size() == 2)
        return print_summary(with([](db::Connection& c) { return lock::disable(c); }));
    if (verb == "idle" && args.size() == 3) {
        auto minutes = json::parse(args[2]);
        // A parse error and a range error end in the same Result, so one check covers both: "abc"
        // fails to parse, 4294967296 is over the limit, and each is reported under
        // app_lock.idleMinutes.
        auto n = minutes ? settings::read_integer(*minutes, 0, UINT32_MAX, "u32") : std::unexpected(minutes.error());
        if (!n) return print_error(CoreError::invalid_setting("app_lock.idleMinutes", n.error().text()));
        auto m = static_cast<std::uint32_t>(*n);
        // The number is captured by value and already narrowed, so the lambda needs nothing else
        // from this scope.
        return print_summary(with([m](db::Connection& c) { return lock::set_idle_minutes(c, m); }));
    }
    if (verb == "verify" && args.size() == 3) {
        // A check that could not be made is an error, but a completed one exits 0 whatever the
        // answer. A script has to read the printed value and not the exit code.
        auto ok = lock::verify_password(db, args[2]);
        if (!ok) return print_error(ok.error());
        print(*ok);
        return 0;
    }
    return usage_error("app-lock");
}

// The usage text is written by hand beside the checks in run_settings, so a new verb or a changed
// number of words has to be entered in both.
const ToolCommand settings_command{"settings",
                                   "get DIR KEY | set DIR KEY VALUE | view DIR | apply DIR PATCH_JSON", run_settings};
const ToolCommand app_lock_command{
    "app-lock", "stored DIR | enable DIR PASSWORD | change DIR PASSWORD | disable DIR | idle DIR MINUTES | verify DIR PASSWORD",
    run_app_lock};

}  // namespace

}  // namespace cmd_settings
}  // namespace tolvar::tool
