/*
 * Turns a remembered fact into a sentence addressed to the person, through a model request when
 * one is given and through fixed text rules otherwise. The rule path strips a greeting, recognises
 * a stated name, swaps first-person words and then fixes the capital and full stop. A model's
 * answer has to parse and pass a few tests before it replaces that result, and both paths end in
 * the same name capitalising. A separate entry point turns facts about "the user" into "You …" by
 * changing the verbs. Nothing is stored between calls.
 */
#include "chat/remember_rewrite.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "chat/capture.h"
#include "chat/memory_bridge.h"
#include "chat/service/one_shot.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::remember_rewrite {

namespace {

bool letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// utf8::next moves `at` past one whole character, so a multi-byte first letter is replaced entire:
// "éva" gives "Éva".
std::string capitalise_first(std::string_view word) {
    if (word.empty()) return {};
    std::size_t at = 0;
    const char32_t c = utf8::next(word, at);
    return text::upper_char(c) + std::string(word.substr(at));
}

struct WordSpan {
    std::size_t start;
    std::size_t end;
};

std::vector<WordSpan> word_spans(std::string_view s) {
    std::vector<WordSpan> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t b = at;
        if (!letter_or_digit(utf8::next(s, at))) continue;
        while (at < s.size()) {
            std::size_t here = at;
            char32_t c = utf8::next(s, at);
            if (!(letter_or_digit(c) || c == U'\'' || c == U'\u2019')) {
                // Step back to the character that ended the word, otherwise the span would include
                // it.
                at = here;
                break;
            }
        }
        out.push_back({b, at});
    }
    return out;
}

struct Token {
    std::string lead, core, tail;
};

Token split_token(std::string_view token) {
    std::size_t first = std::string_view::npos, last_end = 0, at = 0;
    while (at < token.size()) {
        std::size_t b = at;
        if (letter_or_digit(utf8::next(token, at))) {
            if (first == std::string_view::npos) first = b;
            last_end = at;
        }
    }
    if (first == std::string_view::npos) return {std::string(token), {}, {}};
    return {std::string(token.substr(0, first)), std::string(token.substr(first, last_end - first)),
            std::string(token.substr(last_end))};
}

// The lower and upper forms must differ, so digits and letters of scripts without case never count
// as capitals.
bool starts_upper(std::string_view word) {
    if (word.empty()) return false;
    std::size_t at = 0;
    char32_t c = utf8::next(word, at);
    return text::lower_char(c) != text::upper_char(c) && text::upper_char(c) == std::string(word.substr(0, at));
}

std::string_view ltrim(std::string_view s) {
    auto t = utf8::trim(s);
    // The trimmed view points into s, so its distance from the start is the leading whitespace to
    // drop. An all-blank text is answered separately as empty.
    return t.empty() ? std::string_view{} : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view drop_marks(std::string_view s) {
    s = ltrim(s);
    while (!s.empty() && (s[0] == '!' || s[0] == ',' || s[0] == '.')) s.remove_prefix(1);
    return ltrim(s);
}

// Matches on the lower-cased copy but cuts from the trimmed original, which relies on both having
// the same byte offsets.
std::string strip_greeting(std::string_view fact) {
    const std::string_view trimmed = utf8::trim(fact);
    const std::string low = capture::lowercase_keeping_offsets(trimmed);
    for (std::string_view g : {"good morning", "good afternoon", "good evening", "hello", "hi", "hey"}) {
        if (!std::string_view(low).starts_with(g)) continue;
        if (g.size() < low.size()) {
            std::size_t at = g.size();
            // A letter right after the greeting means it is only the start of a longer word, as
            // "hi" in "high tide".
            if (text::is_alphabetic(utf8::next(low, at))) continue;
        }
        std::string_view rest = drop_marks(trimmed.substr(g.size()));
        // A greeting with nothing after it is kept, so "Hello!" comes back whole instead of as an
        // empty fact.
        if (!rest.empty()) return std::string(rest);
    }
    return std::string(trimmed);
}

// Rewrites an opening that states a name as "your name is …" and returns other text unchanged. "my
// name is sam" becomes "your name is Sam"; the lower-case "your" is raised later by second_person.
std::string name_rule(const std::string& text) {
    const std::string low = capture::lowercase_keeping_offsets(text);
    struct Prefix {
        std::string_view text;
        enum { introduction, name_statement, self } kind;
    };
    constexpr std::array<Prefix, 5> prefixes{{{"this is ", Prefix::introduction},
                                              {"my name is ", Prefix::name_statement},
                                              {"i am ", Prefix::self},
                                              {"i'm ", Prefix::self},
                                              {"i\u2019m ", Prefix::self}}};
    for (const auto& prefix : prefixes) {
        if (!std::string_view(low).starts_with(prefix.text)) continue;
        const std::string_view r = std::string_view(text).substr(prefix.text.size());
        const auto all = word_spans(r);
        if (all.empty()) continue;
        // The name candidate ends at the first "!", "," or "."; whatever follows is carried over
        // after the name.
        std::string_view c = r.substr(0, std::min(r.find_first_of("!,."), r.size()));
        while (!c.empty() && utf8::trim(c.substr(c.size() - 1)).empty()) c.remove_suffix(1);
        c = c.substr(0, utf8::trim(c).empty() ? 0 : c.size());
        const auto cw = word_spans(c);
        const bool may = prefix.kind != Prefix::self || starts_upper(r.substr(all[0].start, all[0].end - all[0].start));
        std::optional<std::string> name;
        std::string_view follows;
        if (may && (cw.size() == 1 || cw.size() == 2)) {
            std::string n;
            for (const auto& w : cw) n += (n.empty() ? "" : " ") + capitalise_first(c.substr(w.start, w.end - w.start));
            name = std::move(n);
            follows = r.substr(c.size());
        } else if (prefix.kind == Prefix::introduction) {
            name = capitalise_first(r.substr(all[0].start, all[0].end - all[0].start));
            follows = r.substr(all[0].end);
        }
        if (!name) continue;
        std::string out = "your name is " + *name;
        std::string_view rest = follows;
        while (!rest.empty() && (rest[0] == '!' || rest[0] == ',' || rest[0] == '.')) rest.remove_prefix(1);
        rest = ltrim(rest);
        if (!rest.empty()) out += " " + std::string(rest);
        return out;
    }
    return text;
}

// Works word by word on the core, so punctuation around a pronoun survives. Splitting and
// rejoining also turns each run of whitespace into one space.
std::string pronoun_swap(std::string_view given) {
    // With curly apostrophes made straight, one comparison with "i'm" covers both spellings.
    const std::string text = text::replace_all(given, "\u2019", "'");
    const auto raw = text::split_white_space(text);
    std::vector<Token> tokens;
    for (auto t : raw) tokens.push_back(split_token(t));
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token& t = tokens[i];
        const std::string core = text::lower(t.core);
        std::string word = t.core;
        if (core == "i" && i + 1 < tokens.size() && text::lower(tokens[i + 1].core) == "am") {
            if (!out.empty()) out += ' ';
            out += fmt::format("{}you {}are{}", t.lead, tokens[i + 1].lead, tokens[i + 1].tail);
            ++i;
            continue;
        }
        if (core == "i") word = "you";
        else if (core == "my") word = "your";
        else if (core == "me") word = "you";
        else if (core == "i'm") word = "you're";
        else if (core == "mine") word = "yours";
        else if (core == "myself") word = "yourself";
        if (!out.empty()) out += ' ';
        out += fmt::format("{}{}{}", t.lead, word, t.tail);
    }
    return out;
}

// Lenient read of {"sentence": "…"}: the whole answer, else the text from
// the first "{" to the last "}".
std::optional<std::string> answer_sentence(const std::string& answer) {
    auto value = json::parse(answer);
    if (!value) {
        auto open = answer.find('{');
        auto close = answer.rfind('}');
        // Both braces must exist in this order, or the length computed for the cut below would
        // wrap around.
        if (open == std::string::npos || close == std::string::npos || open >= close) return std::nullopt;
        value = json::parse(std::string_view(answer).substr(open, close - open + 1));
        if (!value) return std::nullopt;
    }
    // An answer that parses as JSON but has no string "sentence" is rejected here, without trying
    // the brace cut.
    if (!value->is_object() || !value->contains("sentence") || !(*value)["sentence"].is_string()) return std::nullopt;
    std::string_view s = utf8::trim((*value)["sentence"].get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace

json::Value rewrite_schema() {
    return json::parse(R"({"type":"object","properties":{"sentence":{"type":"string"}},"required":["sentence"]})")
        .value();
}

// The order matters: the greeting goes first so that name_rule sees its prefix at the start, and
// name_rule runs before the swap, which would turn "my name is" into "your name is". "hi, my name
// is sam" passes through "my name is sam" and "your name is Sam" to "Your name is Sam."
std::string second_person(std::string_view fact) {
    std::string text = strip_greeting(fact);
    text = pronoun_swap(name_rule(text));
    if (text.empty()) return text;
    text = capitalise_first(text);
    if (text.ends_with('.') || text.ends_with('!')) return text;
    return fmt::format("{}.", text);
}

std::string capitalise_name(std::string_view sentence) {
    std::string lower(sentence);
    // Lowering ASCII letters alone keeps every byte offset equal, so a marker found here can index
    // the original sentence.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view marker : {"your name is ", "you are called "}) {
        auto at = lower.find(marker);
        if (at == std::string::npos) continue;
        const std::size_t start = at + marker.size();
        std::size_t stop = sentence.find_first_of(",.;!", start);
        if (stop == std::string_view::npos) stop = sentence.size();
        const std::string_view stretch = sentence.substr(start, stop - start);
        const auto ws = word_spans(stretch);
        if (ws.empty()) continue;
        std::string out(sentence.substr(0, start));
        std::size_t copied = 0;
        for (std::size_t i = 0; i < ws.size(); ++i) {
            out.append(stretch.substr(copied, ws[i].start - copied));
            std::string_view w = stretch.substr(ws[i].start, ws[i].end - ws[i].start);
            // One or two words are taken as a full name and all capitalised; in a longer stretch
            // only the first is, so "your name is sam from work" keeps "from work" as typed.
            out += (ws.size() <= 2 || i == 0) ? capitalise_first(w) : std::string(w);
            copied = ws[i].end;
        }
        std::string_view after = stretch.substr(copied);
        // Blanks left between the name and its closing mark are dropped: "sam ." becomes "Sam."
        if (stop < sentence.size() && utf8::trim(after).empty()) after = {};
        out.append(after);
        out.append(sentence.substr(stop));
        return out;
    }
    return std::string(sentence);
}

// Whole-word forms come before the endings, since the final "s" rule would cut "is" to "i". The
// endings run from specific to general: "studies" gives "study", "watches" gives "watch", "lives"
// gives "live".
std::string verb_after_you(std::string_view verb) {
    const std::string l = text::lower(verb);
    auto cut = [&](std::size_t n) { return std::string(verb.substr(0, verb.size() - n)); };
    if (l == "is") return "are";
    if (l == "has") return "have";
    if (l == "was") return "were";
    if (l == "does") return "do";
    if (l == "isn't") return "aren't";
    for (std::string_view u : {"can", "did", "had", "will", "don't", "can't", "won't", "would", "should", "doesn't"})
        if (l == u) return std::string(verb);
    // These keep their own "s" and lose "es"; the general rule would leave "buse".
    for (std::string_view e : {"buses", "focuses", "bonuses", "viruses", "campuses", "statuses"})
        if (l == e) return cut(2);
    if (l.ends_with("ies")) return fmt::format("{}y", cut(3));
    if (l.ends_with("sses") || l.ends_with("shes") || l.ends_with("ches")) return cut(2);
    if (l.ends_with("xes") || l.ends_with("zes") || l.ends_with("oes")) return cut(2);
    if (l.ends_with("s") && !l.ends_with("ss")) return cut(1);
    return std::string(verb);
}

// "The user also likes tea and works late" becomes "You also like tea and work late". A text
// without one of the known openings is returned trimmed and otherwise unchanged.
std::string from_third_person(std::string_view fact) {
    const std::string_view t = utf8::trim(fact);
    const std::string low = text::lower(t);
    std::string_view rest;
    bool found = false;
    for (std::string_view p : {"the person's ", "the user's "})
        if (std::string_view(low).starts_with(p)) return fmt::format("Your {}", t.substr(p.size()));
    for (std::string_view p : {"the person ", "the user "})
        if (!found && std::string_view(low).starts_with(p)) {
            rest = t.substr(p.size());
            found = true;
        }
    if (!found) return std::string(t);
    auto first_word = [](std::string_view s) { return s.substr(0, std::min(s.find(' '), s.size())); };
    std::string_view adverb;
    std::string_view verb = first_word(rest);
    std::string_view after = rest.substr(verb.size());
    static constexpr auto adverbs = std::to_array<std::string_view>(
        {"also", "just", "only", "often", "never", "still", "always", "really", "usually", "sometimes"});
    // A leading adverb is set aside so that the word after it is treated as the verb; this needs
    // some text after the adverb.
    if (capture::among(adverbs, text::lower(verb)) && !after.empty() && after.size() > 1) {
        adverb = verb;
        std::string_view more = after.substr(1);
        verb = first_word(more);
        after = more.substr(verb.size());
    }
    std::string mark;
    // A closing comma or full stop would hide the verb's ending, so it is removed first and put
    // back after the new form: "swims." gives "swim" and then "You swim."
    if (verb.ends_with(',') || verb.ends_with('.')) {
        mark = std::string(1, verb.back());
        verb.remove_suffix(1);
    }
    std::string phrase = verb_after_you(verb);
    if (!adverb.empty()) phrase = fmt::format("{} {}", adverb, phrase);
    std::string rest_text(after.starts_with(' ') ? after.substr(1) : after);
    // After "and", only listed verbs change, because a plural noun ends the same way: "cats and
    // dogs" must keep its "s".
    static constexpr auto and_verbs = std::to_array<std::string_view>(
        {"is", "has", "was", "does", "isn't", "lives", "works", "likes", "loves", "enjoys", "prefers", "studies", "wants",
         "plays", "owns", "drinks", "eats", "speaks", "uses", "needs", "hates", "goes", "visits", "teaches", "runs"});
    std::string rewritten;
    std::size_t at = 0;
    while (true) {
        auto hit = rest_text.find(" and ", at);
        if (hit == std::string::npos) {
            rewritten += rest_text.substr(at);
            break;
        }
        const std::size_t word_start = hit + 5;
        rewritten += rest_text.substr(at, word_start - at);
        std::size_t word_end = std::min(rest_text.find(' ', word_start), rest_text.size());
        std::string_view word = std::string_view(rest_text).substr(word_start, word_end - word_start);
        Token tok = split_token(word);
        // A capitalised word is left alone even when listed, as it may be part of a name.
        if (!starts_upper(tok.core) && capture::among(and_verbs, text::lower(tok.core)))
            rewritten += fmt::format("{}{}{}", tok.lead, verb_after_you(tok.core), tok.tail);
        else
            rewritten += word;
        // Resume on the space after the word, not past it, so that a directly following " and " is
        // still found, as in "and works and plays".
        at = word_end;
    }
    if (rewritten.empty()) return fmt::format("You {}{}", phrase, mark);
    return fmt::format("You {}{} {}", phrase, mark, rewritten);
}

// A null request selects the rules straight away.
std::string rewrite_fact(std::string_view fact, service::OneShot* request) {
    const auto fallback = [&] { return capitalise_name(second_person(fact)); };
    if (!request) return fallback();
    auto answer = request->complete(REWRITE_SYSTEM, fmt::format("Fact:\n{}", fact));
    if (!answer) return fallback();
    auto sentence = answer_sentence(*answer);
    if (!sentence) return fallback();
    const std::size_t chars = utf8::char_count(*sentence);
    // The length is counted in characters, not bytes, and both 3 and 200 are accepted. A question
    // mark anywhere rejects the answer, since a stored fact is a statement.
    if (chars < 3 || chars > 200 || sentence->find('?') != std::string::npos) return fallback();
    // An answer sharing no content word with the fact is discarded, which stops a well-formed
    // sentence about something else from replacing it.
    if (!memory_bridge::shares_content_word(memory_bridge::content_words(fact), *sentence)) return fallback();
    return capitalise_name(*sentence);
}

}  // namespace tolvar::chat::remember_rewrite
