/*
 * Converts setting records to JSON and back, and decides whether a reply preset can be used. The
 * record readers open the object, take its members one by one and return the first failure, so a
 * half-read record never comes out. Integers are range-checked as 64-bit values and narrowed only
 * when the result is built. The member names are the stored form, so a writer and its reader must
 * change together.
 */
#include "settings/records.h"

#include "settings/text_rules.h"
#include "utf8.h"

namespace tolvar::settings {

namespace {
// Declares var in the surrounding scope as the whole expected, so later code reads the value as
// *var. It expands to two statements and cannot be the body of an if without braces.
#define READ_OR_FAIL(var, expr)                                   \
    auto var = (expr);                                            \
    if (!var) return std::unexpected(std::move(var).error())

json::Parsed<std::int64_t> read_u32(const json::Value& v) { return read_integer(v, 0, UINT32_MAX, "u32"); }
json::Parsed<std::int64_t> read_i32(const json::Value& v) { return read_integer(v, INT32_MIN, INT32_MAX, "i32"); }
}  // namespace

// Trims only for the test; the preset itself is not changed. The limits are inclusive: a name of
// 64 characters and an instruction of 2000 pass. Unshown characters are refused in the name only.
bool ReplyPreset::is_readable(const ReplyPreset& p) {
    auto id = text::trim(p.id), name = text::trim(p.name), instruction = text::trim(p.instruction);
    if (id.empty() || name.empty() || instruction.empty()) return false;
    if (text::char_count(name) > 64 || utf8::has_unshown(name)) return false;
    return text::char_count(instruction) <= 2000;
}

json::Value to_json(const WindowState& s) {
    json::Value out = json::Value::object();
    out["width"] = s.width;
    out["height"] = s.height;
    out["x"] = s.x;
    out["y"] = s.y;
    out["maximized"] = s.maximized;
    return out;
}

json::Parsed<WindowState> read_window_state(const json::Value& value) {
    READ_OR_FAIL(r, RecordReader::open(value, "WindowState"));
    READ_OR_FAIL(width, r->required("width", read_u32));
    READ_OR_FAIL(height, r->required("height", read_u32));
    // Positions are signed, since a window can lie left of or above the origin.
    READ_OR_FAIL(x, r->required("x", read_i32));
    READ_OR_FAIL(y, r->required("y", read_i32));
    READ_OR_FAIL(maximized, r->required("maximized", read_bool));
    return WindowState{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height),
                       static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y), *maximized};
}

json::Value to_json(const ReplyPreset& p) {
    json::Value out = json::Value::object();
    out["id"] = p.id;
    out["instruction"] = p.instruction;
    out["name"] = p.name;
    return out;
}

// The first two kinds are plain strings and ignore path; a draft model becomes an object such as
// {"draft_model": "a.bin"}.
json::Value to_json(const SpecMode& mode) {
    switch (mode.kind) {
        case SpecMode::Kind::off: return "off";
        case SpecMode::Kind::n_gram: return "n_gram";
        case SpecMode::Kind::draft_model: {
            json::Value out = json::Value::object();
            out["draft_model"] = mode.path;
            return out;
        }
    }
    // Reached only if kind holds a number that is none of the enumerators.
    return "off";
}

json::Parsed<SpecMode> read_spec_mode(const json::Value& value) {
    static constexpr std::string_view expected = "`off`, `n_gram`, `draft_model`";
    // Must come before the general one-member case below, which accepts only null as the member's
    // value and would refuse a path.
    if (value.is_object() && value.size() == 1 && value.begin().key() == "draft_model") {
        READ_OR_FAIL(path, read_string(value.begin().value()));
        return SpecMode{SpecMode::Kind::draft_model, std::move(*path)};
    }
    std::string text;
    // {"off": null} is read just like "off".
    if (value.is_string()) text = value.get<std::string>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) text = value.begin().key();
    else return std::unexpected(json::invalid_type(value, "enum SpecMode"));
    if (text == "off") return SpecMode{SpecMode::Kind::off, {}};
    if (text == "n_gram") return SpecMode{SpecMode::Kind::n_gram, {}};
    // The bare string names a known kind but carries no path, so it gets its own message instead
    // of "unknown variant".
    if (text == "draft_model")
        return std::unexpected(json::JsonError{"invalid type: unit variant, expected newtype variant"});
    return std::unexpected(json::JsonError{fmt::format("unknown variant `{}`, expected one of {}", text, expected)});
}

json::Value to_json(const ModelSettings& s) {
    json::Value out = json::Value::object();
    out["ctx_size"] = s.ctx_size;
    out["n_gpu_layers"] = s.n_gpu_layers;
    out["flash_attn"] = s.flash_attn;
    out["cache_type_k"] = enum_json(s.cache_type_k);
    out["cache_type_v"] = enum_json(s.cache_type_v);
    out["threads"] = s.threads ? json::Value(*s.threads) : json::Value(nullptr);
    out["spec_mode"] = to_json(s.spec_mode);
    out["storage_streaming"] = s.storage_streaming;
    return out;
}

// Only threads and storage_streaming may be absent; any other missing member fails the whole
// record.
json::Parsed<ModelSettings> read_model_settings(const json::Value& value) {
    READ_OR_FAIL(r, RecordReader::open(value, "ModelSettings"));
    READ_OR_FAIL(ctx, r->required("ctx_size", read_u32));
    READ_OR_FAIL(layers, r->required("n_gpu_layers", read_i32));
    READ_OR_FAIL(flash, r->required("flash_attn", read_bool));
    READ_OR_FAIL(cache_k, r->required("cache_type_k", read_enum<CacheKind>));
    READ_OR_FAIL(cache_v, r->required("cache_type_v", read_enum<CacheKind>));
    READ_OR_FAIL(threads, r->optional("threads", read_u32));
    READ_OR_FAIL(spec, r->required("spec_mode", read_spec_mode));
    READ_OR_FAIL(streaming, r->optional("storage_streaming", read_bool));
    ModelSettings s;
    s.ctx_size = static_cast<std::uint32_t>(*ctx);
    s.n_gpu_layers = static_cast<std::int32_t>(*layers);
    s.flash_attn = *flash;
    s.cache_type_k = *cache_k;
    s.cache_type_v = *cache_v;
    // The first star opens the expected, already checked by the macro, and the second the
    // optional; absent threads stay unset.
    if (*threads) s.threads = static_cast<std::uint32_t>(**threads);
    s.spec_mode = std::move(*spec);
    // Records without this member read as streaming off.
    s.storage_streaming = streaming->value_or(false);
    return s;
}

json::Value to_json(const PrivacySettings& p) {
    json::Value out = json::Value::object();
    out["memory_in_chats"] = p.memory_in_chats;
    out["auto_titles"] = p.auto_titles;
    return out;
}

json::Parsed<PrivacySettings> read_privacy(const json::Value& value) {
    READ_OR_FAIL(r, RecordReader::open(value, "PrivacySettings"));
    READ_OR_FAIL(memory, r->required("memory_in_chats", read_bool));
    READ_OR_FAIL(titles, r->required("auto_titles", read_bool));
    // Both values are bool and passed by position, so swapping them would compile and silently
    // exchange the two settings.
    return PrivacySettings{*memory, *titles};
}

json::Value to_json(const LocalServerSettings& s) {
    json::Value out = json::Value::object();
    out["enabled"] = s.enabled;
    out["port"] = s.port;
    return out;
}

json::Parsed<LocalServerSettings> read_local_server(const json::Value& value) {
    READ_OR_FAIL(r, RecordReader::open(value, "LocalServerSettings"));
    READ_OR_FAIL(enabled, r->required("enabled", read_bool));
    // The range check comes before the cast to 16 bits, where 70000 would turn into 4464. Port 0
    // is accepted here.
    READ_OR_FAIL(port, r->required("port", [](const json::Value& v) { return read_integer(v, 0, 65535, "u16"); }));
    return LocalServerSettings{*enabled, static_cast<std::uint16_t>(*port)};
}

}  // namespace tolvar::settings
