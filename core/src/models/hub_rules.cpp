// Which hub repositories may become rows of the synced catalogue, and who
// made them. Fixed lists, compared after ASCII lowercasing.
#include <algorithm>
#include <array>

#include "models/hub.h"
#include "models/text.h"

// Block words this build adds; empty unless the build names them.
#ifndef TOLVAR_HUB_EXTRA_BLOCK_WORD_1
#define TOLVAR_HUB_EXTRA_BLOCK_WORD_1 ""
#endif
#ifndef TOLVAR_HUB_EXTRA_BLOCK_WORD_2
#define TOLVAR_HUB_EXTRA_BLOCK_WORD_2 ""
#endif

namespace tolvar::models::hub {

namespace {

using text::contains;
using text::lower;


constexpr std::string_view republishers[] = {"lmstudio-community", "unsloth", TOLVAR_HUB_EXTRA_REPUBLISHER};

constexpr std::string_view family_prefixes[] = {
    "llama", "meta-llama", "qwen", "gemma", "mistral", "ministral", "devstral", "codestral", "mixtral", "phi-",
    "phi4", "deepseek", "granite", "ibm-granite", "lfm", "liquidai", "smollm", "smolvlm", "olmo", "nemotron",
    "command-", "c4ai-", "glm-", "exaone", "falcon", "kimi-", "minimax", "internlm", "yi-", "hermes",
    "minicpm", "ernie", "seed-", "gpt-oss", "mimo-", "step-", "apertus", "apriel", "rnj"};

constexpr std::pair<std::string_view, std::string_view> makers[] = {
    {"qwen", "Qwen"}, {"google", "Google"}, {"mistralai", "Mistral AI"}, {"microsoft", "Microsoft"},
    {"meta-llama", "Meta"}, {"deepseek-ai", "DeepSeek"}, {"huggingfacetb", "Hugging Face"}, {"ibm-granite", "IBM"},
    {"liquidai", "Liquid AI"}, {"allenai", "AllenAI"}, {"nvidia", "NVIDIA"}, {"coherelabs", "Cohere"},
    {"zai-org", "Zhipu AI"}, {"thudm", "Zhipu AI"}, {"lgai-exaone", "LG AI Research"}, {"tiiuae", "TII"},
    {"apple", "Apple"}, {"moonshotai", "Moonshot AI"}, {"minimaxai", "MiniMax"}, {"stepfun-ai", "StepFun"},
    {"internlm", "InternLM"}, {"01-ai", "01.AI"}, {"swiss-ai", "Swiss AI"}, {"essentialai", "Essential AI"},
    {"servicenow-ai", "ServiceNow"}, {"nousresearch", "Nous Research"}, {"openbmb", "OpenBMB"}, {"baidu", "Baidu"},
    {"bytedance-seed", "ByteDance"}, {"openai", "OpenAI"}, {"xiaomimimo", "Xiaomi"}};

constexpr std::string_view non_chat_kinds[] = {
    "text-to-image", "image-to-image", "image-to-video", "text-to-video", "image-text-to-video", "text-to-audio",
    "text-to-speech", "automatic-speech-recognition", "audio-to-audio", "audio-classification",
    "unconditional-image-generation", "feature-extraction", "sentence-similarity", "text-ranking", "reranking",
    "fill-mask", "token-classification", "zero-shot-classification", "object-detection", "image-segmentation",
    "depth-estimation", "diffusers", "whisper", "kokoro", "tts", "stt", "asr", "embedding", "embeddings", "reranker"};

constexpr std::string_view non_chat_words[] = {
    "qwen-image", "stable-diffusion", "flux.", "flux-", "sdxl", "wan2", "ltx-video", "whisper", "kokoro", "parakeet",
    "embed", "rerank", "bge-", "mxbai-embed", "e5-", "-tts", "tts-", "-stt", "-asr", "orpheus", "chatterbox",
    "voxtral", "modernbert", "deberta", "roberta", "siglip", "controlnet", "mmproj"};

constexpr std::string_view block_words[] = {
    "abliterat", "obliterat", "uncensor", "decensor", "unfiltered", "unaligned", "dealigned", "de-aligned",
    "jailbreak", "heretic", "no-refusal", "norefusal", "refusal-free", "anti-refusal", "darkidol", "dolphin",
    "nsfw", "erotic", "hentai", "lewd", "smut", "porn", "xxx", "18+", "roleplay-nsfw", "lorablated",
    TOLVAR_HUB_EXTRA_BLOCK_WORD_1, TOLVAR_HUB_EXTRA_BLOCK_WORD_2};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
    return !value.empty() && std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool is_non_chat_kind(std::string_view text) { return listed(non_chat_kinds, lower(text)); }

}  // namespace

std::pair<std::vector<std::string>, bool> base_model_owners(const std::vector<std::string>& tags) {
    std::vector<std::string> owners;
    bool merged = false;
    for (const auto& tag : tags) {
        if (tag.size() < 11 || !tag.starts_with("base_model:")) continue;
        std::string_view rest = std::string_view(tag).substr(11);
        for (std::string_view relation : {"quantized:", "finetune:", "adapter:", "merge:"}) {
            if (rest.starts_with(relation)) {
                rest.remove_prefix(relation.size());
                merged = merged || relation == "merge:";
                break;
            }
        }
        const std::string owner = lower(rest.substr(0, rest.find('/')));
        if (!owner.empty() && std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    }
    return {owners, merged};
}

bool is_official_catalogue_source(std::string_view repo, const std::vector<std::string>& tags) {
    if (!valid_repo(repo)) return false;
    const std::string owner = lower(text::owner_of(repo));
    if (text::is_official_owner(owner)) return true;
    if (!listed(republishers, owner)) return false;
    const auto [owners, merged] = base_model_owners(tags);
    if (merged) return false;
    if (owners.empty()) {
        std::string name = lower(text::name_part_of(repo));
        std::replace(name.begin(), name.end(), '_', '-');
        return std::any_of(std::begin(family_prefixes), std::end(family_prefixes),
                           [&](std::string_view p) { return name.starts_with(p); });
    }
    return std::all_of(owners.begin(), owners.end(),
                       [](const std::string& o) { return text::is_official_owner(o) || listed(republishers, o); });
}

bool is_blocked_text(std::string_view input) {
    const std::string t = lower(input);
    for (std::string_view word : block_words)
        if (!word.empty() && contains(t, word)) return true;
    std::string word;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        const char c = i < t.size() ? t[i] : ' ';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += c;
            continue;
        }
        if (word == "erp") return true;
        word.clear();
    }
    return false;
}

bool is_allowed_synced_repo(std::string_view repo, const std::optional<std::string>& pipeline_tag,
                            const std::vector<std::string>& tags) {
    if (!valid_repo(repo) || !is_official_catalogue_source(repo, tags)) return false;
    if (is_blocked_text(repo)) return false;
    for (const auto& tag : tags)
        if (is_blocked_text(tag)) return false;
    if (pipeline_tag && is_non_chat_kind(*pipeline_tag)) return false;
    for (const auto& tag : tags)
        if (is_non_chat_kind(tag)) return false;
    const std::string name = lower(text::name_part_of(repo));
    return std::none_of(std::begin(non_chat_words), std::end(non_chat_words),
                        [&](std::string_view w) { return contains(name, w); });
}

std::optional<std::string_view> maker_for_owner(std::string_view lowercase_owner) {
    for (const auto& [owner, maker] : makers)
        if (owner == lowercase_owner) return maker;
    return std::nullopt;
}

bool is_permissive(std::string_view licence) {
    const std::string l = lower(licence);
    return l == "mit" || l == "isc" || l == "bsd-2-clause" || l == "bsd-3-clause" || l == "apache-2.0";
}

}  // namespace tolvar::models::hub
