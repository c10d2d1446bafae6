// Rows of the synced hub catalogue: one bucket answer of the hub's model list
// read into SyncedHubModel rows, and the buckets merged into one ranked list.
#include <algorithm>
#include <cmath>
#include <map>

#include "core_error.h"
#include "models/hub.h"
#include "models/text.h"
#include "utf8.h"

namespace tolvar::models {

using text::contains;
using text::lower;

namespace {

json::Value optional_json(const auto& o) { return o ? json::Value(*o) : json::Value(nullptr); }

bool any_of_words(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

bool tag_in(const std::vector<std::string>& lowered_tags, std::initializer_list<std::string_view> words) {
    return std::any_of(lowered_tags.begin(), lowered_tags.end(), [&](const std::string& t) {
        return std::find(words.begin(), words.end(), t) != words.end();
    });
}

std::string released_date(const std::optional<std::string>& last_modified, const std::optional<std::string>& created_at) {
    const std::optional<std::string>* chosen = nullptr;
    if (last_modified && last_modified->size() >= 10) chosen = &last_modified;
    else if (created_at && created_at->size() >= 10) chosen = &created_at;
    if (!chosen) return "";
    const std::string& t = **chosen;
    if (t[4] != '-' || t[7] != '-') return "";
    const std::string date = t.substr(0, 10);
    // A date cut inside a multi-byte character is no date.
    return utf8::is_valid(date) ? date : "";
}

std::string display_name_of(std::string_view repo) {
    std::string name(text::name_part_of(repo));
    if (const auto underscore = name.find('_'); underscore != std::string::npos && underscore + 1 < name.size()) {
        const std::string before = lower(std::string_view(name).substr(0, underscore));
        if (text::is_official_owner(before)) name = name.substr(underscore + 1);
    }
    for (std::string_view ending : {"-GGUF", "-gguf", "_GGUF", "_gguf", ".GGUF", ".gguf"}) {
        if (name.size() >= 5 && name.ends_with(ending)) {
            name.resize(name.size() - 5);
            break;
        }
    }
    std::string out, word;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : ' ';
        if (c == '-' || c == '_' || c == ' ') {
            if (!word.empty()) out += (out.empty() ? "" : " ") + word;
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

std::string provider_of(std::string_view repo, const std::vector<std::string>& tags) {
    if (auto maker = hub::maker_for_owner(lower(text::owner_of(repo)))) return std::string(*maker);
    for (const auto& owner : hub::base_model_owners(tags).first)
        if (auto maker = hub::maker_for_owner(owner)) return std::string(*maker);
    const std::string n = lower(text::name_part_of(repo));
    if (contains(n, "qwen")) return "Qwen";
    if (contains(n, "gemma")) return "Google";
    if (contains(n, "llama")) return "Meta";
    if (any_of_words(n, {"mistral", "ministral", "devstral", "codestral", "mixtral"})) return "Mistral AI";
    if (n.starts_with("phi") || contains(n, "-phi-")) return "Microsoft";
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"deepseek", "DeepSeek"}, {"granite", "IBM"},        {"lfm", "Liquid AI"},       {"smol", "Hugging Face"},
        {"olmo", "AllenAI"},      {"nemotron", "NVIDIA"},    {"glm", "Zhipu AI"},        {"exaone", "LG AI Research"},
        {"falcon", "TII"},        {"minicpm", "OpenBMB"},    {"hermes", "Nous Research"}};
    for (const auto& [word, maker] : words)
        if (contains(n, word)) return std::string(maker);
    return std::string(text::owner_of(repo));
}

struct RawSyncModel {
    std::string id;
    bool is_private = false;
    bool disabled = false;
    bool gated = false;
    std::uint64_t downloads = 0;
    std::uint64_t likes = 0;
    std::optional<double> trending_score;
    std::optional<std::string> last_modified;
    std::optional<std::string> created_at;
    std::optional<std::string> pipeline_tag;
    std::vector<std::string> tags;
};

json::Parsed<RawSyncModel> read_raw(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct RawSyncModel"));
    RawSyncModel r;
    r.id = TRY(json::required_string(v, "id"));
    r.is_private = TRY(json::optional_bool(v, "private")).value_or(false);
    r.disabled = TRY(json::optional_bool(v, "disabled")).value_or(false);
    auto gated = v.find("gated");
    r.gated = gated != v.end() && !gated->is_null() && !(gated->is_boolean() && !gated->get<bool>());
    r.downloads = TRY(json::optional_u64(v, "downloads")).value_or(0);
    r.likes = TRY(json::optional_u64(v, "likes")).value_or(0);
    r.trending_score = TRY(json::optional_f64(v, "trendingScore"));
    r.last_modified = TRY(json::optional_string(v, "lastModified"));
    r.created_at = TRY(json::optional_string(v, "createdAt"));
    r.pipeline_tag = TRY(json::optional_string(v, "pipeline_tag"));
    if (auto tags = v.find("tags"); tags != v.end() && !tags->is_null()) {
        if (!tags->is_array()) return std::unexpected(json::invalid_type(*tags, "a sequence"));
        for (const auto& t : *tags) {
            if (!t.is_string()) return std::unexpected(json::invalid_type(t, "a string"));
            r.tags.push_back(t.get<std::string>());
        }
    }
    return r;
}

SyncedHubModel build_row(const RawSyncModel& item, std::optional<std::uint32_t> rank) {
    SyncedHubModel row;
    row.repo = item.id;
    row.downloads = item.downloads;
    row.likes = item.likes;
    row.trending_score = item.trending_score;
    row.trending_rank = rank;
    row.pipeline_tag = item.pipeline_tag;
    row.family = lower(text::name_part_of(item.id));
    row.name = display_name_of(item.id);
    row.provider = provider_of(item.id, item.tags);
    row.released = released_date(item.last_modified, item.created_at);

    row.licence = "unknown";
    for (const auto& tag : item.tags) {
        if (!tag.starts_with("license:")) continue;
        std::string_view rest = std::string_view(tag).substr(8);
        if (utf8::is_valid(rest)) rest = utf8::trim(rest);
        if (rest.empty()) continue;
        row.licence = std::string(rest);
        const std::string l = lower(rest);
        row.non_commercial = contains(l, "-nc") || contains(l, "non-commercial");
        break;
    }

    const std::string id = lower(item.id);
    std::vector<std::string> tags;
    for (const auto& t : item.tags) tags.push_back(lower(t));
    const std::string pipeline = item.pipeline_tag ? lower(*item.pipeline_tag) : "";
    row.estimated_size_bytes = hub::estimate_q4_size_bytes(item.id);

    row.vision = any_of_words(id, {"-vl-", "-vl_", "smolvlm", "pixtral", "gemma-4-", "gemma-3-4b", "gemma-3-12b", "gemma-3-27b"}) ||
                 tag_in(tags, {"vision", "multimodal", "image-text-to-text"}) ||
                 pipeline == "multimodal" || pipeline == "visual-question-answering" || pipeline == "image-text-to-text";
    row.reasoning = any_of_words(id, {"think", "reason", "-r1", "qwq", "qwen3", "qwen4", "gpt-oss"}) || tag_in(tags, {"thinking", "reasoning"});
    row.tools = any_of_words(id, {"instruct", "qwen3", "qwen4", "granite", "mistral", "ministral", "gemma-4"}) ||
                tag_in(tags, {"tools", "function-calling", "tool-use"});
    const bool coding = any_of_words(id, {"coder", "code", "devstral", "codestral", "starcoder"}) || tag_in(tags, {"coding", "code"});
    const bool audio = any_of_words(id, {"audio", "whisper", "speech", "voice", "kokoro", "parakeet"}) ||
                       tag_in(tags, {"automatic-speech-recognition", "speech", "audio", "voice"});
    const bool fast = any_of_words(id, {"flash", "mini", "nano"}) || row.estimated_size_bytes <= 3'500'000'000ull;
    const bool small = row.estimated_size_bytes <= 2'500'000'000ull;
    const bool multilingual = any_of_words(id, {"qwen", "gemma", "granite", "aya", "command"}) ||
                              tag_in(tags, {"zh", "ja", "es", "fr", "de", "ar", "ko", "multilingual"});
    const std::pair<bool, std::string_view> derived[] = {{audio, "audio"}, {coding, "coding"}, {row.vision, "vision"},
                                                         {row.reasoning, "reasoning"}, {row.tools, "tools"}, {fast, "fast"},
                                                         {small, "small"}, {multilingual, "multilingual"}};
    for (const auto& [on, word] : derived)
        if (on) row.tags.emplace_back(word);

    std::vector<std::string_view> phrases;
    if (audio) phrases.push_back("audio and voice");
    if (coding) phrases.push_back("coding");
    if (row.vision) phrases.push_back("vision");
    if (row.reasoning) phrases.push_back("reasoning");
    if (phrases.empty() && !fast) {
        row.summary = "GGUF chat model on Hugging Face.";
    } else {
        if (phrases.empty()) phrases.push_back("fast everyday chat");
        std::string joined;
        for (std::size_t i = 0; i < phrases.size(); ++i) joined += (i ? ", " : "") + std::string(phrases[i]);
        row.summary = "GGUF model on Hugging Face for " + joined + ".";
    }
    row.estimated_ctx = any_of_words(row.family, {"qwen3", "qwen4", "gemma-3", "gemma-4", "llama-3", "granite-4"}) ? 131072 : 32768;
    return row;
}

}  // namespace

json::Value to_json(const SyncedHubModel& r) {
    json::Value v = json::Value::object();
    v["repo"] = r.repo;
    v["name"] = r.name;
    v["provider"] = r.provider;
    v["family"] = r.family;
    v["downloads"] = r.downloads;
    v["likes"] = r.likes;
    v["trendingScore"] = r.trending_score && std::isfinite(*r.trending_score) ? json::Value(*r.trending_score) : json::Value(nullptr);
    v["trendingRank"] = optional_json(r.trending_rank);
    v["released"] = r.released;
    v["licence"] = r.licence;
    v["nonCommercial"] = r.non_commercial;
    v["pipelineTag"] = optional_json(r.pipeline_tag);
    v["tags"] = r.tags;
    v["vision"] = r.vision;
    v["tools"] = r.tools;
    v["reasoning"] = r.reasoning;
    v["estimatedSizeBytes"] = r.estimated_size_bytes;
    v["estimatedCtx"] = r.estimated_ctx;
    v["summary"] = r.summary;
    return v;
}

json::Parsed<SyncedHubModel> read_synced_model(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct SyncedHubModel"));
    SyncedHubModel r;
    r.repo = TRY(json::required_string(v, "repo"));
    r.name = TRY(json::required_string(v, "name"));
    r.provider = TRY(json::required_string(v, "provider"));
    r.family = TRY(json::required_string(v, "family"));
    r.downloads = TRY(json::required_u64(v, "downloads"));
    r.likes = TRY(json::required_u64(v, "likes"));
    r.trending_score = TRY(json::optional_f64(v, "trendingScore"));
    if (auto rank = TRY(json::optional_u64(v, "trendingRank"))) {
        if (*rank > UINT32_MAX) return std::unexpected(json::JsonError{"invalid value: trendingRank, expected u32"});
        r.trending_rank = static_cast<std::uint32_t>(*rank);
    }
    r.released = TRY(json::required_string(v, "released"));
    r.licence = TRY(json::required_string(v, "licence"));
    r.non_commercial = TRY(json::optional_bool(v, "nonCommercial")).value_or(false);
    r.pipeline_tag = TRY(json::optional_string(v, "pipelineTag"));
    if (auto tags = v.find("tags"); tags != v.end() && !tags->is_null()) {
        if (!tags->is_array()) return std::unexpected(json::invalid_type(*tags, "a sequence"));
        for (const auto& t : *tags) {
            if (!t.is_string()) return std::unexpected(json::invalid_type(t, "a string"));
            r.tags.push_back(t.get<std::string>());
        }
    }
    r.vision = TRY(json::optional_bool(v, "vision")).value_or(false);
    r.tools = TRY(json::optional_bool(v, "tools")).value_or(false);
    r.reasoning = TRY(json::optional_bool(v, "reasoning")).value_or(false);
    r.estimated_size_bytes = TRY(json::required_u64(v, "estimatedSizeBytes"));
    const auto ctx = TRY(json::required_u64(v, "estimatedCtx"));
    if (ctx > UINT32_MAX) return std::unexpected(json::JsonError{"invalid value: estimatedCtx, expected u32"});
    r.estimated_ctx = static_cast<std::uint32_t>(ctx);
    r.summary = TRY(json::required_string(v, "summary"));
    return r;
}

namespace hub {

std::expected<std::vector<SyncedHubModel>, HubAnswerError> parse_catalogue_sync_bucket(std::string_view body,
                                                                                         CatalogueSyncSort sort) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_array()) return std::unexpected(HubAnswerError::Unreadable);
    std::vector<RawSyncModel> items;
    for (const auto& element : *doc) {
        auto item = read_raw(element);
        if (!item) return std::unexpected(HubAnswerError::Unreadable);
        items.push_back(std::move(*item));
    }
    std::vector<SyncedHubModel> rows;
    std::uint32_t counter = 0;
    for (const auto& item : items) {
        if (item.is_private || item.disabled || item.gated) continue;
        if (!is_allowed_synced_repo(item.id, item.pipeline_tag, item.tags)) continue;
        if (counter < UINT32_MAX) ++counter;
        rows.push_back(build_row(item, sort == CatalogueSyncSort::trending_score ? std::optional(counter) : std::nullopt));
    }
    return rows;
}

std::vector<SyncedHubModel> merge_sync_buckets(std::vector<std::vector<SyncedHubModel>> buckets, std::size_t limit) {
    std::vector<SyncedHubModel> rows;
    std::map<std::string, std::size_t> index;
    for (auto& bucket : buckets) {
        for (auto& row : bucket) {
            const std::string key = lower(row.repo);
            auto it = index.find(key);
            if (it == index.end()) {
                index.emplace(key, rows.size());
                rows.push_back(std::move(row));
                continue;
            }
            SyncedHubModel& kept = rows[it->second];
            kept.downloads = std::max(kept.downloads, row.downloads);
            kept.likes = std::max(kept.likes, row.likes);
            if (row.trending_rank) kept.trending_rank = kept.trending_rank ? std::min(*kept.trending_rank, *row.trending_rank) : *row.trending_rank;
            if (row.trending_score) kept.trending_score = kept.trending_score ? std::max(*kept.trending_score, *row.trending_score) : *row.trending_score;
            if (row.released > kept.released) kept.released = row.released;
            if (kept.licence == "unknown" && row.licence != "unknown") {
                kept.licence = row.licence;
                kept.non_commercial = row.non_commercial;
            }
            kept.vision = kept.vision || row.vision;
            kept.tools = kept.tools || row.tools;
            kept.reasoning = kept.reasoning || row.reasoning;
            for (const auto& tag : row.tags)
                if (std::find(kept.tags.begin(), kept.tags.end(), tag) == kept.tags.end()) kept.tags.push_back(tag);
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SyncedHubModel& a, const SyncedHubModel& b) {
        if (a.trending_rank.has_value() != b.trending_rank.has_value()) return a.trending_rank.has_value();
        if (a.trending_rank && *a.trending_rank != *b.trending_rank) return *a.trending_rank < *b.trending_rank;
        if (a.downloads != b.downloads) return a.downloads > b.downloads;
        if (a.likes != b.likes) return a.likes > b.likes;
        return a.repo < b.repo;
    });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

}  // namespace hub
}  // namespace tolvar::models
