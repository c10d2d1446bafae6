/*
 * Reads and writes settings as JSON text, one row of the setting table for each key. Where a key
 * has a rule, its setter runs it through by_rule before put_json, and its getter wraps the reader
 * in held_to with the same rule, so both sides agree on what is valid. Most getters go through
 * setting(), which answers empty for a missing or unreadable row, and the getter then supplies its
 * default. Unreadable keys are collected in unreadable_, and the privacy getters watch it grow to
 * tell damage from absence. Lists and maps are edited by reading the row, changing the copy and
 * writing the whole value back.
 */
#include "settings/store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "settings/text_rules.h"
#include "utf8.h"
#include "web_search/search_target.h"

namespace tolvar::settings {

namespace {

CoreError refuse(std::string_view key, std::string_view reason) { return CoreError::invalid_setting(key, reason); }

// A key's write rule: why a value may not be stored, or nothing. The writer
// refuses by it and the reader holds a stored value to the same rule, so a
// value the writer refuses (another version's, a restored or hand-edited row)
// reads as the key's default and is named as unreadable, never shown as valid.
using Why = std::optional<std::string>;

// Joins a reader and a rule into one reader. A read error passes through as it is; a value that
// reads but breaks the rule becomes a JsonError carrying the rule's reason. For example, a stored
// font size of 30 reads as an integer, fails font_size_rule, and font_size() then answers 15.
template <class Read, class Rule>
auto held_to(Read read, Rule rule) {
    // Both are captured by copy because the returned lambda outlives this call's parameters.
    return [read, rule](const json::Value& v) {
        auto value = read(v);
        if (value)
            if (Why why = rule(*value)) return decltype(value)(std::unexpected(json::JsonError{*why}));
        return value;
    };
}

// The writer's half of the bargain: the same rule's reason becomes an invalid-setting error that
// names the key. Callers TRY it ahead of put_json, so a refused value leaves the stored row as it
// was.
template <class T, class Rule>
Result<> by_rule(std::string_view key, const T& value, Rule rule) {
    if (Why why = rule(value)) return std::unexpected(refuse(key, *why));
    return {};
}

// Both ends are allowed: 10 and 24 pass, 9 and 25 are refused. The wide parameter lets the
// setter's byte and the integer read from JSON go through one test.
Why font_size_rule(std::int64_t size) {
    if (size < 10 || size > 24) return fmt::format("must be {} to {}", 10, 24);
    return std::nullopt;
}
// 0 and 1440, the minutes in a day, both pass. The getter reads any u32 first, so a stored 1441 is
// a good integer that is refused here with the limit named.
Why idle_unload_rule(std::int64_t minutes) {
    if (minutes < 0 || minutes > 1440) return fmt::format("must be at most {}", 1440);
    return std::nullopt;
}
// The length is in bytes, so an id with characters outside ASCII reaches 32 sooner.
Why terms_rule(std::string_view version) {
    if (text::is_blank(version) || version.size() > 32 || utf8::has_unshown(version)) return "must be a short version id";
    return std::nullopt;
}
Why accel_rule(std::string_view accel) { return validate_quick_ask_accel(accel); }
// Only the size is judged. The position may be negative, as it is for a window on a screen left of
// the main one.
Why window_rule(const WindowState& state) {
    if (state.width == 0 || state.height == 0) return "the size cannot be zero";
    return std::nullopt;
}
// Also guards the keys built from a reference: a blank one would leave a row named by its prefix
// and no model.
Why reference_rule(std::string_view reference) {
    if (text::is_blank(reference)) return "a model reference cannot be blank";
    return std::nullopt;
}
// Answers the first failure it meets. An n_gpu_layers of -1 passes and -2 does not; absent threads
// pass and 0 does not. A ModelSettings left at its defaults fails on ctx_size, since 0 is below
// 256.
Why model_settings_rule(const ModelSettings& s) {
    if (s.ctx_size < 256 || s.ctx_size > 1048576) return fmt::format("ctx_size must be {} to {}", 256, 1048576);
    if (s.n_gpu_layers < -1) return "n_gpu_layers must be -1 (all) or more";
    if (s.threads && *s.threads == 0) return "threads must be at least 1";
    // The path matters for this kind alone; with the others, whatever it holds is let through.
    if (s.spec_mode.kind == SpecMode::Kind::draft_model && text::is_blank(s.spec_mode.path))
        return "a draft model needs a file path";
    return std::nullopt;
}
// Takes a map with any value type, so the bool maps and the effort map share it; only the ids are
// looked at. Length is in characters, not bytes, and one bad id refuses the whole map.
Why model_ids_rule(const auto& map) {
    for (const auto& [id, value] : map)
        if (text::is_blank(id) || text::char_count(id) > 300) return "a model id has 1 to 300 characters";
    return std::nullopt;
}
// A voice's name is shown in the voice list, so it holds what every shown name does.
bool is_voice_name(std::string_view name) {
    // The 200 is a count of bytes. Validity is tested before has_unshown, so that test only meets
    // well-formed UTF-8.
    return !text::is_blank(name) && name.size() <= 200 && utf8::is_valid(name) && !utf8::has_unshown(name);
}
Why voice_name_rule(std::string_view name) {
    if (!is_voice_name(name)) return "must be a voice name";
    return std::nullopt;
}
Why voice_by_lang_rule(const std::map<std::string, std::string>& map) {
    // Every failure gives this one message, so it does not say which entry was wrong.
    const Why failure = "a language code and a voice name for each";
    if (map.size() > 64) return failure;
    for (const auto& [code, name] : map) {
        // With the letters-only test below, "en" passes, "e" is too short, and "en-GB" is refused
        // for its hyphen. Case is free, so "en" and "EN" can stand as two entries.
        if (code.size() < 2 || code.size() > 8) return failure;
        for (char c : code)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return failure;
        if (!is_voice_name(name)) return failure;
    }
    return std::nullopt;
}
Why voice_rate_rule(float rate) {
    // NaN needs its own test: it compares false with both bounds and would otherwise pass as in
    // range. Infinity is caught by the upper bound.
    if (std::isnan(rate) || rate < 0.5f || rate > 2.0f) return "must be between half and twice normal speed";
    return std::nullopt;
}
Why speech_engine_rule(std::string_view engine) {
    if (engine != "auto" && engine != "device" && engine != "whisper") return "must be auto, device, or whisper";
    return std::nullopt;
}
Why spoken_language_rule(std::string_view code) {
    if (!is_valid_spoken_language(code)) return "must be a valid ISO-639-1 language code";
    return std::nullopt;
}
Why local_server_rule(const LocalServerSettings& server) {
    // Ports under 1024 are the well-known ones, which many systems keep for privileged programs.
    // No upper test is needed, since a uint16_t ends at 65535. The rule holds even while the
    // server is switched off.
    if (server.port < 1024) return fmt::format("port must be {} or higher", 1024);
    return std::nullopt;
}
// Blank means the built-in search; anything else must be an address a search can go to.
Why web_search_endpoint_rule(std::string_view endpoint) {
    // Spaces at the ends are not held against the address; the setter drops them when it stores
    // it.
    const auto trimmed = text::trim(endpoint);
    if (!trimmed.empty() && !web_search::search_target(trimmed)) return "not a web address for a search";
    return std::nullopt;
}

// A pack id this version does not know reads as no pack; a value that is no id at all is unreadable.
template <class Pack>
json::Parsed<Pack> read_pack_id(const json::Value& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a pack id"));
    return enum_from_text<Pack>(v.get<std::string>()).value_or(Pack::none);
}

json::JsonError at_end_of_value(std::string_view text, json::JsonError error) {
    if (error.line != 0) return error;
    std::size_t last = text.find_last_not_of(" \t\r\n");
    // Text of whitespace alone has no such character, so the position falls back to the first
    // byte.
    if (last == std::string_view::npos) last = 0;
    std::size_t line = 1, column = 0;
    // The second condition is for empty text, where last is 0 but there is no byte to read.
    for (std::size_t i = 0; i <= last && i < text.size(); ++i) {
        if (text[i] == '\n') line++, column = 0;
        else ++column;
    }
    error.line = line;
    // Columns start at 1; zero is left when the text was empty or the walk ended on a newline.
    error.column = column == 0 ? 1 : column;
    return error;
}

// The list is wrapped in an object because read_chat_pack requires a "presets" member. No presets
// still gives that member, holding an empty array.
json::Value preset_list_json(const std::vector<ReplyPreset>& presets) {
    json::Value list = json::Value::array();
    for (const auto& p : presets) list.push_back(to_json(p));
    json::Value out = json::Value::object();
    out["presets"] = list;
    return out;
}

Result<> check_model_ids(std::string_view key, const auto& map) {
    // The lambda is needed because model_ids_rule is a template, and its bare name could not be
    // deduced as by_rule's Rule argument.
    return by_rule(key, map, [](const auto& m) { return model_ids_rule(m); });
}

// The quick prompts' rule: a list whose prompts each keep to the page's
// bounds; the list's own bound is the whole list's, well above one prompt.
Why quick_prompts_rule(const json::Value& value) {
    if (!value.is_array()) return "must be a list";
    // Measured on the dumped text, the form that gets stored, so the spacing of the input does not
    // count here.
    if (json::dump(value).size() > max_value_json_bytes) return "the list is too large";
    constexpr std::pair<std::string_view, std::size_t> bounds[] = {{"name", 40}, {"text", 4000}};
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& prompt = value[i];
        // Entries that are not objects, and members that are missing or not strings, pass without
        // a word: this rule bounds what is there and does not ask for a full shape.
        if (!prompt.is_object()) continue;
        for (const auto& [member, max] : bounds) {
            auto it = prompt.find(member);
            if (it == prompt.end() || !it->is_string()) continue;
            const auto& text = it->get_ref<const std::string&>();
            const auto chars = text::char_count(text);
            // Prompts are numbered from 1 in the messages, so the entry at index 0 is called
            // prompt 1. A name of exactly 40 characters passes.
            if (chars > max)
                return fmt::format("prompt {}'s {} is {} characters, over the {}-character limit", i + 1, member, chars, max);
            // Only the name is held to shown characters; the prompt's text is checked for length
            // alone.
            if (member == "name" && utf8::has_unshown(text))
                return fmt::format("prompt {}'s name holds a character that is not shown", i + 1);
        }
    }
    return std::nullopt;
}

// Shared by set_quick_prompts and check_stored_value, so a list typed here and one arriving in a
// row meet the same checks.
Result<json::Value> quick_prompts_value(std::string_view list_json) {
    // Tested before parsing, so oversized input costs no parse. The rule measures again afterwards
    // because dumping can change the length.
    if (list_json.size() > max_value_json_bytes) return std::unexpected(refuse("quick_prompts", "the list is too large"));
    auto value = json::parse(list_json);
    if (!value) return std::unexpected(refuse("quick_prompts", "must be a list"));
    TRY(by_rule("quick_prompts", *value, quick_prompts_rule));
    return std::move(*value);
}

Why interview_rule(const chat::interview::InterviewProgress& progress) {
    // A question is optional, and without one only the number of saved entries is bounded. The
    // limit counts characters: 240 pass, 241 do not.
    if (progress.question) {
        auto count = text::char_count(*progress.question);
        if (count > 240) return fmt::format("question is {} characters (max 240)", count);
    }
    if (progress.saved.size() > 500) return fmt::format("saved entries: {} (max 500)", progress.saved.size());
    return std::nullopt;
}

Result<> check_interview(const chat::interview::InterviewProgress& progress) {
    return by_rule("interview", progress, interview_rule);
}

// The speed samples the recorder keeps: the last nine, each a finite rate above zero.
Why speed_rate_rule(const models::SpeedRate& rate) {
    // An empty list passes, as it must for a store with no samples yet. One bad sample makes the
    // whole record unreadable, and speed_rate() then starts again from none.
    if (rate.samples.size() > 9) return "at most 9 samples are kept";
    for (double sample : rate.samples)
        if (!std::isfinite(sample) || sample <= 0) return "a sample must be a rate above zero";
    return std::nullopt;
}

// The reply presets' list as the writer keeps it: every preset whole and
// readable, the list's JSON within its bound.
constexpr std::size_t max_chat_pack_bytes = 200'000;
constexpr std::string_view chat_pack_reason = "A preset needs a name and an instruction.";
// All or nothing: the first preset that does not read fails the whole list, so no shortened list
// is ever returned. The rules on length and content are left to chat_pack_rule.
json::Parsed<std::vector<ReplyPreset>> read_chat_pack(const json::Value& value) {
    auto record = json::RecordReader::open(value, "ChatPack");
    if (!record) return std::unexpected(record.error());
    return record->required("presets", [](const json::Value& v) -> json::Parsed<std::vector<ReplyPreset>> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<ReplyPreset> out;
        for (const auto& item : v) {
            auto preset = json::RecordReader::open(item, "ReplyPreset");
            if (!preset) return std::unexpected(preset.error());
            auto id = preset->required("id", read_string);
            if (!id) return std::unexpected(id.error());
            auto name = preset->required("name", read_string);
            if (!name) return std::unexpected(name.error());
            auto instruction = preset->required("instruction", read_string);
            if (!instruction) return std::unexpected(instruction.error());
            // Filled by position, and all three members are strings, so a change to the order of
            // ReplyPreset's members would swap them here without a compile error.
            out.push_back(ReplyPreset{std::move(*id), std::move(*name), std::move(*instruction)});
        }
        return out;
    });
}
Why chat_pack_rule(const std::vector<ReplyPreset>& presets) {
    for (const auto& p : presets)
        if (!ReplyPreset::is_readable(p)) return std::string(chat_pack_reason);
    return std::nullopt;
}

// The assistant's own name is shown wherever it speaks: what could hide or
// reorder it, or run past where it is shown, is refused, never changed.
constexpr std::size_t max_custom_name_chars = 32;
// Validity comes first so that the count below works on well-formed text. The limit is in
// characters, so 32 accented letters pass although they take more than 32 bytes.
Why custom_name_rule(std::string_view name) {
    if (!utf8::is_valid(name) || utf8::has_unshown(name)) return "a name cannot hold a character that is not shown";
    if (utf8::char_count(name) > max_custom_name_chars)
        return fmt::format("a name can be at most {} characters", max_custom_name_chars);
    return std::nullopt;
}

}  // namespace

// Judges a row's text by its key without storing anything. The keys named here are the only ones
// accepted; a setting that should sync needs its own line, with the reader and rule its getter
// uses.
Result<> check_stored_value(std::string_view key, std::string_view value_json) {
    // Handled before the general parse because quick_prompts_value must see the raw length first.
    if (key == "quick_prompts") {
        TRY(quick_prompts_value(value_json));
        return {};
    }
    auto value = json::parse(value_json);
    // Runs before the key is looked up, so broken JSON under an unknown key is reported as
    // unreadable and not as a setting of this device.
    if (!value) return std::unexpected(unreadable(key, value_json, value.error()));
    // Runs the reader only for its error and drops the value.
    auto typed = [&](auto read) -> Result<> {
        auto r = read(*value);
        if (!r) return std::unexpected(unreadable(key, value_json, r.error()));
        return {};
    };
    if (key == "language") return typed(read_enum<Language>);
    if (key == "memory_capture") return typed(read_enum<MemoryCaptureMode>);
    if (key == "memory_recency_ranking") return typed(read_bool);
    if (key == "interview") {
        auto progress = chat::interview::read_progress(*value);
        if (!progress) return std::unexpected(unreadable(key, value_json, progress.error()));
        // Two different refusals: a record that does not read carries the unreadable prefix, while
        // one that reads but breaks a bound gives the rule's own reason.
        return check_interview(*progress);
    }
    return std::unexpected(refuse(key, "this setting is this device's own and does not sync"));
}

// The stored text serves only to place an error that came without a position, as one from a rule
// does; it is not itself quoted by this function.
CoreError unreadable(std::string_view key, std::string_view stored_text, const json::JsonError& error) {
    return refuse(key, fmt::format("{}{}", unreadable_prefix, at_end_of_value(stored_text, error).text()));
}

// --- Row operations.

Result<std::optional<std::string>> SettingsStore::stored_text(std::string_view key, std::size_t max_bytes) {
    // A value past the key's bound is refused by its length alone, never copied out or parsed.
    auto stmt = TRY(conn_.prepare(
        "SELECT CASE WHEN length(CAST(value_json AS BLOB)) <= ?2 THEN value_json END, "
        "length(CAST(value_json AS BLOB)) FROM setting WHERE key = ?1"));
    // The query casts to BLOB because SQLite's length() counts characters for text and bytes for a
    // blob, and the bound is in bytes.
    TRY(stmt.bind(1, key));
    TRY(stmt.bind(2, static_cast<std::int64_t>(max_bytes)));
    // No row is an empty optional, not an error, which lets callers tell an unset key from a
    // damaged one.
    if (!TRY(stmt.step())) return std::optional<std::string>{};
    // Must come before the type test: the CASE yields NULL for an oversized value, which would
    // otherwise be reported as not being text.
    if (const auto bytes = sqlite3_column_int64(stmt.handle(), 1); bytes > static_cast<std::int64_t>(max_bytes))
        return std::unexpected(
            refuse(key, fmt::format("{}it is {} bytes, over the {}-byte bound", unreadable_prefix, bytes, max_bytes)));
    // A row another program wrote as bytes is one unreadable setting, read as
    // its default and named like any other, not a store that cannot be read.
    if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_TEXT)
        return std::unexpected(refuse(key, fmt::format("{}it is not text", unreadable_prefix)));
    auto text = stmt.text(0);
    // SQLite does not check the encoding of the text it stores, so a TEXT value can still be
    // malformed UTF-8.
    if (!text::is_valid_utf8(text))
        return std::unexpected(refuse(key, fmt::format("{}it is not UTF-8", unreadable_prefix)));
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<json::Value>> SettingsStore::get_json(std::string_view key) { return get_json(key, any_json); }

Result<std::optional<json::Value>> SettingsStore::setting(std::string_view key) { return setting(key, any_json); }

// Inserts or overwrites, so a key has one row. It checks nothing itself: rules must have run
// before the call. The time is renewed even when the value is unchanged.
Result<> SettingsStore::put_json(std::string_view key, const json::Value& value) {
    std::string text = json::dump(value);
    static const std::string sql = fmt::format(
        "INSERT INTO setting (key, value_json, updated_at) VALUES (?1, ?2, {}) ON CONFLICT (key) DO UPDATE SET "
        "value_json = excluded.value_json, updated_at = excluded.updated_at",
        db::now_sql);
    TRY(conn_.execute(sql, key, text));
    return {};
}

// Deleting a key that has no row succeeds too, so clearing an unset setting is not an error.
Result<> SettingsStore::delete_key(std::string_view key) {
    TRY(conn_.execute("DELETE FROM setting WHERE key = ?1", key));
    return {};
}

Result<bool> SettingsStore::flag(std::string_view key, bool fallback) {
    auto value = TRY(setting(key, read_bool));
    return value.value_or(fallback);
}

// Three outcomes: a value that reads is returned, a missing row gives fallback, and a damaged one
// gives private_value. The last two differ when a switch is on by default but must not be on by
// accident.
Result<bool> SettingsStore::privacy_flag(std::string_view key, bool fallback, bool private_value) {
    // The list may already hold keys from earlier reads, so only its growth during this read
    // counts. The value alone cannot tell, being empty for both a missing and an unreadable row.
    const auto unreadable_before = unreadable_.size();
    auto value = TRY(setting(key, read_bool));
    if (unreadable_.size() > unreadable_before) return private_value;
    return value.value_or(fallback);
}

template <class E>
Result<E> SettingsStore::enum_or(std::string_view key, E fallback) {
    auto value = TRY(setting(key, read_enum<E>));
    return value.value_or(fallback);
}

// A missing or unreadable row is an empty list, so callers can edit the answer without a special
// case.
Result<std::vector<std::string>> SettingsStore::text_list(std::string_view key) {
    auto value = TRY(setting(key, read_string_list));
    return value.value_or(std::vector<std::string>{});
}

// --- Appearance, conversation and window.

Result<Theme> SettingsStore::theme() { return enum_or("theme", Theme::system); }
Result<> SettingsStore::set_theme(Theme v) { return put_json("theme", enum_json(v)); }

Result<ThemePack> SettingsStore::theme_pack() {
    auto value = TRY(setting("theme_pack", read_pack_id<ThemePack>));
    return value.value_or(ThemePack::none);
}
Result<> SettingsStore::set_theme_pack(ThemePack v) { return put_json("theme_pack", enum_json(v)); }

Result<ColourPack> SettingsStore::colour_pack() {
    auto value = TRY(setting("colour_pack", read_pack_id<ColourPack>));
    return value.value_or(ColourPack::none);
}
Result<> SettingsStore::set_colour_pack(ColourPack v) { return put_json("colour_pack", enum_json(v)); }

Result<std::uint8_t> SettingsStore::font_size() {
    auto value = TRY(setting("font_size", held_to([](const json::Value& v) { return read_integer(v, 0, 255, "u8"); },
                                                  font_size_rule)));
    // The cast loses nothing: what is left is either 10 to 24 or the default 15.
    return static_cast<std::uint8_t>(value.value_or(15));
}

Result<> SettingsStore::set_font_size(std::uint8_t size) {
    TRY(by_rule("font_size", std::int64_t{size}, font_size_rule));
    return put_json("font_size", size);
}

Result<Language> SettingsStore::language() { return enum_or("language", Language::system); }
Result<> SettingsStore::set_language(Language v) { return put_json("language", enum_json(v)); }
Result<SendKey> SettingsStore::send_key() { return enum_or("send_key", SendKey::enter); }
Result<> SettingsStore::set_send_key(SendKey v) { return put_json("send_key", enum_json(v)); }
Result<BotStyle> SettingsStore::bot_style() { return enum_or("bot_style", BotStyle::full); }
Result<> SettingsStore::set_bot_style(BotStyle v) { return put_json("bot_style", enum_json(v)); }
Result<AssistantCharacter> SettingsStore::assistant_character() {
    return enum_or("assistant_character", AssistantCharacter::pip);
}
Result<> SettingsStore::set_assistant_character(AssistantCharacter v) {
    return put_json("assistant_character", enum_json(v));
}

Result<std::optional<std::string>> SettingsStore::assistant_custom_name() {
    // The rule sees the stored text untrimmed, so spaces at its ends count towards the 32
    // characters here, unlike in the setter.
    auto value = TRY(setting("assistant_custom_name", held_to(read_string, custom_name_rule)));
    if (!value) return std::optional<std::string>{};
    // A stored name that is blank comes out as no name.
    return clean_assistant_custom_name(*value);
}

Result<> SettingsStore::set_assistant_custom_name(std::optional<std::string_view> name) {
    // No name and a blank name end the same way, with the row deleted. The rule then runs on the
    // trimmed text, so spaces typed at the ends do not use up the limit.
    auto cleaned = name ? clean_assistant_custom_name(*name) : std::nullopt;
    if (!cleaned) return delete_key("assistant_custom_name");
    TRY(by_rule("assistant_custom_name", *cleaned, custom_name_rule));
    return put_json("assistant_custom_name", *cleaned);
}

Result<std::optional<std::string>> SettingsStore::terms_accepted() {
    return setting("terms_accepted", held_to(read_string, terms_rule));
}

Result<> SettingsStore::set_terms_accepted(std::optional<std::string_view> version) {
    if (!version) return delete_key("terms_accepted");
    TRY(by_rule("terms_accepted", *version, terms_rule));
    return put_json("terms_accepted", std::string(*version));
}

Result<std::string> SettingsStore::quick_ask_accel() {
    auto value = TRY(setting("quick_ask_accel", held_to(read_string, accel_rule)));
    return value.value_or("Alt+Space");
}

Result<> SettingsStore::set_quick_ask_accel(std::string_view accel) {
    TRY(by_rule("quick_ask_accel", accel, accel_rule));
    // Only the ends are trimmed; the spelling and case are kept as given. The folded form made by
    // read_accelerator is for checking and is not stored.
    return put_json("quick_ask_accel", std::string(text::trim(accel)));
}

Result<std::optional<WindowState>> SettingsStore::window_state() {
    return setting("window", held_to(read_window_state, window_rule));
}

Result<> SettingsStore::set_window_state(const WindowState& state) {
    TRY(by_rule("window", state, window_rule));
    return put_json("window", to_json(state));
}

Result<std::optional<std::string>> SettingsStore::quick_prompts() {
    // Its setter keeps a list; anything else (another device's damage) is
    // unreadable like any other value, and the page names it.
    auto value = TRY(setting("quick_prompts", held_to([](const json::Value& v) -> json::Parsed<json::Value> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        return v;
    }, quick_prompts_rule)));
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>(json::dump(*value));
}

Result<> SettingsStore::set_quick_prompts(std::string_view list_json) {
    auto value = TRY(quick_prompts_value(list_json));
    // What is stored is the parsed value written out anew, not the caller's own text.
    return put_json("quick_prompts", json::sorted_members(value));
}

Result<std::vector<ReplyPreset>> SettingsStore::chat_pack() {
    // Passes its own bound so that a list up to the size set_chat_pack allows is not refused by
    // length when it is read.
    auto value = TRY(setting("chat_pack", held_to(read_chat_pack, chat_pack_rule), max_chat_pack_bytes));
    return value.value_or(std::vector<ReplyPreset>{});
}

Result<std::vector<ReplyPreset>> SettingsStore::set_chat_pack(const std::vector<ReplyPreset>& presets) {
    TRY(by_rule("chat_pack", presets, chat_pack_rule));
    auto value = preset_list_json(presets);
    // Measures the same dump that put_json writes, and stored_text compares in the same way:
    // exactly 200,000 bytes passes both, so a list that was accepted is not too long to read back.
    if (json::dump(value).size() > max_chat_pack_bytes) return std::unexpected(refuse("chat_pack", chat_pack_reason));
    TRY(put_json("chat_pack", value));
    return presets;
}

Result<chat::interview::InterviewProgress> SettingsStore::interview_progress() {
    auto value = TRY(setting("interview", held_to(chat::interview::read_progress, interview_rule)));
    return value.value_or(chat::interview::InterviewProgress{});
}

Result<> SettingsStore::set_interview_progress(const chat::interview::InterviewProgress& progress) {
    TRY(check_interview(progress));
    // Read for completed_once alone: once true in the store it stays true, whatever a later
    // progress says. Everything else comes from the argument.
    auto stored = TRY(interview_progress());
    auto record = progress;
    // Topics, not entries: a page that repeats a topic must not reach seven.
    std::set<chat::interview::InterviewTopic> blocked(progress.blocked.begin(), progress.blocked.end());
    // A union, so a topic both blocked and done counts once.
    std::set<chat::interview::InterviewTopic> covered_topics = blocked;
    covered_topics.insert(progress.done.begin(), progress.done.end());
    // Three blocked topics and four others done make seven, which is covered. Seven blocked topics
    // are not, because blocked.size() is then no longer below 7 and nothing was asked.
    bool covered = blocked.size() < 7 && covered_topics.size() >= 7;
    record.completed_once = progress.completed_once || stored.completed_once || covered;
    return put_json("interview", chat::interview::to_json(record));
}

// --- Models and the engine.

Result<std::string> SettingsStore::model_settings_key(std::string_view reference) {
    TRY(by_rule("model", reference, reference_rule));
    return fmt::format("model:{}", reference);
}

Result<std::string> SettingsStore::bench_key(std::string_view reference) {
    TRY(by_rule("bench", reference, reference_rule));
    return fmt::format("bench:{}", reference);
}

// Shared by the default and live model: no reference deletes the row, while a blank one is refused
// and leaves the earlier choice in place.
Result<> SettingsStore::set_optional_reference(std::string_view key, std::optional<std::string_view> reference) {
    if (!reference) return delete_key(key);
    TRY(by_rule(key, *reference, reference_rule));
    return put_json(key, std::string(*reference));
}

Result<std::optional<std::string>> SettingsStore::default_model() {
    return setting("default_model", held_to(read_string, reference_rule));
}
Result<> SettingsStore::set_default_model(std::optional<std::string_view> r) {
    return set_optional_reference("default_model", r);
}
Result<std::optional<std::string>> SettingsStore::live_model() {
    return setting("live_model", held_to(read_string, reference_rule));
}
Result<> SettingsStore::set_live_model(std::optional<std::string_view> r) {
    return set_optional_reference("live_model", r);
}

Result<std::optional<ModelSettings>> SettingsStore::model_settings(std::string_view reference) {
    // A blank reference is an error here; a model with no stored settings is an empty optional,
    // and the caller decides what to use.
    auto key = TRY(model_settings_key(reference));
    return setting(key, held_to(read_model_settings, model_settings_rule));
}

Result<> SettingsStore::set_model_settings(std::string_view reference, const ModelSettings& s) {
    auto key = TRY(model_settings_key(reference));
    TRY(by_rule(key, s, model_settings_rule));
    return put_json(key, to_json(s));
}

Result<> SettingsStore::clear_model_settings(std::string_view reference) {
    auto key = TRY(model_settings_key(reference));
    return delete_key(key);
}

Result<std::optional<models::BenchResult>> SettingsStore::bench_result(std::string_view reference) {
    auto key = TRY(bench_key(reference));
    return setting(key, models::read_bench_result);
}

Result<> SettingsStore::set_bench_result(std::string_view reference, const models::BenchResult& result) {
    auto key = TRY(bench_key(reference));
    // A NaN or infinite rate has no JSON number and would be stored as null,
    // which the reader refuses: refuse it here so a stored result always reads back.
    if (!std::isfinite(result.prompt_tps) || !std::isfinite(result.gen_tps))
        return std::unexpected(refuse(key, "a benchmark rate must be a finite number"));
    return put_json(key, models::to_json(result));
}

Result<> SettingsStore::clear_bench_result(std::string_view reference) {
    auto key = TRY(bench_key(reference));
    return delete_key(key);
}

Result<models::SpeedRate> SettingsStore::speed_rate() {
    auto value = TRY(setting("speed_rate_per_gb", held_to(models::read_speed_rate, speed_rate_rule)));
    return value.value_or(models::SpeedRate{});
}

Result<std::optional<double>> SettingsStore::record_speed_sample(double sample) {
    auto rate = TRY(speed_rate());
    // A sample that is not a finite rate above zero is left out, since one would make the stored
    // record unreadable. The call still goes on and answers the rate from the samples it has.
    if (std::isfinite(sample) && sample > 0) {
        rate.samples.push_back(sample);
        // Keeps the newest nine: with samples 1 to 9 stored, adding 10 leaves 2 to 10. The trim
        // must come before the write because speed_rate_rule refuses a tenth.
        if (rate.samples.size() >= 10) rate.samples.erase(rate.samples.begin(), rate.samples.end() - 9);
    }
    TRY(put_json("speed_rate_per_gb", models::to_json(rate)));
    return rate.rate_per_gb();
}

namespace {
using RunPairs = std::vector<std::pair<std::string, std::string>>;
// Reads an array of two-string arrays, such as [["run1","a"],["run2","b"]]. The order carries
// meaning: set_loaded_model appends, so the oldest entry is first.
json::Parsed<RunPairs> read_run_pairs(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    RunPairs out;
    for (const auto& item : v) {
        if (!item.is_array()) return std::unexpected(json::invalid_type(item, "a tuple of size 2"));
        // Must come before the indexing below, which needs both elements to exist.
        if (item.size() != 2)
            return std::unexpected(json::JsonError{fmt::format("invalid length {}, expected a tuple of size 2", item.size())});
        auto run = read_string(item[0]);
        if (!run) return std::unexpected(run.error());
        auto model = read_string(item[1]);
        if (!model) return std::unexpected(model.error());
        out.emplace_back(std::move(*run), std::move(*model));
    }
    return out;
}
}  // namespace

Result<RunPairs> SettingsStore::loaded_models() {
    auto value = TRY(setting("loaded_model_by_run", read_run_pairs));
    return value.value_or(RunPairs{});
}

Result<std::optional<std::string>> SettingsStore::loaded_model_of(std::string_view run_id) {
    auto pairs = TRY(loaded_models());
    // A run has at most one pair after set_loaded_model, so the first match is the answer.
    for (auto& [run, model] : pairs)
        if (run == run_id) return std::optional<std::string>(model);
    return std::optional<std::string>{};
}

Result<> SettingsStore::set_loaded_model(std::string_view run_id, std::string_view model) {
    auto pairs = TRY(loaded_models());
    // An unchanged pair costs no write. It also keeps its place, so naming the same model again
    // does not make the run count as newer.
    for (const auto& [run, m] : pairs)
        if (run == run_id && m == model) return {};
    // Removing the run's old pair before appending keeps one pair for each run and moves it to the
    // newest end.
    std::erase_if(pairs, [&](const auto& p) { return p.first == run_id; });
    pairs.emplace_back(std::string(run_id), std::string(model));
    // Drops from the front, so a ninth run pushes out the one set longest ago.
    if (pairs.size() > 8) pairs.erase(pairs.begin(), pairs.end() - 8);
    json::Value list = json::Value::array();
    for (const auto& [run, m] : pairs) list.push_back(json::Value::array({run, m}));
    return put_json("loaded_model_by_run", list);
}

Result<std::map<std::string, bool>> SettingsStore::model_thinking() {
    auto value = TRY(setting("model_thinking", held_to(read_bool_map, [](const auto& m) { return model_ids_rule(m); })));
    return value.value_or(std::map<std::string, bool>{});
}

Result<> SettingsStore::set_model_thinking(const std::map<std::string, bool>& map) {
    TRY(check_model_ids("model_thinking", map));
    return put_json("model_thinking", map_json(map));
}

Result<std::map<std::string, ReasoningEffort>> SettingsStore::model_thinking_effort() {
    auto value = TRY(setting("model_thinking_effort",
                             held_to(read_enum_map<ReasoningEffort>, [](const auto& m) { return model_ids_rule(m); })));
    return value.value_or(std::map<std::string, ReasoningEffort>{});
}

Result<> SettingsStore::set_model_thinking_effort(const std::map<std::string, ReasoningEffort>& map) {
    TRY(check_model_ids("model_thinking_effort", map));
    json::Value object = json::Value::object();
    for (const auto& [id, level] : map) object[id] = enum_json(level);
    return put_json("model_thinking_effort", object);
}

Result<std::map<std::string, bool>> SettingsStore::slow_default_answered() {
    auto value =
        TRY(setting("slow_default_answered", held_to(read_bool_map, [](const auto& m) { return model_ids_rule(m); })));
    return value.value_or(std::map<std::string, bool>{});
}

Result<> SettingsStore::set_slow_default_answered_map(const std::map<std::string, bool>& map) {
    TRY(check_model_ids("slow_default_answered", map));
    return put_json("slow_default_answered", map_json(map));
}

Result<> SettingsStore::clear_slow_default_answered(std::string_view model_id) {
    auto map = TRY(slow_default_answered());
    // Forgets one model's answer and keeps the rest. An id that is not in the map changes nothing,
    // though the row is still written.
    map.erase(std::string(model_id));
    return put_json("slow_default_answered", map_json(map));
}

Result<std::uint32_t> SettingsStore::idle_unload_minutes() {
    auto value =
        TRY(setting("idle_unload_minutes", held_to([](const json::Value& v) { return read_integer(v, 0, UINT32_MAX, "u32"); },
                                                   idle_unload_rule)));
    // The rule has already held the value to 1440, so narrowing it cannot lose anything. A missing
    // or unreadable row gives 0.
    return static_cast<std::uint32_t>(value.value_or(0));
}

Result<> SettingsStore::set_idle_unload_minutes(std::uint32_t minutes) {
    TRY(by_rule("idle_unload_minutes", std::int64_t{minutes}, idle_unload_rule));
    return put_json("idle_unload_minutes", minutes);
}

// --- Voice and speech.

Result<std::optional<std::string>> SettingsStore::voice_name() {
    return setting("voice_name", held_to(read_string, voice_name_rule));
}

Result<> SettingsStore::set_voice_name(std::optional<std::string_view> name) {
    if (!name) return delete_key("voice_name");
    TRY(by_rule("voice_name", *name, voice_name_rule));
    return put_json("voice_name", std::string(*name));
}

Result<std::map<std::string, std::string>> SettingsStore::voice_by_lang() {
    auto value = TRY(setting("voice_by_lang", held_to(read_string_map, voice_by_lang_rule)));
    return value.value_or(std::map<std::string, std::string>{});
}

Result<> SettingsStore::set_voice_by_lang(const std::map<std::string, std::string>& map) {
    TRY(by_rule("voice_by_lang", map, voice_by_lang_rule));
    return put_json("voice_by_lang", map_json(map));
}

Result<float> SettingsStore::voice_rate() {
    // Past the setter's range (another version's, another device's) is
    // unreadable: speech is never asked for a rate it cannot take.
    auto value = TRY(setting("voice_rate", held_to(read_f32, voice_rate_rule)));
    return value.value_or(1.0f);
}

Result<> SettingsStore::set_voice_rate(float rate) {
    TRY(by_rule("voice_rate", rate, voice_rate_rule));
    return put_json("voice_rate", f32_json(rate));
}

Result<std::optional<std::string>> SettingsStore::speech_engine() {
    return setting("speech_engine", held_to(read_string, speech_engine_rule));
}

Result<> SettingsStore::set_speech_engine(std::optional<std::string_view> engine) {
    if (!engine) return delete_key("speech_engine");
    TRY(by_rule("speech_engine", *engine, speech_engine_rule));
    return put_json("speech_engine", std::string(*engine));
}

Result<std::optional<std::string>> SettingsStore::spoken_language() {
    return setting("spoken_language", held_to(read_string, spoken_language_rule));
}

Result<> SettingsStore::set_spoken_language(std::optional<std::string_view> code) {
    if (!code) return delete_key("spoken_language");
    TRY(by_rule("spoken_language", *code, spoken_language_rule));
    return put_json("spoken_language", std::string(*code));
}

// --- Privacy, network and housekeeping.

Result<PrivacySettings> SettingsStore::privacy() {
    const auto unreadable_before = unreadable_.size();
    auto value = TRY(setting("privacy", read_privacy));
    // No growth means the row read well or is missing; a missing one gives the defaults, with both
    // switches on.
    if (unreadable_.size() == unreadable_before) return value.value_or(PrivacySettings{});
    // Both members are privacy switches: a damaged record keeps the members
    // that still read and turns every other off, so memories stay out of
    // chats and no model is sent a chat to title it. The damage is named.
    PrivacySettings kept{false, false};
    // Reads the row again as raw text, because the typed read fails as a whole and hands back no
    // members. Text that is gone or does not parse leaves both switches off.
    auto text = TRY(stored_text("privacy"));
    if (!text) return kept;
    auto parsed = json::parse(*text);
    if (!parsed) return kept;
    auto member = [&](std::string_view name) {
        auto flag = json::required_bool(*parsed, name);
        // A member that is absent or not a boolean counts as off. With memory_in_chats true and
        // auto_titles 3, the first stays on and the second goes off.
        return flag && *flag;
    };
    kept.memory_in_chats = member("memory_in_chats");
    kept.auto_titles = member("auto_titles");
    return kept;
}
Result<> SettingsStore::set_privacy(const PrivacySettings& p) { return put_json("privacy", to_json(p)); }

Result<LocalServerSettings> SettingsStore::local_server() {
    auto value = TRY(setting("local_server", held_to(read_local_server, local_server_rule)));
    return value.value_or(LocalServerSettings{});
}

Result<> SettingsStore::set_local_server(const LocalServerSettings& server) {
    TRY(by_rule("local_server", server, local_server_rule));
    return put_json("local_server", to_json(server));
}

Result<MemoryCaptureMode> SettingsStore::memory_capture() {
    return enum_or("memory_capture", MemoryCaptureMode::ask);
}
Result<> SettingsStore::set_memory_capture(MemoryCaptureMode v) { return put_json("memory_capture", enum_json(v)); }
Result<SyncFrequency> SettingsStore::sync_frequency() {
    return enum_or("sync_frequency", SyncFrequency::automatic);
}
Result<> SettingsStore::set_sync_frequency(SyncFrequency v) { return put_json("sync_frequency", enum_json(v)); }
Result<MemorySaveMode> SettingsStore::memory_save_mode() {
    return enum_or("memory_save_mode", MemorySaveMode::ask);
}
Result<> SettingsStore::set_memory_save_mode(MemorySaveMode v) { return put_json("memory_save_mode", enum_json(v)); }

Result<std::vector<cloud::CloudProviderConfig>> SettingsStore::cloud_providers() {
    using List = std::vector<cloud::CloudProviderConfig>;
    auto value = TRY(setting("cloud_providers", [](const json::Value& v) -> json::Parsed<List> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        List out;
        for (const auto& item : v) {
            auto config = cloud::read_provider_config(item);
            // One config that does not read makes the whole list unreadable, and the answer is
            // then an empty list.
            if (!config) return std::unexpected(config.error());
            out.push_back(std::move(*config));
        }
        return out;
    }));
    return value.value_or(List{});
}

Result<> SettingsStore::set_cloud_providers(const std::vector<cloud::CloudProviderConfig>& providers) {
    json::Value list = json::Value::array();
    for (const auto& p : providers) list.push_back(cloud::to_json(p));
    return put_json("cloud_providers", list);
}

// Adds or removes one id by rewriting the list. Erasing first keeps an id from appearing twice,
// and an id added again moves to the end.
Result<> SettingsStore::edit_id_list(std::string_view key, std::string_view id, bool present) {
    auto list = TRY(text_list(key));
    std::erase(list, std::string(id));
    if (present) list.emplace_back(id);
    return put_json(key, string_list_json(list));
}

Result<std::vector<std::string>> SettingsStore::cloud_key_rejected() { return text_list("cloud_key_rejected"); }
Result<> SettingsStore::set_cloud_key_rejected(std::string_view id, bool rejected) {
    return edit_id_list("cloud_key_rejected", id, rejected);
}
// Written only when it changes: every reply from a server says it answered.
Result<> SettingsStore::set_cloud_answered(std::string_view id, bool answered) {
    const auto list = TRY(cloud_answered());
    // Compares whether the id is listed with whether it should be. Listed and answered, or
    // neither, means there is nothing to write.
    if ((std::ranges::find(list, id) != list.end()) == answered) return {};
    return edit_id_list("cloud_answered", id, answered);
}
Result<std::vector<std::string>> SettingsStore::cloud_profile_ok() { return text_list("cloud_profile_ok"); }
Result<> SettingsStore::set_cloud_profile_ok(std::string_view id, bool ok) {
    return edit_id_list("cloud_profile_ok", id, ok);
}

Result<> SettingsStore::set_web_search_enabled(bool on) {
    TRY(put_json("web_search_enabled", on));
    // Turning search off also resets the unmasked switch, so turning it on again later starts
    // masked. The main switch is written first; if this second write fails, web_search_unmasked()
    // still answers false while search is off.
    if (!on) TRY(put_json("web_search_unmasked", false));
    return {};
}

Result<bool> SettingsStore::web_search_unmasked() {
    // Unmasked has no meaning without search, so a leftover true in its own row is not consulted
    // while search is off.
    if (!TRY(web_search_enabled())) return false;
    return privacy_flag("web_search_unmasked", false, false);
}

Result<std::optional<std::string>> SettingsStore::web_search_endpoint() {
    auto value = TRY(
        setting("web_search_endpoint", held_to(read_string, web_search_endpoint_rule)));
    // The writer keeps it trimmed; a row with spaces round it is read as that.
    if (!value || text::is_blank(*value)) return std::optional<std::string>{};
    return std::optional<std::string>(text::trim(*value));
}

Result<> SettingsStore::set_web_search_endpoint(std::string_view endpoint) {
    TRY(by_rule("web_search_endpoint", endpoint, web_search_endpoint_rule));
    // A blank endpoint is stored as an empty string and the row stays; the getter turns it back
    // into an empty optional.
    return put_json("web_search_endpoint", std::string(text::trim(endpoint)));
}

Result<> SettingsStore::mark_crash_note_answered_all(const std::vector<std::string>& ids) {
    auto list = TRY(text_list("crash_note_answered_starts"));
    // An id already listed moves to the newest end, and one repeated within ids ends up listed
    // once. The row is written once for the whole batch.
    for (const auto& id : ids) {
        std::erase(list, id);
        list.push_back(id);
    }
    // Keeps the newest 32: with 30 stored and 5 new ids, the three oldest go.
    if (list.size() > 32) list.erase(list.begin(), list.end() - 32);
    return put_json("crash_note_answered_starts", string_list_json(list));
}

Result<std::optional<std::string>> SettingsStore::start_ready_id() { return setting("start_ready_id", read_string); }
Result<std::optional<std::string>> SettingsStore::previous_start_ready_id() {
    return setting("previous_start_ready_id", read_string);
}

// Not a setting with a default: an unreadable id stays an error, since a new
// one in its place would make this store a stranger to its peers.
Result<std::string> SettingsStore::data_id() {
    // Goes through get_json and not setting(), so damage ends the call here and never reaches the
    // code that makes a new id.
    if (auto stored = TRY(get_json("data_id", read_string))) return *stored;
    auto made = TRY(conn_.query_value<std::string>(fmt::format("SELECT {}", db::uuid_v4_sql)));
    if (!made) return std::unexpected(CoreError::storage("the id expression gave no row"));
    // Stored before it is returned: if the write fails the caller gets the error, not an id that
    // the next call would not know.
    TRY(put_json("data_id", *made));
    return *made;
}

// Deletes four rows one after another and stops at the first failure. The provider list under
// cloud_providers is not among them.
Result<> SettingsStore::clear_cloud_era_settings() {
    TRY(delete_key("cloud_profile_ok"));
    TRY(delete_key("cloud_key_rejected"));
    TRY(delete_key("cloud_answered"));
    TRY(delete_key("local_only"));
    return {};
}

// --- Free checks.

namespace {
// Folds the spellings of a modifier into one name; an empty answer means the part is not a
// modifier. The part must already be in lower case. The views returned are of literals, so they
// stay valid after the caller's string is gone.
std::string_view canonical_modifier(std::string_view part) {
    if (part == "alt" || part == "option") return "alt";
    if (part == "ctrl" || part == "control") return "control";
    if (part == "cmd" || part == "command" || part == "meta" || part == "super" || part == "cmdorctrl" ||
        part == "cmdorcontrol" || part == "commandorctrl" || part == "commandorcontrol")
        return "command";
    if (part == "shift") return "shift";
    return {};
}

struct Accelerator {
    // Holds views, so only the literals from canonical_modifier may go in; a view of the text
    // being read could dangle.
    std::set<std::string_view> modifiers;  // ordered by bytes, repeats removed
    std::string key;
    bool operator==(const Accelerator&) const = default;
};

// Splits at plus signs into a set of modifiers and one key, ignoring case and spaces round each
// part. "Option + Shift + K" gives alt and shift with the key k. No key, or more than one, gives
// nothing.
std::optional<Accelerator> read_accelerator(std::string_view text) {
    Accelerator accel;
    bool has_key = false;
    std::size_t start = 0;
    // A trailing plus leaves start equal to the size, where substr is still valid and gives an
    // empty part that is skipped. After the last part start is set one past the size, which ends
    // the loop.
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        auto part = text::trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
        if (part.empty()) continue;
        std::string lowered(part);
        // Only ASCII letters are lowered, so the bytes of other UTF-8 characters stay intact.
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (auto modifier = canonical_modifier(lowered); !modifier.empty()) {
            accel.modifiers.insert(modifier);
        } else {
            // A second part that is not a modifier, as in "Alt+K+J", makes the text unusable.
            if (has_key) return std::nullopt;
            has_key = true;
            accel.key = std::move(lowered);
        }
    }
    if (!has_key) return std::nullopt;
    return accel;
}
}  // namespace

std::optional<std::string> validate_quick_ask_accel(std::string_view text) {
    auto accel = read_accelerator(text);
    // Covers text with no key and text with two; a lone key such as "K" gets past this and is
    // stopped by the next test.
    if (!accel) return "needs a modifier and one key";
    if (accel->modifiers.empty()) return "needs Option, Command, Control or Shift";
    // Compared in folded form, so "shift+cmd+m" is caught as well, whatever the order or spelling.
    // The literal has exactly one key, so dereferencing its result is sound.
    if (*accel == *read_accelerator("CommandOrControl+Shift+M")) return "is already used for Quick capture";
    return std::nullopt;
}

// Trims the ends only and leaves inner spaces alone; nothing but spaces means no name. The result
// is its own string because trimmed is a view into the argument.
std::optional<std::string> clean_assistant_custom_name(std::string_view name) {
    auto trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_valid_spoken_language(std::string_view code) {
    // Must stay in byte order, because binary_search gives wrong answers on an unsorted range; a
    // new code goes in its sorted place and the count asserted below changes with it. The match is
    // exact, so "en" is found and "EN" is not.
    static constexpr std::string_view codes[] = {
        "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de", "el", "en", "es",
        "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "he", "hi", "hr", "ht", "hu", "hy", "id", "is", "it", "ja", "jw",
        "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt", "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my",
        "ne", "nl", "nn", "no", "oc", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr",
        "su", "sv", "sw", "ta", "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "zh"};
    static_assert(std::size(codes) == 98);
    return std::binary_search(std::begin(codes), std::end(codes), code);
}

}  // namespace tolvar::settings
