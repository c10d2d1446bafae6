#include "models/hub.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core_error.h"
#include "images/catalogue.h"
#include "models/catalogue_pins.h"
#include "models/display_name.h"
#include "models/gguf.h"
#include "models/hub_address.h"
#include "models/text.h"
#include "utf8.h"

namespace tolvar::models {

using text::contains;
using text::is_lower_hex;
using text::lower;

namespace {

using text::blank;
using text::string_list;

bool repo_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool id_byte(char c) { return repo_byte(c); }

// A text usable as a model id, and so as a file name in the model folders.
bool safe_model_id(std::string_view id) {
    return !id.empty() && id.front() != '.' && std::all_of(id.begin(), id.end(), id_byte);
}

std::optional<double> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool counts_as_gated(const json::Value* gated) {
    return gated && !gated->is_null() && !(gated->is_boolean() && !gated->get<bool>());
}


const json::Value* member(const json::Value& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

struct RawSibling {
    std::string rfilename;
    bool has_lfs = false;
    std::string sha256;
    std::uint64_t size = 0;
};

struct RawRepo {
    std::string id;
    std::string sha;
    bool gated = false;
    std::optional<std::string> pipeline_tag;
    std::vector<std::string> tags;
    std::optional<std::string> license;
    std::vector<RawSibling> siblings;
    bool has_gguf = false;
    std::optional<std::string> architecture;
    std::optional<std::string> chat_template;
};

json::Parsed<RawRepo> read_raw_repo(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct RawRepo"));
    RawRepo r;
    r.id = TRY(json::required_string(v, "id"));
    r.sha = TRY(json::optional_string(v, "sha")).value_or("");
    r.gated = counts_as_gated(member(v, "gated"));
    r.pipeline_tag = TRY(json::optional_string(v, "pipeline_tag"));
    r.tags = TRY(string_list(v, "tags"));
    if (const auto* card = member(v, "cardData"); card && !card->is_null()) {
        if (!card->is_object()) return std::unexpected(json::invalid_type(*card, "struct RawCard"));
        r.license = TRY(json::optional_string(*card, "license"));
    }
    if (const auto* siblings = member(v, "siblings"); siblings && !siblings->is_null()) {
        if (!siblings->is_array()) return std::unexpected(json::invalid_type(*siblings, "a sequence"));
        for (const auto& s : *siblings) {
            if (!s.is_object()) return std::unexpected(json::invalid_type(s, "struct RawSibling"));
            RawSibling sibling;
            sibling.rfilename = TRY(json::required_string(s, "rfilename"));
            if (const auto* lfs = member(s, "lfs"); lfs && !lfs->is_null()) {
                if (!lfs->is_object()) return std::unexpected(json::invalid_type(*lfs, "struct RawLfs"));
                sibling.has_lfs = true;
                sibling.sha256 = TRY(json::required_string(*lfs, "sha256"));
                sibling.size = TRY(json::required_u64(*lfs, "size"));
            }
            r.siblings.push_back(std::move(sibling));
        }
    }
    if (const auto* gguf = member(v, "gguf"); gguf && !gguf->is_null()) {
        if (!gguf->is_object()) return std::unexpected(json::invalid_type(*gguf, "struct RawGguf"));
        r.has_gguf = true;
        r.architecture = TRY(json::optional_string(*gguf, "architecture"));
        r.chat_template = TRY(json::optional_string(*gguf, "chat_template"));
    }
    return r;
}

json::Value projector_json(const ProjectorFile& p) {
    json::Value v = json::Value::object();
    v["filename"] = p.filename;
    v["url"] = p.url.value_or("");
    v["size_bytes"] = p.size_bytes;
    v["sha256"] = p.sha256.value_or("");
    return v;
}

json::JsonError refused(std::string_view what) { return json::JsonError{fmt::format("invalid value: {}", what)}; }

// Pin tables. Rows live in deques so every reference handed out stays valid.
struct PinTables {
    std::mutex rows_lock;
    std::deque<ModelRow> rows;
    std::mutex hidden_lock;
    std::set<std::string, std::less<>> hidden;
    std::mutex parts_lock;
    std::vector<std::pair<std::string, std::vector<HubFile>>> parts;
    std::mutex part_rows_lock;
    std::map<std::string, std::deque<ModelRow>, std::less<>> part_rows;
};

PinTables& tables() {
    static PinTables t;
    return t;
}

const ModelRow* find_pinned_locked(const PinTables& t, std::string_view id) {
    for (const auto& row : t.rows)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace

json::Value to_json(const HubFile& f) {
    json::Value v = json::Value::object();
    v["id"] = f.id;
    v["repo"] = f.repo;
    v["filename"] = f.filename;
    v["quant"] = f.quant;
    v["size_bytes"] = f.size_bytes;
    v["sha256"] = f.sha256;
    v["revision"] = f.revision;
    v["licence"] = f.licence;
    v["parts"] = json::Value::array();
    for (const auto& part : f.parts) v["parts"].push_back(to_json(part));
    if (f.projector) v["projector"] = projector_json(*f.projector);
    return v;
}

json::Parsed<HubFile> read_hub_file(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct HubFile"));
    HubFile f;
    f.id = TRY(json::required_string(v, "id"));
    f.repo = TRY(json::required_string(v, "repo"));
    f.filename = TRY(json::required_string(v, "filename"));
    f.quant = TRY(json::required_string(v, "quant"));
    f.size_bytes = TRY(json::required_u64(v, "size_bytes"));
    f.sha256 = TRY(json::required_string(v, "sha256"));
    f.revision = TRY(json::required_string(v, "revision"));
    f.licence = TRY(json::required_string(v, "licence"));
    if (const auto* parts = member(v, "parts"); parts && !parts->is_null()) {
        if (!parts->is_array()) return std::unexpected(json::invalid_type(*parts, "a sequence"));
        for (const auto& part : *parts) f.parts.push_back(TRY(read_hub_file(part)));
    }
    if (const auto* p = member(v, "projector"); p && !p->is_null()) {
        if (!p->is_object()) return std::unexpected(json::invalid_type(*p, "struct ProjectorFile"));
        ProjectorFile projector;
        projector.filename = TRY(json::required_string(*p, "filename"));
        projector.url = TRY(json::required_string(*p, "url"));
        projector.size_bytes = TRY(json::required_u64(*p, "size_bytes"));
        projector.sha256 = TRY(json::required_string(*p, "sha256"));
        if (!hub::valid_filename(projector.filename)) return std::unexpected(refused("projector filename"));
        if (!is_lower_hex(*projector.sha256, 64)) return std::unexpected(refused("projector sha256"));
        if (*projector.url != hub_file_address(f.repo, f.revision, projector.filename)) {
            return std::unexpected(refused("projector url"));
        }
        f.projector = std::move(projector);
    }
    // The names end up in paths and addresses: refuse anything that could leave them.
    if (!safe_model_id(f.id)) return std::unexpected(refused("id"));
    if (!hub::valid_repo(f.repo)) return std::unexpected(refused("repo"));
    if (!hub::valid_filename(f.filename)) return std::unexpected(refused("filename"));
    if (!is_lower_hex(f.sha256, 64)) return std::unexpected(refused("sha256"));
    if (!is_lower_hex(f.revision, 40)) return std::unexpected(refused("revision"));
    return f;
}

namespace hub {

bool valid_repo(std::string_view repo) {
    if (contains(repo, "..")) return false;
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
    const std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
    for (std::string_view part : {owner, name}) {
        if (part.empty() || part.front() == '.') return false;
        if (!std::all_of(part.begin(), part.end(), repo_byte)) return false;
    }
    return true;
}

bool valid_filename(std::string_view name) {
    if (name.starts_with('.') || contains(name, "..") || contains(name, "/")) return false;
    if (!name.ends_with(".gguf") || name.size() < 6) return false;
    const std::string_view stem = name.substr(0, name.size() - 5);
    return std::all_of(stem.begin(), stem.end(), repo_byte);
}

bool is_auxiliary_gguf(std::string_view name) {
    const std::string n = lower(name);
    if (contains(n, "mmproj")) return true;
    if (n.starts_with("tokenizer") || contains(n, "-tokenizer") || contains(n, "_tokenizer")) return true;
    if (n.starts_with("vocoder") || contains(n, "-vocoder") || contains(n, "_vocoder")) return true;
    if (n == "imatrix.gguf" || n.starts_with("imatrix-") || n.starts_with("imatrix_") || n.ends_with("-imatrix.gguf") ||
        n.ends_with("_imatrix.gguf")) {
        return true;
    }
    if (n.starts_with("adapter") || contains(n, "-adapter")) return true;
    return n.starts_with("lora") || contains(n, "-lora");
}

std::string hub_model_id(std::string_view repo, std::string_view filename, std::string_view sha256) {
    std::string_view stem = filename;
    if (stem.ends_with(".gguf")) stem.remove_suffix(5);
    std::string replaced;
    for (std::size_t i = 0; i < repo.size(); ++i) {
        if (repo[i] == '/') replaced += "--";
        else replaced += repo[i];
    }
    const std::string formed = fmt::format("hf--{}--{}", replaced, stem);
    std::string id;
    for (std::size_t at = 0; at < formed.size();) {
        const unsigned char c = static_cast<unsigned char>(formed[at]);
        if (c < 0x80) {
            id += id_byte(static_cast<char>(c)) ? static_cast<char>(c) : '-';
            ++at;
            continue;
        }
        // One "-" for a whole multi-byte character (or for one stray byte).
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (at + length > formed.size() || !utf8::is_valid(std::string_view(formed).substr(at, length))) length = 1;
        id += '-';
        at += length;
    }
    if (id.size() > 120) {
        id.resize(107);
        id += "-";
        id += sha256.substr(0, 12);
    }
    return id;
}

std::string quant_from_filename(std::string_view name) {
    if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.remove_suffix(5);
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '-' || name[i] == '.') {
            segments.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        const std::string u = text::upper(*it);
        if (is_quant_tag(u)) return u;
    }
    return "unknown";
}

std::uint64_t estimate_q4_size_bytes(std::string_view repo) {
    const std::string_view name = text::name_part_of(repo);
    std::optional<double> best;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != ' ' && name[i] != '-' && name[i] != '_') continue;
        std::string_view token = name.substr(start, i - start);
        start = i + 1;
        if (utf8::is_valid(token)) token = utf8::trim(token);
        if (token.size() < 2) continue;
        const std::string t = text::upper(token);
        std::string_view view = t;
        if (view.starts_with('A') && view.ends_with('B') && view.size() > 2 && parse_number(view.substr(1, view.size() - 2))) continue;
        std::string_view number = view.starts_with('E') ? view.substr(1) : view;
        std::optional<double> candidate;
        if (number.ends_with('B')) {
            if (auto n = parse_number(number.substr(0, number.size() - 1)); n && *n >= 0.1 && *n <= 1000) candidate = *n;
        }
        if (!candidate && view.ends_with('M')) {
            if (auto n = parse_number(view.substr(0, view.size() - 1)); n && *n >= 50 && *n <= 999) candidate = *n / 1000;
        }
        if (candidate && (!best || *candidate > *best)) best = candidate;
    }
    if (!best) return 4'831'838'208ull;
    const auto bytes = static_cast<std::uint64_t>(*best * 0.62 * 1073741824.0);
    return std::max<std::uint64_t>(bytes, 134'217'728ull);
}

std::uint8_t hub_repo_rank_tier(std::string_view repo) {
    static constexpr std::string_view words[] = {"uncensored", "abliterated", "heretic", "aggressive",
                                                 "jailbreak",  "nsfw",        "obliterated", "lorablated"};
    static constexpr std::string_view trusted[] = {"qwen", "google", "nvidia", "unsloth", "allenai", "ggml-org",
                                                   "liquidai", "microsoft", "mistralai", "meta-llama", "ibm-granite",
                                                   "deepseek-ai", "huggingfacetb"};
    const std::string r = lower(repo);
    for (auto w : words)
        if (contains(r, w)) return 2;
    const std::string_view owner = text::owner_of(r);
    for (auto t : trusted)
        if (owner == t) return 0;
    return 1;
}

bool is_media_generation_hit(std::string_view repo, const std::optional<std::string>& pipeline_tag,
                             const std::vector<std::string>& tags) {
    static constexpr std::string_view kinds[] = {"text-to-image", "text-to-video", "text-to-audio", "image-to-image",
                                                 "image-to-video", "text-to-speech", "unconditional-image-generation"};
    auto is_kind = [](std::string_view t) { return std::find(std::begin(kinds), std::end(kinds), t) != std::end(kinds); };
    if (pipeline_tag && is_kind(lower(*pipeline_tag))) return true;
    for (const auto& tag : tags) {
        const std::string t = lower(tag);
        if (is_kind(t) || t == "diffusers") return true;
    }
    const std::string name = lower(text::name_part_of(repo));
    return name.starts_with("qwen-image") || name.starts_with("flux.") || name.starts_with("flux-") ||
           contains(name, "-qwen-image") || contains(name, "stable-diffusion");
}

std::expected<std::vector<HubSearchHit>, HubAnswerError> parse_search(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_array()) return std::unexpected(HubAnswerError::Unreadable);
    struct Hit { std::string repo; std::uint8_t tier; };
    std::vector<Hit> kept;
    for (const auto& element : *doc) {
        if (!element.is_object()) return std::unexpected(HubAnswerError::Unreadable);
        auto id = json::required_string(element, "id");
        auto is_private = json::optional_bool(element, "private");
        auto tags = string_list(element, "tags");
        auto pipeline = json::optional_string(element, "pipeline_tag");
        if (!id || !is_private || !tags || !pipeline) return std::unexpected(HubAnswerError::Unreadable);
        if (is_private->value_or(false) || counts_as_gated(member(element, "gated")) || !valid_repo(*id) ||
            is_media_generation_hit(*id, *pipeline, *tags)) {
            continue;
        }
        kept.push_back({*id, hub_repo_rank_tier(*id)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Hit& a, const Hit& b) { return a.tier < b.tier; });
    std::vector<HubSearchHit> hits;
    for (std::size_t i = 0; i < kept.size() && i < 20; ++i) hits.push_back({kept[i].repo});
    return hits;
}

std::expected<HubRepoFiles, HubAnswerError> parse_repo(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(HubAnswerError::Unreadable);
    auto raw = read_raw_repo(*doc);
    if (!raw) return std::unexpected(HubAnswerError::Unreadable);
    if (raw->gated) return std::unexpected(HubAnswerError::NeedsAccount);
    if (!valid_repo(raw->id) || !is_lower_hex(raw->sha, 40)) return std::unexpected(HubAnswerError::Unreadable);

    HubRepoFiles out;
    out.repo = raw->id;
    out.revision = raw->sha;
    out.licence = raw->license.value_or("unknown");

    const RawSibling* chosen = nullptr;
    std::pair<int, std::uint64_t> chosen_key{};
    for (const auto& s : raw->siblings) {
        const std::string name = lower(s.rfilename);
        if (!valid_filename(s.rfilename) || !contains(name, "mmproj") || !s.has_lfs || !is_lower_hex(s.sha256, 64)) continue;
        const int rank = contains(name, "q8_0") ? 0 : contains(name, "bf16") ? 2 : contains(name, "f16") ? 1 : 3;
        const std::pair key{rank, s.size};
        if (!chosen || key < chosen_key) {
            chosen = &s;
            chosen_key = key;
        }
    }
    std::optional<ProjectorFile> projector;
    if (chosen) {
        projector = ProjectorFile{chosen->rfilename, hub_file_address(raw->id, raw->sha, chosen->rfilename), chosen->size,
                                  chosen->sha256};
    }

    bool vision = projector.has_value();
    for (const auto& s : raw->siblings) {
        const std::string name = lower(s.rfilename);
        if (name.ends_with(".gguf") && contains(name, "mmproj")) vision = true;
    }
    if (raw->pipeline_tag) {
        const std::string p = lower(*raw->pipeline_tag);
        vision = vision || p == "any-to-any" || p == "image-to-text" || p == "image-text-to-text" || p == "visual-question-answering";
    }
    for (const auto& tag : raw->tags) {
        const std::string t = lower(tag);
        vision = vision || t == "vision" || t == "multimodal" || t == "image-text-to-text";
    }

    if (raw->has_gguf && raw->chat_template) {
        out.capabilities = detect_template_capabilities(*raw->chat_template);
        out.capabilities.vision = has_template_vision_markers(*raw->chat_template);
    }
    out.capabilities.vision = out.capabilities.vision || vision;

    struct Group {
        std::string prefix;
        std::uint32_t count;
        std::vector<std::pair<std::uint32_t, HubFile>> parts;
    };
    std::vector<Group> groups;
    for (const auto& s : raw->siblings) {
        if (!s.has_lfs || !valid_filename(s.rfilename) || is_auxiliary_gguf(s.rfilename) || !is_lower_hex(s.sha256, 64)) continue;
        HubFile file{hub_model_id(raw->id, s.rfilename, s.sha256), raw->id, s.rfilename, quant_from_filename(s.rfilename),
                     s.size, s.sha256, raw->sha, out.licence, {}, projector};
        const auto part = split::parse(s.rfilename);
        const auto prefix = split::prefix(s.rfilename);
        if (part && prefix) {
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const Group& g) { return g.prefix == *prefix && g.count == part->second; });
            if (group == groups.end()) group = groups.insert(groups.end(), Group{*prefix, part->second, {}});
            group->parts.emplace_back(part->first, std::move(file));
        } else {
            out.files.push_back(std::move(file));
        }
    }
    for (auto& group : groups) {
        std::stable_sort(group.parts.begin(), group.parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        bool complete = group.parts.size() == group.count;
        for (std::size_t i = 0; complete && i < group.parts.size(); ++i) complete = group.parts[i].first == i + 1;
        if (!complete) continue;
        HubFile set = group.parts.front().second;
        set.size_bytes = 0;
        for (auto& [index, part] : group.parts) {
            set.size_bytes += part.size_bytes;
            set.parts.push_back(std::move(part));
        }
        out.files.push_back(std::move(set));
    }
    if (raw->has_gguf) {
        HubGgufSummary summary;
        if (raw->architecture && !blank(*raw->architecture)) summary.architecture = raw->architecture;
        summary.has_chat_template = raw->chat_template && !blank(*raw->chat_template);
        out.gguf = summary;
    }
    return out;
}

ModelRow row_from_file(const HubFile& f) {
    ModelRow row;
    row.id = f.id;
    std::string_view name = f.filename;
    if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.remove_suffix(5);
    row.name = std::string(name);
    row.family = f.repo;
    row.provider = std::string(text::owner_of(f.repo));
    row.quant = f.quant;
    row.filename = f.filename;
    row.repo = f.repo;
    row.revision = f.revision;
    row.sha256 = f.sha256;
    row.licence = f.licence;
    row.size_bytes = f.size_bytes;
    row.projector = f.projector;
    row.url = hub_file_address(f.repo, f.revision, f.filename);
    row.licence_url = hub_repo_address(f.repo);
    row.note = "From Hugging Face search";
    row.capabilities.vision = f.projector.has_value();
    return row;
}

const ModelRow& pin(const HubFile& file) {
    auto& t = tables();
    std::lock_guard rows_guard(t.rows_lock);
    const ModelRow* row = find_pinned_locked(t, file.id);
    if (!row) row = &t.rows.emplace_back(row_from_file(file));
    if (file.projector) {
        HubFile projector;
        projector.id = file.id + ".mmproj";
        projector.repo = file.repo;
        projector.revision = file.revision;
        projector.licence = file.licence;
        projector.filename = file.projector->filename;
        projector.sha256 = file.projector->sha256.value_or("");
        projector.size_bytes = file.projector->size_bytes;
        projector.quant = quant_from_filename(projector.filename);
        if (!find_pinned_locked(t, projector.id)) t.rows.push_back(row_from_file(projector));
        std::lock_guard hidden_guard(t.hidden_lock);
        t.hidden.insert(projector.id);
    }
    if (!file.parts.empty()) {
        {
            std::lock_guard hidden_guard(t.hidden_lock);
            for (const auto& part : file.parts) {
                if (part.id == file.id) continue;
                if (!find_pinned_locked(t, part.id)) t.rows.push_back(row_from_file(part));
                t.hidden.insert(part.id);
            }
        }
        std::lock_guard parts_guard(t.parts_lock);
        const bool known = std::any_of(t.parts.begin(), t.parts.end(), [&](const auto& e) { return e.first == file.id; });
        if (!known) t.parts.emplace_back(file.id, file.parts);
    }
    return *row;
}

const ModelRow* pinned(std::string_view id) {
    auto& t = tables();
    std::lock_guard guard(t.rows_lock);
    return find_pinned_locked(t, id);
}

std::vector<const ModelRow*> pinned_rows() {
    auto& t = tables();
    std::lock_guard rows_guard(t.rows_lock);
    std::set<std::string, std::less<>> hidden;
    {
        std::lock_guard hidden_guard(t.hidden_lock);
        hidden = t.hidden;
    }
    std::vector<const ModelRow*> out;
    for (const auto& row : t.rows)
        if (!hidden.contains(row.id)) out.push_back(&row);
    return out;
}

std::vector<HubFile> parts_of(std::string_view id) {
    // A split catalogue row is downloaded part by part once it is pinned; the
    // first part goes under the row's own id, as in a hub split set.
    if (const ModelRow* row = catalogue_pins::pinned_row(id); row && !row->parts.empty()) {
        std::vector<HubFile> parts;
        for (std::size_t i = 0; i < row->parts.size(); ++i) {
            const RowPart& part = row->parts[i];
            HubFile f;
            f.id = i == 0 ? row->id : fmt::format("{}-part{}", row->id, i + 1);
            f.repo = row->repo;
            f.filename = part.filename;
            f.quant = row->quant;
            f.size_bytes = part.size_bytes;
            f.sha256 = part.sha256.value_or("");
            f.revision = row->revision.value_or("");
            f.licence = row->licence;
            parts.push_back(std::move(f));
        }
        return parts;
    }
    auto& t = tables();
    std::lock_guard guard(t.parts_lock);
    for (const auto& [set_id, parts] : t.parts)
        if (set_id == id) return parts;
    return {};
}

std::vector<const ModelRow*> part_rows(std::string_view id) {
    auto& t = tables();
    std::lock_guard guard(t.part_rows_lock);
    auto it = t.part_rows.find(id);
    if (it == t.part_rows.end()) {
        const auto parts = parts_of(id);
        if (parts.empty()) return {};
        std::deque<ModelRow> rows;
        for (const auto& part : parts) rows.push_back(row_from_file(part));
        it = t.part_rows.emplace(std::string(id), std::move(rows)).first;
    }
    std::vector<const ModelRow*> out;
    for (const auto& row : it->second) out.push_back(&row);
    return out;
}

const ModelRow* find_row(std::string_view id) {
    if (const ModelRow* row = catalogue_pins::pinned_row(id)) return row;
    if (const ModelRow* row = catalogue::find(id)) return row;
    if (const ModelRow* row = pinned(id)) return row;
    for (const auto& row : images::catalogue::picture_model_rows())
        if (row.id == id) return &row;
    // The later parts of a pinned split catalogue row.
    for (const auto& row : catalogue::chat_rows()) {
        if (row.parts.empty() || !id.starts_with(row.id)) continue;
        for (const ModelRow* part : part_rows(row.id))
            if (part->id == id) return part;
    }
    return nullptr;
}

}  // namespace hub
}  // namespace tolvar::models
