#include "chat/prompt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "chat/capture.h"
#include "chat/memory_bridge.h"
#include "models/catalogue.h"
#include "models/hub.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::prompt {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> third_person_openings{{
    {"you're", "The user is"},          {"you\u2019re", "The user is"},      {"you are", "The user is"},
    {"you were", "The user was"},       {"you've", "The user has"},          {"you\u2019ve", "The user has"},
    {"you have", "The user has"},       {"you don't", "The user does not"},  {"you don\u2019t", "The user does not"},
    {"you do not", "The user does not"}, {"you didn't", "The user did not"}, {"you didn\u2019t", "The user did not"},
    {"you can't", "The user cannot"},   {"you can\u2019t", "The user cannot"}, {"you cannot", "The user cannot"},
    {"you won't", "The user will not"}, {"you won\u2019t", "The user will not"}, {"you'll", "The user will"},
    {"you\u2019ll", "The user will"},   {"you'd", "The user would"},         {"you\u2019d", "The user would"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> third_person_phrase_pairs{{
    {"yourself", "themselves"}, {"your", "the user's"}, {"you are", "the user is"}, {"you're", "the user is"},
    {"you\u2019re", "the user is"}, {"you have", "the user has"}, {"you've", "the user has"},
    {"you\u2019ve", "the user has"},
}};
constexpr auto unchanged_verbs = std::to_array<std::string_view>({"can", "may", "had", "did", "must", "will", "went",
                                                                  "born", "could", "might", "shall", "would", "lived",
                                                                  "moved", "should", "worked", "studied"});
constexpr auto creative_nouns = std::to_array<std::string_view>(
    {"page", "poem", "joke", "song", "story", "essay", "haiku", "script", "webpage", "website"});
constexpr auto creative_links =
    std::to_array<std::string_view>({"in", "for", "like", "with", "that", "about", "using", "please", "similar"});

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// Whether text starts with prefix, ASCII letters compared without case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

// text starts with word followed by white space; returns the rest with its
// leading white space removed.
std::optional<std::string_view> after_opening(std::string_view text, std::string_view opening) {
    if (!starts_with_nocase(text, opening) || text.size() == opening.size()) return std::nullopt;
    std::size_t at = opening.size();
    if (!utf8::is_white_space(utf8::next(text, at))) return std::nullopt;
    std::string_view rest = text.substr(opening.size());
    auto trimmed = utf8::trim(rest);
    return trimmed.empty() ? std::string_view{} : rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
}

std::string third_person_ending(std::string_view w) {
    std::size_t n = 0;
    while (n < w.size() && ascii_letter(w[n])) ++n;
    const std::string_view letters = w.substr(0, n), tail = w.substr(n);
    std::string l;
    for (char c : letters) l += ascii_lower(c);
    auto ends = [&](std::string_view s) { return l.ends_with(s); };
    if (l.empty() || capture::among(unchanged_verbs, l) || l == "s") return std::string(w);
    if (ends("ed") && !(l == "shed" || l == "wed" || ends("eed"))) return std::string(w);
    if (ends("s") && !ends("ss")) return std::string(w);
    if (l == "do") return fmt::format("{}es{}", letters, tail);
    if (l == "go") return fmt::format("{}es{}", letters, tail);
    if (l == "have") return fmt::format("{}{}", letters.substr(0, 2), "s") + std::string(tail);
    if (ends("ch") || ends("sh") || ends("ss") || ends("x") || ends("z")) return fmt::format("{}es{}", letters, tail);
    if (l.size() > 1 && l.back() == 'y' && std::string_view("aeiou").find(l[l.size() - 2]) == std::string_view::npos &&
        ascii_letter(l[l.size() - 2]))
        return fmt::format("{}ies{}", letters.substr(0, letters.size() - 1), tail);
    return fmt::format("{}s{}", letters, tail);
}

bool is_word_char_at(std::string_view s, std::size_t at) {
    std::size_t p = at;
    char32_t c = utf8::next(s, p);
    return tolvar::text::is_alphabetic(c) || tolvar::text::is_numeric(c);
}

std::vector<std::string> sentence_words(std::string_view sentence) {
    auto all = capture::words(sentence);
    auto rest = capture::skip_leading_fillers(all);
    return {rest.begin(), rest.end()};
}

bool has(const std::vector<std::string>& ws, std::string_view w) { return std::ranges::find(ws, w) != ws.end(); }

std::optional<std::string> joined(std::optional<std::string> a, std::optional<std::string> b) {
    if (a && b) return fmt::format("{}\n\n{}", *a, *b);
    return a ? a : b;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

}  // namespace

std::string third_person_phrases(std::string_view input) {
    const std::string_view text = input;
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const bool boundary_before = at == 0 || !is_word_char_at(text, tolvar::text::floor_char_boundary(text, at - 1));
        bool replaced = false;
        if (boundary_before)
            for (auto [phrase, replacement] : third_person_phrase_pairs) {
                if (!starts_with_nocase(text.substr(at), phrase)) continue;
                const std::size_t end = at + phrase.size();
                if (end < text.size() && is_word_char_at(text, end)) continue;
                out += replacement;
                at = end;
                replaced = true;
                break;
            }
        if (replaced) continue;
        const std::size_t start = at;
        utf8::next(text, at);
        out.append(text, start, at - start);
    }
    return out;
}

std::string third_person_fact(std::string_view line) {
    std::string_view t = utf8::trim(line);
    std::string marker;
    if (t.size() > 1 && t.starts_with("- ")) {
        marker = "- ";
        t = utf8::trim(t.substr(2));
    }
    if (t.empty()) return marker;
    std::string body;
    if (auto rest = after_opening(t, "your")) {
        body = "The user's " + third_person_phrases(*rest);
    } else {
        bool done = false;
        for (auto [opening, replacement] : third_person_openings)
            if (auto r = after_opening(t, opening)) {
                body = fmt::format("{} {}", replacement, third_person_phrases(*r));
                done = true;
                break;
            }
        if (!done) {
            if (auto r0 = after_opening(t, "you")) {
                const std::string r = third_person_phrases(*r0);
                std::size_t cut = 0;
                while (cut < r.size()) {
                    std::size_t p = cut;
                    if (utf8::is_white_space(utf8::next(r, p))) break;
                    cut = p;
                }
                const std::string w = third_person_ending(std::string_view(r).substr(0, cut));
                std::string_view rest = std::string_view(r).substr(cut);
                auto trimmed = utf8::trim(rest);
                rest = trimmed.empty() ? std::string_view{} : rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
                body = rest.empty() ? "The user " + w : fmt::format("The user {} {}", w, rest);
            } else {
                body = third_person_phrases(t);
            }
        }
    }
    return marker + body;
}

std::string third_person_block(std::string_view text) {
    std::string out;
    bool first = true;
    std::string_view rest = text;
    while (true) {
        auto cut = rest.find('\n');
        std::string_view line = rest.substr(0, cut);
        if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!first) out += '\n';
        first = false;
        auto lead = utf8::trim(line);
        out += lead.starts_with("- ") ? third_person_fact(line) : std::string(line);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

TurnPrompt turn_prompt(const TurnPromptInput& in) {
    const bool builtin_unchanged = in.builtin_assistant && in.assistant_prompt == BUILTIN_ASSISTANT_PROMPT;
    std::optional<std::string> rules;
    if (builtin_unchanged) rules = std::string(SMALL_TALK_RULE);
    if (in.no_offers) rules = joined(rules, std::string(NO_OFFER_RULE));

    TurnPrompt out;
    if (in.full_style) {
        std::optional<std::string> profile = owned(in.profile_block), matched = owned(in.matched_block);
        if (!in.chat_server) {
            if (profile) profile = third_person_block(*profile);
            if (matched) matched = third_person_block(*matched);
        }
        if (in.assistant_prompt || in.memory_on) {
            std::vector<std::string> parts;
            if (in.assistant_prompt) parts.emplace_back(*in.assistant_prompt);
            if (in.memory_on) parts.emplace_back(MEMORY_CONDUCT_RULES);
            parts.emplace_back(SUPPORT_RULE);
            if (rules) parts.push_back(*rules);
            if (in.memory_on && profile) parts.push_back(*profile);
            std::string system;
            for (const auto& p : parts) system += (system.empty() ? "" : "\n\n") + p;
            out.system_prompt = std::move(system);
        }
        std::optional<std::string> memory_text = matched;
        if (!memory_text && in.no_memory_match) memory_text = std::string(NO_MEMORY_MATCH_NOTE);
        out.memory_preface = joined(memory_text, owned(in.extra_block));
        return out;
    }

    if (in.assistant_prompt) {
        std::string system = builtin_unchanged ? std::string(SHORT_PROMPT) : std::string(*in.assistant_prompt);
        if (rules) system = fmt::format("{}\n\n{}", system, *rules);
        out.system_prompt = std::move(system);
    }
    std::optional<std::string> facts_text;
    if (in.memory_on && (in.matched_block || asks_about_memory(in.question) || asks_about_person(in.question))) {
        std::vector<std::string> facts;
        for (auto block : {in.profile_block, in.matched_block}) {
            if (!block) continue;
            std::string_view rest = *block;
            while (true) {
                auto cut = rest.find('\n');
                std::string_view line = rest.substr(0, cut);
                if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
                auto t = utf8::trim(line);
                if (t.size() > 1 && t.starts_with("- ")) {
                    std::string fact = in.chat_server ? std::string(t) : third_person_fact(t);
                    if (!has(facts, fact)) facts.push_back(std::move(fact));
                }
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + 1);
            }
        }
        std::string text;
        if (!facts.empty()) {
            text = std::string(FACTS_HEADER) + "\n";
            for (std::size_t i = 0; i < facts.size(); ++i) text += (i ? "\n" : "") + facts[i];
        }
        if (in.no_memory_match) text += (text.empty() ? "" : "\n\n") + std::string(NO_MEMORY_MATCH_NOTE);
        if (!text.empty()) facts_text = std::move(text);
    }
    out.memory_preface = joined(facts_text, owned(in.extra_block));
    if (in.system_model) {
        out.system_prompt = joined(out.system_prompt, out.memory_preface);
        out.memory_preface.reset();
    }
    return out;
}

TurnPromptInput opening_input(std::string_view assistant_prompt, std::string_view model, bool builtin_assistant,
                              bool memory_on, bool no_offers) {
    TurnPromptInput input;
    if (auto trimmed = utf8::trim(assistant_prompt); !trimmed.empty()) input.assistant_prompt = trimmed;
    input.full_style = model_size(model);
    input.system_model = is_system_model(model);
    input.builtin_assistant = builtin_assistant;
    input.memory_on = memory_on;
    input.no_offers = no_offers;
    return input;
}

bool is_system_model(std::string_view model_id) { return capture::among(SYSTEM_MODEL_IDS, model_id); }

std::optional<double> size_in_name(std::string_view input) {
    std::string low;
    for (char c : input) low += ascii_lower(c);
    std::size_t at = 0;
    while (at < low.size()) {
        while (at < low.size() && !(ascii_alnum(low[at]) || low[at] == '.')) ++at;
        std::size_t end = at;
        while (end < low.size() && (ascii_alnum(low[end]) || low[end] == '.')) ++end;
        std::string_view token = std::string_view(low).substr(at, end - at);
        at = end;
        if (token.size() < 2 || !(token.back() == 'b' || token.back() == 'm')) continue;
        const char unit = token.back();
        std::string_view number = token.substr(0, token.size() - 1);
        if (number.size() >= 2 && (number[0] == 'a' || number[0] == 'e') && number[1] >= '0' && number[1] <= '9')
            number.remove_prefix(1);
        if (number.empty() || !(number[0] >= '0' && number[0] <= '9')) continue;
        if (!std::ranges::all_of(number, [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) continue;
        double value = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc() || ptr != number.data() + number.size()) continue;
        return unit == 'b' ? value : value / 1000.0;
    }
    return std::nullopt;
}

bool model_size(std::string_view model_id) {
    if (is_system_model(model_id)) return false;
    if (auto size = size_in_name(model_id)) return *size > 4.0;
    const models::ModelRow* row = models::catalogue::find(model_id);
    if (!row) row = models::hub::pinned(model_id);
    // The download hub's own rows are not kept yet; an id found nowhere counts as large.
    if (!row) return true;
    if (auto size = size_in_name(row->name)) return *size > 4.0;
    return row->size_bytes > 2'700'000'000ULL;
}

std::vector<std::string_view> split_sentences(std::string_view text) { return capture::sentences(text); }

bool wants_memory(std::string_view question) { return asks_about_memory(question) || asks_about_person(question); }

bool asks_about_person(std::string_view question) {
    const auto sentences = split_sentences(question);
    if (!sentences.empty()) {
        const auto w = sentence_words(sentences[0]);
        if (w.size() >= 2 && (w[0] == "tell" || w[0] == "show" || w[0] == "remind") && (w[1] == "me" || w[1] == "us") &&
            has(w, "myself"))
            return true;
    }
    for (auto sentence : sentences) {
        const auto w = sentence_words(sentence);
        if (has(w, "what") &&
            ((has(w, "you") && (has(w, "know") || has(w, "remember") || has(w, "recall")) &&
              (has(w, "me") || has(w, "myself"))) ||
             (has(w, "i") && has(w, "told") && has(w, "you"))))
            return true;
        const auto all = capture::words(sentence);
        for (std::size_t i = 0; i + 2 < all.size(); ++i)
            if (all[i] == "who" && ((all[i + 1] == "am" && all[i + 2] == "i") || (all[i + 1] == "i" && all[i + 2] == "am")))
                return true;
    }
    return false;
}

bool asks_about_memory(std::string_view question) {
    if (!memory_bridge::mentions_self(memory_bridge::normalize_question(question))) return false;
    for (auto sentence : split_sentences(question)) {
        const auto w = sentence_words(sentence);
        if (w.empty()) continue;
        std::string_view trimmed = utf8::trim(sentence);
        const bool question_mark = trimmed.ends_with("?") || trimmed.ends_with("\u061F");
        if (!question_mark && !capture::among(capture::QUESTION_WORDS, w[0])) continue;
        if ((w[0] == "can" || w[0] == "will" || w[0] == "could" || w[0] == "would") && w.size() > 1 &&
            (w[1] == "you" || w[1] == "u"))
            continue;
        if (capture::among(capture::REQUEST_VERBS, w[0])) continue;
        return true;
    }
    return false;
}

bool names_creative_work(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!capture::among(creative_nouns, words[i])) continue;
        if (i + 1 == words.size() || capture::among(creative_links, words[i + 1])) return true;
    }
    return false;
}

}  // namespace tolvar::chat::prompt
