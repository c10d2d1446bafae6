#include "chat/agent.h"

#include "text.h"
#include "utf8.h"

namespace tolvar::chat::agent {

namespace {

bool is_header(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '#' || line.front() == '*')) line.remove_prefix(1);
    auto lowered = text::lower(line);
    std::string_view rest = lowered;
    if (!rest.starts_with("plan")) return false;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '*')) rest.remove_suffix(1);
    return rest.ends_with(':');
}

// The text after "N." or "NN)"; none when the line is not a step.
std::optional<std::string_view> step_text(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0 || digits > 2 || digits >= line.size()) return std::nullopt;
    if (line[digits] != '.' && line[digits] != ')') return std::nullopt;
    auto rest = utf8::trim(line.substr(digits + 1));
    if (rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace

std::string clean_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) continue;
        // U+0080–U+009F are C2 80 … C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string> parse_plan(std::string_view answer) {
    std::vector<std::string> steps;
    bool in_plan = false;
    for (std::size_t start = 0; start <= answer.size();) {
        auto end = answer.find('\n', start);
        if (end == std::string_view::npos) end = answer.size();
        auto line = answer.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!in_plan) {
            in_plan = is_header(line);
        } else if (!line.empty()) {
            auto step = step_text(line);
            if (!step) break;
            if (steps.size() < max_plan_steps) {
                auto cleaned = clean_line(*step);
                if (utf8::char_count(cleaned) > max_step_chars)
                    cleaned = std::string(utf8::first_chars(cleaned, max_step_chars - 1)) + "…";
                steps.push_back(std::move(cleaned));
            }
        }
        if (end == answer.size()) break;
    }
    return steps;
}

std::optional<ToolRefusalCode> model_refusal(std::string_view provider_id, std::string_view model_id,
                                             const tools::ToolMarks* marks) {
    if (provider_id != "local") return ToolRefusalCode::not_local_model;
    if (!marks || !marks->passed(model_id)) return ToolRefusalCode::model_not_tested;
    return std::nullopt;
}

}  // namespace tolvar::chat::agent
