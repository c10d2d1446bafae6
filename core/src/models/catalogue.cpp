#include "models/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core_error.h"
#include "images/catalogue.h"
#include "inference/verification.h"
#include "json.h"
#include "models/hub_address.h"
#include "utf8.h"
#include "models/text.h"

namespace tolvar::models {

extern const EmbeddedFile embedded_catalogue[];
extern const std::size_t embedded_catalogue_count;

namespace {

using text::is_lower_hex;
using text::blank;

using json::Parsed;
using json::Value;

Parsed<std::uint32_t> as_u32(const Value& object, std::string_view name, std::optional<std::uint32_t> fallback = {}) {
    auto value = TRY(json::optional_u64(object, name));
    if (!value) {
        if (fallback) return *fallback;
        return std::unexpected(json::missing_field(name));
    }
    if (*value > UINT32_MAX) {
        return std::unexpected(json::JsonError{fmt::format("invalid value: integer `{}`, expected u32", *value)});
    }
    return static_cast<std::uint32_t>(*value);
}

Parsed<const Value*> object_member(const Value& object, std::string_view name) {
    const Value* member = TRY(json::required_member(object, name));
    if (!member->is_object()) return std::unexpected(json::invalid_type(*member, fmt::format("struct {}", name)));
    return member;
}

Parsed<Verified> read_verified(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Verified"));
    Verified out;
    out.loaded = TRY(json::required_bool(v, "loaded"));
    out.template_ok = TRY(json::required_bool(v, "template"));
    out.thinking_off = TRY(json::optional_bool(v, "thinkingOff")).value_or(false);
    out.vision = TRY(json::optional_bool(v, "vision")).value_or(false);
    out.tools = TRY(json::optional_bool(v, "tools")).value_or(false);
    out.memory = TRY(json::optional_bool(v, "memory")).value_or(false);
    if (auto ms = TRY(json::optional_u64(v, "startMs"))) {
        if (*ms > UINT32_MAX) return std::unexpected(json::JsonError{"invalid value: startMs, expected u32"});
        out.start_ms = static_cast<std::uint32_t>(*ms);
    }
    out.checked_on = TRY(json::optional_string(v, "checkedOn")).value_or("");
    return out;
}

Parsed<ModelRow> read_row(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ModelRow"));
    ModelRow row;
    row.id = TRY(json::required_string(v, "id"));
    row.name = TRY(json::required_string(v, "name"));
    row.family = TRY(json::required_string(v, "family"));
    row.quant = TRY(json::required_string(v, "quant"));
    row.repo = TRY(json::required_string(v, "repo"));
    row.filename = TRY(json::required_string(v, "filename"));
    row.revision = TRY(json::optional_string(v, "revision"));
    row.url = TRY(json::optional_string(v, "url"));
    row.size_bytes = TRY(json::required_u64(v, "size_bytes"));
    row.sha256 = TRY(json::optional_string(v, "sha256"));
    row.provider = TRY(json::required_string(v, "provider"));
    row.licence = TRY(json::required_string(v, "licence"));
    row.licence_url = TRY(json::required_string(v, "licence_url"));
    row.non_commercial = TRY(json::optional_bool(v, "non_commercial")).value_or(false);
    row.ctx_train = TRY(as_u32(v, "ctx_train"));

    const Value* caps = TRY(object_member(v, "capabilities"));
    row.capabilities.vision = TRY(json::required_bool(*caps, "vision"));
    row.capabilities.tools = TRY(json::required_bool(*caps, "tools"));
    row.capabilities.reasoning = TRY(json::required_bool(*caps, "reasoning"));
    row.capabilities.thinking_switch = TRY(json::optional_bool(*caps, "thinking_switch")).value_or(false);

    const Value* shape = TRY(object_member(v, "shape"));
    row.shape.layers = TRY(as_u32(*shape, "layers"));
    row.shape.embd = TRY(as_u32(*shape, "embd"));
    row.shape.heads = TRY(as_u32(*shape, "heads"));
    row.shape.kv_heads = TRY(as_u32(*shape, "kv_heads"));
    row.shape.key_dim = TRY(as_u32(*shape, "key_dim"));
    row.shape.value_dim = TRY(as_u32(*shape, "value_dim"));
    row.shape.vocab = TRY(as_u32(*shape, "vocab"));
    if (auto it = shape->find("sliding_window"); it != shape->end() && !it->is_null()) {
        row.shape.sliding_window = TRY(as_u32(*shape, "sliding_window"));
    }

    row.note = TRY(json::required_string(v, "note"));
    if (auto it = v.find("projector"); it != v.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(json::invalid_type(*it, "struct ProjectorFile"));
        ProjectorFile p;
        p.filename = TRY(json::required_string(*it, "filename"));
        p.url = TRY(json::optional_string(*it, "url"));
        p.size_bytes = TRY(json::required_u64(*it, "size_bytes"));
        p.sha256 = TRY(json::optional_string(*it, "sha256"));
        row.projector = std::move(p);
    }
    if (auto style = TRY(json::optional_string(v, "prompt_style"))) {
        static constexpr std::string_view names[] = {"standard", "no_system"};
        if (*style == "standard") row.prompt_style = PromptStyle::standard;
        else if (*style == "no_system") row.prompt_style = PromptStyle::no_system;
        else return std::unexpected(json::unknown_variant(*style, names));
    }
    if (auto it = v.find("verified"); it != v.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(json::invalid_type(*it, "a map"));
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            row.verified.emplace(entry.key(), TRY(read_verified(entry.value())));
        }
    }
    row.hub_verified = TRY(json::optional_bool(v, "hub_verified")).value_or(false);
    if (auto it = v.find("parts"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence"));
        for (const auto& part : *it) {
            if (!part.is_object()) return std::unexpected(json::invalid_type(part, "struct RowPart"));
            RowPart p;
            p.filename = TRY(json::required_string(part, "filename"));
            p.size_bytes = TRY(json::required_u64(part, "size_bytes"));
            p.sha256 = TRY(json::optional_string(part, "sha256"));
            row.parts.push_back(std::move(p));
        }
    }
    return row;
}

Parsed<std::vector<ModelRow>> read_rows(const Value& top, std::string_view name, bool required) {
    auto it = top.find(name);
    if (it == top.end()) {
        if (required) return std::unexpected(json::missing_field(name));
        return std::vector<ModelRow>{};
    }
    if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence"));
    std::vector<ModelRow> rows;
    for (const auto& element : *it) rows.push_back(TRY(read_row(element)));
    return rows;
}

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool has_white_space(std::string_view text) {
    if (!utf8::is_valid(text)) return false;
    for (std::size_t at = 0; at < text.size();)
        if (utf8::is_white_space(utf8::next(text, at))) return true;
    return false;
}

bool bare_gguf_name(std::string_view name) {
    return name.size() >= 5 && name.ends_with(".gguf") && name.find('/') == std::string_view::npos;
}

[[noreturn]] void fatal(std::string_view what, const std::string& error) {
    std::fprintf(stderr, "shipped catalogue.json must satisfy %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 error.c_str());
    std::abort();
}

template <class T>
T shipped_or_die(std::expected<T, std::string> parsed, std::string_view what) {
    if (!parsed) {
#if TOLVAR_TEST_HOOKS
        // A test catalogue that fails gives empty lists and its text, never a crash.
        if (std::getenv("TOLVAR_TEST_CATALOGUE")) {
            std::fprintf(stderr, "%s\n", parsed.error().c_str());
            return T{};
        }
#endif
        fatal(what, parsed.error());
    }
    return std::move(*parsed);
}

}  // namespace

bool ModelRow::is_memory_qualified() const { return catalogue::is_qualified_model(id, sha256.value_or("")); }

namespace catalogue {

bool is_qualified_model(std::string_view id, std::string_view sha256) {
    const std::string_view expected = inference::engine::qualified_model_sha256;
    // Until a qualified file is pinned the constant is empty; the model is
    // then known by its id alone.
    if (expected.empty()) return id == "granite-4.1-3b";
    if (sha256.size() != 64 || expected.size() != 64) return false;
    for (std::size_t i = 0; i < 64; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(sha256[i]) != lower(expected[i])) return false;
    }
    return true;
}

std::optional<std::string> check_row(const ModelRow& row, std::set<std::string>& seen, bool embedding_kind) {
    const std::string& id = row.id;
    bool id_ok = !id.empty();
    for (char c : id) id_ok = id_ok && is_id_byte(c);
    if (!id_ok) return fmt::format("row id '{}' must be [A-Za-z0-9._-]+", id);
    if (id.size() >= 7 && id.ends_with(".mmproj")) return fmt::format("row id '{}' may not end with .mmproj", id);
    if (!seen.insert(id).second) return fmt::format("duplicate row id '{}'", id);
    if (row.sha256 && !is_lower_hex(*row.sha256, 64)) return fmt::format("{}: sha256 must be 64 lowercase hex characters", id);
    if (blank(row.provider)) return fmt::format("{}: provider must name the maker", id);
    if (blank(row.licence)) return fmt::format("{}: licence must be named", id);
    if (row.licence_url.size() < 8 || !row.licence_url.starts_with("https://") || has_white_space(row.licence_url)) {
        return fmt::format("{}: licence_url must be an https link", id);
    }
    if (row.revision && !is_lower_hex(*row.revision, 40)) return fmt::format("{}: revision must be a 40-character commit", id);
    // The address can only be built from a commit; without one a given url cannot be right.
    if (row.url) {
        const std::string built = hub_file_address(row.repo, row.revision.value_or("{revision}"), row.filename);
        if (*row.url != built) return fmt::format("{}: url must be exactly {}", id, built);
    }
    if (!bare_gguf_name(row.filename)) return fmt::format("{}: filename must be a bare .gguf name", id);
    const auto& s = row.shape;
    if (row.size_bytes == 0 || row.ctx_train == 0 || s.layers == 0 || s.embd == 0 || s.heads == 0 || s.kv_heads == 0 ||
        s.key_dim == 0 || s.value_dim == 0 || s.vocab == 0) {
        return fmt::format("{}: size, shape and ctx_train must all be non-zero", id);
    }
    if (!row.parts.empty()) {
        if (row.parts.size() < 2) return fmt::format("{}: a split model has at least two parts", id);
        if (row.parts.front().filename != row.filename) return fmt::format("{}: the first part must be the row's filename", id);
        std::uint64_t sum = 0;
        for (const auto& part : row.parts) {
            if (!bare_gguf_name(part.filename) || part.size_bytes == 0)
                return fmt::format("{}: every part needs a bare .gguf name and a size", id);
            if (part.sha256 && !is_lower_hex(*part.sha256, 64))
                return fmt::format("{}: part sha256 must be 64 lowercase hex characters", id);
            sum += part.size_bytes;
        }
        if (sum != row.size_bytes) return fmt::format("{}: size_bytes must be the sum of the parts' sizes", id);
    }
    const auto& caps = row.capabilities;
    if (embedding_kind) {
        if (caps.vision || row.projector) return fmt::format("{}: an embedding row may not have vision or a projector", id);
        if (caps.thinking_switch && !caps.reasoning) return fmt::format("{}: a thinking switch needs the reasoning capability", id);
        return std::nullopt;
    }
    if (caps.vision && !row.projector) return fmt::format("{}: a vision row needs a pinned projector", id);
    if (caps.thinking_switch && !caps.reasoning) return fmt::format("{}: a thinking switch needs the reasoning capability", id);
    if (!row.projector) return std::nullopt;
    const auto& p = *row.projector;
    if (p.sha256 && !is_lower_hex(*p.sha256, 64)) return fmt::format("{}: projector sha256 must be 64 lowercase hex characters", id);
    if (!bare_gguf_name(p.filename)) return fmt::format("{}: projector filename must be a bare .gguf name", id);
    if (p.size_bytes == 0) return fmt::format("{}: projector size_bytes must be non-zero", id);
    if (p.url) {
        const std::string built = hub_file_address(row.repo, row.revision.value_or("{revision}"), p.filename);
        if (*p.url != built) return fmt::format("{}: projector url must be exactly {}", id, built);
    }
    return std::nullopt;
}

std::expected<File, std::string> parse_file_all(std::string_view text) {
    auto fail = [](const json::JsonError& e) { return std::unexpected(fmt::format("catalogue is not valid: {}", e.text())); };
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct File"));
    auto schema = as_u32(*doc, "schema");
    if (!schema) return fail(schema.error());
    File file;
    auto models = read_rows(*doc, "models", true);
    if (!models) return fail(models.error());
    auto embedding = read_rows(*doc, "embedding_models", false);
    if (!embedding) return fail(embedding.error());
    auto reranker = read_rows(*doc, "reranker_models", false);
    if (!reranker) return fail(reranker.error());
    if (*schema != 1) return std::unexpected(fmt::format("unknown catalogue schema {}", *schema));
    file.models = std::move(*models);
    file.embedding_models = std::move(*embedding);
    file.reranker_models = std::move(*reranker);
    std::set<std::string> seen;
    for (const auto& row : file.models)
        if (auto e = check_row(row, seen, false)) return std::unexpected(*e);
    for (const auto* list : {&file.embedding_models, &file.reranker_models})
        for (const auto& row : *list)
            if (auto e = check_row(row, seen, true)) return std::unexpected(*e);
    return file;
}

std::expected<std::pair<std::vector<ModelRow>, std::vector<ModelRow>>, std::string> parse_file(std::string_view text) {
    auto file = parse_file_all(text);
    if (!file) return std::unexpected(file.error());
    return std::pair{std::move(file->models), std::move(file->embedding_models)};
}

std::expected<std::vector<ModelRow>, std::string> parse(std::string_view text) {
    auto file = parse_file_all(text);
    if (!file) return std::unexpected(file.error());
    return std::move(file->models);
}

json::Value to_json(const ModelRow& row) {
    auto put_optional = [](json::Value& v, const char* key, const auto& value) {
        if (value) v[key] = *value;
    };
    json::Value v = json::Value::object();
    v["id"] = row.id;
    v["name"] = row.name;
    v["family"] = row.family;
    v["quant"] = row.quant;
    v["repo"] = row.repo;
    v["filename"] = row.filename;
    put_optional(v, "revision", row.revision);
    put_optional(v, "url", row.url);
    v["size_bytes"] = row.size_bytes;
    put_optional(v, "sha256", row.sha256);
    v["provider"] = row.provider;
    v["licence"] = row.licence;
    v["licence_url"] = row.licence_url;
    v["non_commercial"] = row.non_commercial;
    v["ctx_train"] = row.ctx_train;
    v["capabilities"] = {{"vision", row.capabilities.vision}, {"tools", row.capabilities.tools},
                         {"reasoning", row.capabilities.reasoning}, {"thinking_switch", row.capabilities.thinking_switch}};
    const auto& s = row.shape;
    v["shape"] = {{"layers", s.layers}, {"embd", s.embd}, {"heads", s.heads}, {"kv_heads", s.kv_heads},
                  {"key_dim", s.key_dim}, {"value_dim", s.value_dim}, {"vocab", s.vocab}};
    put_optional(v["shape"], "sliding_window", s.sliding_window);
    v["note"] = row.note;
    if (row.projector) {
        json::Value p = json::Value::object();
        p["filename"] = row.projector->filename;
        put_optional(p, "url", row.projector->url);
        p["size_bytes"] = row.projector->size_bytes;
        put_optional(p, "sha256", row.projector->sha256);
        v["projector"] = std::move(p);
    }
    v["prompt_style"] = row.prompt_style == PromptStyle::no_system ? "no_system" : "standard";
    if (row.hub_verified) v["hub_verified"] = true;
    if (!row.parts.empty()) {
        json::Value parts = json::Value::array();
        for (const auto& part : row.parts) {
            json::Value p = json::Value::object();
            p["filename"] = part.filename;
            p["size_bytes"] = part.size_bytes;
            put_optional(p, "sha256", part.sha256);
            parts.push_back(std::move(p));
        }
        v["parts"] = std::move(parts);
    }
    return v;
}

std::string shipped_text() {
#if TOLVAR_TEST_HOOKS
    if (const char* path = std::getenv("TOLVAR_TEST_CATALOGUE")) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
#endif
    return std::string(embedded_catalogue[0].bytes);
}

const std::vector<ModelRow>& chat_rows() {
    static const std::vector<ModelRow> rows = shipped_or_die(parse(shipped_text()), "catalogue::parse");
    return rows;
}

const std::vector<ModelRow>& embedding_rows() {
    static const std::vector<ModelRow> rows = [] {
        auto pair = shipped_or_die(parse_file(shipped_text()), "catalogue::parse_file");
        return std::move(pair.second);
    }();
    return rows;
}

const std::vector<ModelRow>& reranker_rows() {
    static const std::vector<ModelRow> rows = [] {
        auto file = shipped_or_die(parse_file_all(shipped_text()), "catalogue::parse_file_all");
        return std::move(file.reranker_models);
    }();
    return rows;
}

const std::vector<ModelRow>& projector_rows() {
    static const std::vector<ModelRow> rows = [] {
        std::vector<ModelRow> out;
        for (const auto& row : chat_rows())
            if (auto p = projector_row(row)) out.push_back(std::move(*p));
        return out;
    }();
    return rows;
}

std::optional<ModelRow> projector_row(const ModelRow& row) {
    if (!row.projector) return std::nullopt;
    ModelRow p = row;
    p.id = row.id + ".mmproj";
    p.name = row.name + " picture part";
    p.filename = row.projector->filename;
    p.url = row.projector->url;
    p.sha256 = row.projector->sha256;
    p.size_bytes = row.projector->size_bytes;
    p.note.clear();
    p.projector.reset();
    p.parts.clear();
    p.capabilities = {};
    return p;
}

const ModelRow* find(std::string_view id) {
    for (const auto* list : {&chat_rows(), &projector_rows(), &embedding_rows(), &reranker_rows()})
        for (const auto& row : *list)
            if (row.id == id) return &row;
    return nullptr;
}

bool is_picture_only(std::string_view architecture, std::string_view id) {
    if (architecture.size() == 4) {
        bool clip = true;
        for (std::size_t i = 0; i < 4; ++i) {
            char c = architecture[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            clip = clip && c == "clip"[i];
        }
        if (clip) return true;
    }
    for (const auto& row : images::catalogue::picture_model_rows())
        if (row.id == id) return true;
    return false;
}

}  // namespace catalogue
}  // namespace tolvar::models
