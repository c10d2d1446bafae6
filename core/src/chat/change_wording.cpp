#include "chat/change_wording.h"

#include <algorithm>
#include <array>

#include "chat/sensitive.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::change_wording {

namespace {

bool letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return text::is_alphabetic(c) || text::is_numeric(c);
}

// The token without non-letters-or-digits at either end.
std::string trim_to_word(std::string_view token) {
    std::size_t start = token.size(), end = 0;
    for (std::size_t at = 0; at < token.size();) {
        const std::size_t here = at;
        if (letter_or_digit(utf8::next(token, at))) {
            if (start == token.size()) start = here;
            end = at;
        }
    }
    return start < end ? std::string(token.substr(start, end - start)) : std::string();
}

std::string plain_apostrophes(std::string word) {
    for (std::size_t at; (at = word.find("\u2019")) != std::string::npos;) word.replace(at, 3, "'");
    return word;
}

std::string changed_word(std::string_view token) {
    return first_person_form(plain_apostrophes(trim_to_word(lower(token))));
}

constexpr std::array<std::string_view, 7> openers{"i", "my", "im", "we", "our", "i'm", "i've"};
constexpr std::array<std::string_view, 3> clause_words{"and", "but", "or"};
constexpr std::array<std::string_view, 5> leading_words{"a", "an", "my", "the", "our"};
constexpr std::array<std::string_view, 35> sensitive_stems{
    "intoleran", "lactose", "gluten",  "celiac",   "coeliac", "smok",      "vaping",  "alcohol", "sick",
    "unwell",    "health",  "weight",  "vegan",    "vegetarian", "halal",  "kosher",  "muslim",  "christian",
    "jewish",    "hindu",   "buddhis", "sikh",     "atheis",  "religio",   "faith",   "catholic", "church",
    "mosque",    "islam",   "pray",    "lesbian",  "bisexual", "transgender", "sexual", "politic"};
constexpr std::array<std::string_view, 6> sensitive_words{"drink", "drunk", "drinks", "ill", "gay", "vape"};

template <std::size_t N>
bool among_words(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

bool ends_with_clause_mark(std::string_view token) {
    for (std::string_view mark : {",", ".", ":", ";", "!", "?", "\u3002"})
        if (token.ends_with(mark)) return true;
    return false;
}

bool possessive(std::string_view word) { return word.ends_with("'s"); }

bool owner_attribute_equal(const Statement& a, const Statement& b) {
    return a.owner == b.owner && a.attribute == b.attribute;
}

}  // namespace

std::string lower(std::string_view text) {
    std::string out;
    lower_into(text, out);
    return out;
}

void lower_into(std::string_view text, std::string& out) {
    out.assign(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out = text::lower(text);
            return;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
}

std::string first_person_form(std::string_view word) {
    if (word == "you") return "i";
    if (word == "you're") return "i'm";
    if (word == "you've") return "i've";
    if (word == "your") return "my";
    return std::string(word);
}

std::vector<std::string> first_person_words(std::string_view text) {
    std::vector<std::string> out;
    const std::string lowered = lower(text);
    for (auto token : text::split_white_space(lowered)) {
        std::string word = plain_apostrophes(trim_to_word(token));
        if (!word.empty()) out.push_back(first_person_form(word));
    }
    return out;
}

std::vector<std::string> token_words(const std::vector<std::string_view>& tokens) {
    std::vector<std::string> out;
    for (auto token : tokens) out.push_back(changed_word(token));
    return out;
}

std::optional<Statement> parse_statement(const std::vector<std::string>& words) {
    if (words.empty() || words[0] != "my") return std::nullopt;
    std::size_t verb = words.size();
    for (std::size_t i = 2; i < words.size(); ++i)
        if (words[i] == "is" || words[i] == "are") {
            verb = i;
            break;
        }
    if (verb + 1 >= words.size()) return std::nullopt;
    std::vector<std::string> subject(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(verb));
    Statement s;
    std::size_t owned = 1;
    if (subject.size() >= 3)
        while (owned + 1 < subject.size() && possessive(subject[owned])) ++owned;
    s.owner.assign(subject.begin(), subject.begin() + static_cast<std::ptrdiff_t>(owned));
    s.attribute.assign(subject.begin() + static_cast<std::ptrdiff_t>(owned), subject.end());
    s.value.assign(words.begin() + static_cast<std::ptrdiff_t>(verb) + 1, words.end());
    return s;
}

std::optional<std::string> subject_word(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    const auto& w = words[0];
    if (w == "i" || w == "we" || w == "my" || w == "our") return w;
    if (w == "im" || w == "i'm" || w == "i've") return "i";
    return std::nullopt;
}

bool touches_sensitive(std::string_view text, bool same_owner) {
    if (auto category = sensitive::classify(text)) {
        if (*category != sensitive::SensitiveCategory::Flagged &&
            !(same_owner && *category == sensitive::SensitiveCategory::OtherPerson))
            return true;
    }
    const std::string lowered = lower(text);
    for (auto stem : sensitive_stems)
        if (lowered.find(stem) != std::string::npos) return true;
    std::string run;
    auto ends_run = [&] {
        bool hit = !run.empty() && among_words(sensitive_words, run);
        run.clear();
        return hit;
    };
    for (std::size_t at = 0; at < lowered.size();) {
        const std::size_t here = at;
        if (letter_or_digit(utf8::next(lowered, at))) run.append(lowered, here, at - here);
        else if (ends_run()) return true;
    }
    return ends_run();
}

std::vector<std::string> lowercase_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto token : text::split_white_space(text)) {
        std::string word = lower(trim_to_word(token));
        if (!word.empty()) out.push_back(std::move(word));
    }
    return out;
}

bool states_change(std::string_view stored, std::string_view fresh) {
    const auto s = first_person_words(stored);
    const auto n = first_person_words(fresh);
    const auto sp = parse_statement(s);
    const auto np = parse_statement(n);
    const bool same_owner = n.size() >= 2 && (n[0] == "my" || n[0] == "our") && possessive(n[1]) && sp && np &&
                            owner_attribute_equal(*sp, *np);
    if (fresh.find('?') != std::string_view::npos) return false;
    if (n.empty() || !among_words(openers, n[0])) return false;
    if (!same_owner && n.size() >= 2 && (n[0] == "my" || n[0] == "our") && possessive(n[1])) return false;
    if (touches_sensitive(stored, same_owner) || touches_sensitive(fresh, same_owner)) return false;
    if (s == n) return false;

    const auto tokens = text::split_white_space(fresh);
    const auto w = token_words(tokens);
    std::optional<std::vector<std::string>> old;
    auto nonempty = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> out;
        for (std::size_t k = from; k < to; ++k)
            if (!w[k].empty()) out.push_back(w[k]);
        return out;
    };
    for (std::size_t i = 0; i < w.size() && !old; ++i) {
        if ((w[i] == "no" && i + 1 < w.size() && w[i + 1] == "longer") ||
            (w[i] == "instead" && i + 1 < w.size() && w[i + 1] == "of")) {
            std::size_t end = w.size();
            for (std::size_t k = i + 2; k < w.size(); ++k)
                if (ends_with_clause_mark(tokens[k])) {
                    end = k + 1;
                    break;
                }
            for (std::size_t k = i + 3; k < end; ++k)
                if (among_words(clause_words, w[k])) {
                    end = k;
                    break;
                }
            auto words = nonempty(i + 2, end);
            if (words.empty()) break;
            old = std::move(words);
        } else if (w[i] == "not" || w[i].ends_with("n't")) {
            for (std::size_t k = i + 2; k < w.size(); ++k)
                if (w[k] == "anymore") {
                    old = nonempty(i + 1, k);
                    break;
                }
        } else if ((w[i] == "is" || w[i] == "are") && i > 0) {
            const bool gone = i + 1 < w.size() && (w[i + 1] == "gone" || w[i + 1] == "sold");
            const bool now_gone = i + 2 < w.size() && w[i + 1] == "now" && (w[i + 2] == "gone" || w[i + 2] == "sold");
            if (!gone && !now_gone) continue;
            std::size_t from = i;
            while (from > 0 && !ends_with_clause_mark(tokens[from - 1]) && !among_words(clause_words, w[from - 1]))
                --from;
            auto words = nonempty(from, i);
            if (!words.empty()) old = std::move(words);
        }
    }

    if (!old) {
        if (!sp || !np || !owner_attribute_equal(*sp, *np)) return false;
        return sp->value != np->value;
    }
    auto& o = *old;
    if (among_words(leading_words, o.front())) {
        if (o.size() == 1) return false;
        o.erase(o.begin());
    }
    if (o.size() > s.size() || !std::equal(o.begin(), o.end(), s.end() - static_cast<std::ptrdiff_t>(o.size())))
        return false;
    if (!sp && !np) {
        auto a = subject_word(s), b = subject_word(n);
        return a && b && *a == *b;
    }
    if (!sp || !np) return false;
    return owner_attribute_equal(*sp, *np);
}

}  // namespace tolvar::chat::change_wording
