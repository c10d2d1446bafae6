#include "models/shown_name.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <vector>

#include "models/registry.h"

namespace tolvar::models {

namespace {

using std::regex_constants::ECMAScript;
using std::regex_constants::icase;

const std::regex& quant_tail() {
    static const std::regex r(R"((?:[-_.]?(?:i?q\d{1,3}(?:[_-][a-z0-9]+)*|bf16|f16|f32))$)", ECMAScript | icase);
    return r;
}
const std::regex& size_part() {
    static const std::regex r(R"(^e?\d+(?:\.\d+)?[bm]$)", ECMAScript | icase);
    return r;
}
const std::regex& prefix_part() {
    static const std::regex r(R"(^(lfm|vlm|vl|llm|gpt|ocr|tts|stt|gguf)(?=$|\d|\.))", ECMAScript | icase);
    return r;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char upper_of(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower_of(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper(std::string text) {
    for (char& c : text) c = upper_of(c);
    return text;
}
std::string lower(std::string text) {
    for (char& c : text) c = lower_of(c);
    return text;
}
std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = upper_of(text[0]);
    return text;
}

std::vector<std::string> split_on(std::string_view text, std::string_view separators, bool drop_empty) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (separators.find(c) != std::string_view::npos) parts.emplace_back();
        else parts.back() += c;
    }
    if (drop_empty) std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    return parts;
}

// A known prefix in capitals, the rest as it was; nullopt without one.
std::optional<std::string> with_prefix_raised(const std::string& part) {
    std::smatch m;
    if (!std::regex_search(part, m, prefix_part())) return std::nullopt;
    return upper(m[1].str()) + part.substr(static_cast<std::size_t>(m[1].length()));
}

// Runs of "-" and "_" as one space, in lower case.
std::string blanked(std::string_view text) {
    std::string out;
    bool in_run = false;
    for (char c : text) {
        if (c == '-' || c == '_') {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out += lower_of(c);
            in_run = false;
        }
    }
    return out;
}

bool ends_with_word(const std::string& text, const std::string& word) { return text.ends_with(" " + word); }

bool is_hash_part(std::string_view part) {
    if (part.size() != 8) return false;
    for (char c : part)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::string tidy_model_name(std::string_view name) {
    std::string text(name);
    if (const std::string l = lower(text); l.ends_with(".gguf")) text.resize(text.size() - 5);
    else if (l.ends_with(".safetensors")) text.resize(text.size() - 12);
    for (;;) {
        std::smatch m;
        if (!std::regex_search(text, m, quant_tail()) || m.position(0) == 0) break;
        text.resize(static_cast<std::size_t>(m.position(0)));
    }
    std::string out;
    for (const auto& part : split_on(text, "-_", true)) {
        if (!out.empty()) out += ' ';
        if (std::regex_match(part, size_part())) out += upper(part);
        else if (auto raised = with_prefix_raised(part)) out += *raised;
        else out += capitalised(part);
    }
    return out;
}

std::string shown_model_name(std::string_view id, std::string_view name, bool renamed) {
    const std::string stored(name);
    if (renamed) return stored;
    if (id.starts_with("hf--")) {
        std::vector<std::string> parts;
        std::string_view rest = id.substr(4);
        for (;;) {
            const auto at = rest.find("--");
            const std::string_view part = rest.substr(0, at);
            if (!is_hash_part(part)) parts.emplace_back(part);
            if (at == std::string_view::npos) break;
            rest.remove_prefix(at + 2);
        }
        const std::string stored_lower = lower(stored);
        for (std::size_t i = parts.size(); i-- > 0;) {
            std::string part = parts[i];
            if (lower(part).ends_with("-gguf")) part.resize(part.size() - 5);
            const std::string tidied = tidy_model_name(part);
            if (stored_lower.empty()) continue;
            if (ends_with_word(lower(tidied), stored_lower)) return tidied;
            if (ends_with_word(blanked(tidied), blanked(stored)))
                return tidied.substr(0, tidied.find(' ')) + " " + stored;
        }
    }
    const bool has_space = std::any_of(stored.begin(), stored.end(), ascii_space);
    if (!has_space && stored.find_first_of("._-") != std::string::npos) return tidy_model_name(stored);
    if (has_space) {
        std::string out;
        const auto words = split_on(stored, " ", false);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (i > 0) out += ' ';
            const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
            });
            if (std::regex_match(word, size_part())) out += upper(word);
            else if (i == 0 && plain) out += with_prefix_raised(word).value_or(capitalised(word));
            // A later word that starts lower-case is capitalised too, so a typed
            // "llama 3.2 3b instruct" reads like its file's tidied name.
            else if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') out += capitalised(word);
            else out += word;
        }
        return out;
    }
    return stored.empty() ? tidy_model_name(id) : stored;
}

std::string shown_model_name(const ModelRegistry& registry, const InstalledModel& model) {
    const auto own = registry.label(model.id);
    return own ? *own : shown_model_name(model.id, model.name);
}

}  // namespace tolvar::models
