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

std::string plain_apostrophes(std::string_view word) { return text::replace_all(word, "\u2019", "'"); }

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

bool states_change(std::string_view stored, std::string_view fresh) { return ChangeTest(fresh).holds(stored); }

ChangeTest::ChangeTest(std::string_view fresh) : n_(first_person_words(fresh)), np_(parse_statement(n_)) {
    const auto& n = n_;
    refused_ = fresh.find('?') != std::string_view::npos || n.empty() || !among_words(openers, n[0]);
    owned_ = n.size() >= 2 && (n[0] == "my" || n[0] == "our") && possessive(n[1]);
    touches_[0] = touches_sensitive(fresh, false);
    touches_[1] = touches_sensitive(fresh, true);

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
    if (old && !old->empty() && among_words(leading_words, old->front())) {
        if (old->size() == 1) old_refused_ = true;
        else old->erase(old->begin());
    }
    old_ = std::move(old);
}

bool ChangeTest::may_hold() const {
    // Without old words only a new value of the same parsed attribute counts.
    return !refused_ && !old_refused_ && (old_ || np_) && !(touches_[0] && touches_[1]);
}

StoredWords stored_words(std::string_view stored) {
    StoredWords out{first_person_words(stored), std::nullopt};
    out.parsed = parse_statement(out.words);
    return out;
}

bool ChangeTest::holds(std::string_view stored) const { return !refused_ && holds(stored, stored_words(stored)); }

bool ChangeTest::holds(std::string_view stored, const StoredWords& words) const {
    if (refused_) return false;
    const auto& s = words.words;
    const auto& sp = words.parsed;
    const bool same_attribute = sp && np_ && owner_attribute_equal(*sp, *np_);
    const bool same_owner = owned_ && same_attribute;
    if (owned_ && !same_owner) return false;
    if (touches_[same_owner ? 1 : 0] || s == n_) return false;
    bool changed = false;
    if (!old_) {
        changed = same_attribute && sp->value != np_->value;
    } else if (!old_refused_) {
        const auto& o = *old_;
        if (o.size() <= s.size() && std::equal(o.begin(), o.end(), s.end() - static_cast<std::ptrdiff_t>(o.size()))) {
            if (!sp && !np_) {
                auto a = subject_word(s), b = subject_word(n_);
                changed = a && b && *a == *b;
            } else {
                changed = same_attribute;
            }
        }
    }
    // Every test above reads the statements' words alone; the costlier
    // sensitive scan of the stored one goes last.
    return changed && !touches_sensitive(stored, same_owner);
}

}  // namespace tolvar::chat::change_wording
