#include "chat/remember_intent.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "chat/capture.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::remember_intent {

namespace {

using Kind = SentenceIntent::Kind;

constexpr auto lead_in_fillers = std::to_array<std::string_view>({"please", "kindly", "ok", "okay", "so", "now", "also"});
constexpr auto modals = std::to_array<std::string_view>({"can", "could", "would", "will"});
constexpr auto pointers = std::to_array<std::string_view>({"this", "that", "it"});
constexpr auto store_verbs = std::to_array<std::string_view>({"save", "store", "record"});
constexpr auto determiners = std::to_array<std::string_view>({"the", "this", "that"});
constexpr auto information_nouns =
    std::to_array<std::string_view>({"fact", "facts", "information", "info", "detail", "details"});
constexpr auto first_person = std::to_array<std::string_view>({"i", "i'm", "my", "me", "mine", "we", "our"});
constexpr auto memory_owners = std::to_array<std::string_view>({"my", "your", "the"});

bool letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }
bool apostrophe(char32_t c) { return c == U'\'' || c == U'\u2018' || c == U'\u2019'; }
bool clause_mark(char32_t c) {
    return c == U',' || c == U'-' || c == U':' || c == U';' || c == U'\u060C' || c == U'\u2013' || c == U'\u2014';
}

struct Word {
    std::size_t start = 0;
    std::string text;  // curly apostrophes read as "'"
};

class Reader {
public:
    Reader(std::string_view sentence, const std::string& low) : sentence_(sentence), low_(low) {
        std::size_t at = 0;
        while (at < low.size()) {
            std::size_t b = at;
            if (!letter_or_digit(utf8::next(low, at))) continue;
            std::size_t end = at;
            while (at < low.size()) {
                std::size_t here = at;
                char32_t c = utf8::next(low, at);
                if (letter_or_digit(c)) end = at;
                else if (!apostrophe(c)) {
                    at = here;
                    break;
                }
            }
            at = end;
            Word w{b, {}};
            std::size_t p = b;
            while (p < end) {
                std::size_t s = p;
                char32_t c = utf8::next(low, p);
                if (apostrophe(c)) w.text += '\'';
                else w.text.append(low, s, p - s);
            }
            words_.push_back(std::move(w));
        }
        std::string_view trimmed = utf8::trim(sentence);
        question_ = trimmed.ends_with("?") || trimmed.ends_with("\u061F");
    }

    bool empty() const { return words_.empty(); }

    SentenceIntent read() const {
        for (std::size_t i = 0; i < words_.size(); ++i) {
            if (!is_start(i)) continue;
            if (auto found = at_start(i)) return *found;
        }
        return {};
    }

private:
    std::string_view w(std::size_t i) const { return i < words_.size() ? std::string_view(words_[i].text) : ""; }
    template <std::size_t N> bool in(std::size_t i, const std::array<std::string_view, N>& list) const {
        return i < words_.size() && capture::among(list, w(i));
    }
    bool is(std::size_t i, std::string_view word) const { return i < words_.size() && w(i) == word; }
    bool nothing_from(std::size_t p) const {
        return p >= words_.size() || (p + 1 == words_.size() && w(p) == "please");
    }
    bool is_start(std::size_t i) const {
        std::string_view before = std::string_view(low_).substr(0, words_[i].start);
        while (!before.empty()) {
            std::size_t at = text::floor_char_boundary(before, before.size() - 1);
            std::size_t n = at;
            char32_t c = utf8::next(before, n);
            if (!utf8::is_white_space(c)) return clause_mark(c);
            before = before.substr(0, at);
        }
        return true;
    }
    SentenceIntent fact_from(std::size_t p) const {
        if (nothing_from(p)) return {Kind::bare_request, {}};
        std::string_view t = utf8::trim(sentence_.substr(words_[p].start));
        while (t.ends_with("?") || t.ends_with("\u061F")) t.remove_suffix(t.ends_with("?") ? 1 : 2);
        t = utf8::trim(t);
        if (t.empty()) return {Kind::bare_request, {}};
        return {Kind::fact, std::string(t)};
    }
    bool place_phrase(std::size_t p) const {
        if (nothing_from(p)) return true;
        if ((is(p, "down") || is(p, "away")) && nothing_from(p + 1)) return true;
        if (is(p, "for") && is(p + 1, "later") && nothing_from(p + 2)) return true;
        if (is(p, "in") || is(p, "to") || is(p, "into")) {
            std::size_t q = p + 1;
            if (in(q, memory_owners)) ++q;
            return is(q, "memory") && nothing_from(q + 1);
        }
        return false;
    }
    std::optional<SentenceIntent> forget_tail(std::size_t p) const {
        if (nothing_from(p)) return SentenceIntent{Kind::bare_request, {}};
        if (in(p, pointers) && nothing_from(p + 1)) return SentenceIntent{Kind::bare_request, {}};
        if (is(p, "that")) return fact_from(p + 1);
        return fact_from(p);
    }
    std::optional<SentenceIntent> at_start(std::size_t i) const {
        std::size_t m = i;
        while (in(m, lead_in_fillers)) ++m;
        if (in(m, modals) && is(m + 1, "you")) {
            m += 2;
            while (in(m, lead_in_fillers)) ++m;
        } else if (question_) {
            return std::nullopt;
        }
        if (m >= words_.size()) return std::nullopt;
        const std::string_view verb = w(m);
        const SentenceIntent bare{Kind::bare_request, {}};
        if (verb == "remember") {
            if (nothing_from(m + 1)) return bare;
            if (in(m + 1, pointers) && nothing_from(m + 2)) return bare;
            if (is(m + 1, "that") && in(m + 2, pointers) && nothing_from(m + 3)) return bare;
            if (is(m + 1, "that")) return fact_from(m + 2);
            return fact_from(m + 1);
        }
        if (capture::among(store_verbs, verb)) {
            if (in(m + 1, determiners) && in(m + 2, information_nouns))
                return place_phrase(m + 3) ? std::optional(bare) : std::nullopt;
            if (in(m + 1, pointers) && place_phrase(m + 2)) return bare;
            if (is(m + 1, "that") && m + 3 < words_.size()) {
                for (std::size_t k = m + 2; k < words_.size(); ++k)
                    if (in(k, first_person)) return fact_from(m + 2);
            }
            return std::nullopt;
        }
        if (verb == "note") {
            if (in(m + 1, pointers) && is(m + 2, "down") && nothing_from(m + 3)) return bare;
            if (is(m + 1, "that")) return fact_from(m + 2);
            if (is(m + 1, "down")) return fact_from(is(m + 2, "that") ? m + 3 : m + 2);
            return std::nullopt;
        }
        if (verb == "keep") {
            if (is(m + 1, "in") && is(m + 2, "mind")) return fact_from(is(m + 3, "that") ? m + 4 : m + 3);
            if (in(m + 1, pointers) && is(m + 2, "in") && is(m + 3, "mind") && nothing_from(m + 4)) return bare;
            return std::nullopt;
        }
        if (verb == "write") {
            if (in(m + 1, pointers) && is(m + 2, "down") && nothing_from(m + 3)) return bare;
            if (is(m + 1, "down")) return fact_from(is(m + 2, "that") ? m + 3 : m + 2);
            return std::nullopt;
        }
        if (verb == "don't" || verb == "dont") {
            if (is(m + 1, "forget")) return forget_tail(m + 2);
            return std::nullopt;
        }
        if (verb == "do") {
            if (is(m + 1, "not") && is(m + 2, "forget")) return forget_tail(m + 3);
            return std::nullopt;
        }
        if (verb == "make") {
            if (is(m + 1, "a") && is(m + 2, "note") && is(m + 3, "of") && in(m + 4, pointers) && nothing_from(m + 5))
                return bare;
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::string_view sentence_;
    const std::string& low_;
    std::vector<Word> words_;
    bool question_ = false;
};

}  // namespace

SentenceIntent parse_sentence(std::string_view sentence) {
    const std::string low = capture::lowercase_keeping_offsets(sentence);
    if (low.size() != sentence.size()) return {};
    Reader reader(sentence, low);
    if (reader.empty()) return {};
    return reader.read();
}

FoundIntent first_in_sentences(std::string_view text) {
    const auto spans = capture::sentences(text);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        auto intent = parse_sentence(spans[i]);
        if (intent.kind != Kind::no_request) return {std::move(intent), i};
    }
    return {};
}

std::optional<std::string> extract(std::string_view input) {
    const std::string_view text = utf8::trim(input);
    if (text.empty()) return std::nullopt;
    if (first_in_sentences(text).intent.kind == Kind::no_request) return std::string(text);
    std::string out;
    for (auto sentence : capture::sentences(text)) {
        auto intent = parse_sentence(sentence);
        std::string_view piece;
        if (intent.kind == Kind::bare_request) continue;
        piece = intent.kind == Kind::fact ? utf8::trim(intent.fact) : utf8::trim(sentence);
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out.append(piece);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string prompt_memory_log(const std::optional<std::string>& system_text,
                              const std::optional<std::string>& second_text, bool profile_in_block,
                              std::uint64_t matched) {
    const std::string joined = text::lower(fmt::format("{}\n{}", system_text.value_or(""), second_text.value_or("")));
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    // The turn prompt has no "in this conversation" wording, so the last
    // finding reads "no" until some prompt text carries it.
    return fmt::format("memory in the prompt: profile {}, matched {}, nothing-stored note {}, this-conversation limit {}",
                       yes(profile_in_block), matched, yes(joined.find("no stored memory matches") != std::string::npos),
                       yes(joined.find("in this conversation") != std::string::npos));
}

}  // namespace tolvar::chat::remember_intent
