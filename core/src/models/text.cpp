#include "models/text.h"

#include <algorithm>

#include "utf8.h"

namespace tolvar::models::text {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string_view owner_of(std::string_view repo) { return repo.substr(0, repo.find('/')); }

std::string_view name_part_of(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return repo;
    const std::string_view rest = repo.substr(slash + 1);
    return rest.substr(0, rest.find('/'));
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool blank(std::string_view text) { return utf8::is_valid(text) ? utf8::trim(text).empty() : text.empty(); }

json::Parsed<std::vector<std::string>> string_list(const json::Value& object, std::string_view name) {
    std::vector<std::string> out;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence"));
    for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
        out.push_back(v.get<std::string>());
    }
    return out;
}

bool is_official_owner(std::string_view lowercase_owner) {
    static constexpr std::string_view owners[] = {
        "qwen", "google", "ggml-org", "mistralai", "microsoft", "meta-llama", "deepseek-ai", "huggingfacetb",
        "ibm-granite", "liquidai", "allenai", "nvidia", "coherelabs", "zai-org", "thudm", "lgai-exaone",
        "tiiuae", "apple", "moonshotai", "minimaxai", "stepfun-ai", "internlm", "01-ai", "swiss-ai",
        "essentialai", "servicenow-ai", "nousresearch", "openbmb", "baidu", "bytedance-seed", "openai", "xiaomimimo"};
    return std::find(std::begin(owners), std::end(owners), lowercase_owner) != std::end(owners);
}

}  // namespace tolvar::models::text
