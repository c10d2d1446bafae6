#include "chat/capture.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "text.h"
#include "utf8.h"

namespace tolvar::chat::capture {

namespace {

bool letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

bool request_separator(char32_t c) {
    return utf8::is_white_space(c) || c == U',' || c == U'-' || c == U':' || c == U';' || c == U'\u060C' ||
           c == U'\u2013' || c == U'\u2014';
}
bool piece_edge(char32_t c) { return request_separator(c) || c == U'\u061B'; }
bool clause_mark(char32_t c) {
    return c == U',' || c == U'-' || c == U':' || c == U';' || c == U'\u060C' || c == U'\u2013' || c == U'\u2014';
}

// The last character of text, or none.
std::optional<char32_t> last_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t at = text::floor_char_boundary(text, text.size() - 1);
    return utf8::next(text, at);
}

std::string_view trim_end_white(std::string_view text) {
    while (!text.empty()) {
        std::size_t at = text::floor_char_boundary(text, text.size() - 1);
        std::size_t next = at;
        if (!utf8::is_white_space(utf8::next(text, next))) break;
        text = text.substr(0, at);
    }
    return text;
}

// Strips characters matching pred from both ends (byte offsets into text).
template <class Pred> Span trim_span(std::string_view text, Span s, Pred pred) {
    while (s.first < s.second) {
        std::size_t at = s.first;
        char32_t c = utf8::next(text, at);
        if (!pred(c)) break;
        s.first = at;
    }
    while (s.first < s.second) {
        std::size_t at = text::floor_char_boundary(text, s.second - 1);
        std::size_t next = at;
        char32_t c = utf8::next(text, next);
        if (!pred(c)) break;
        s.second = at;
    }
    return s;
}

std::size_t white_tokens(std::string_view text) { return text::split_white_space(text).size(); }

}  // namespace

bool among(std::span<const std::string_view> table, std::string_view word) {
    return std::ranges::find(table, word) != table.end();
}

std::vector<std::string> words(std::string_view input) {
    const std::string lower = text::lower(input);
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        std::size_t b = word.find_first_not_of('\'');
        if (b != std::string::npos) out.push_back(word.substr(b, word.find_last_not_of('\'') - b + 1));
        word.clear();
    };
    std::size_t at = 0;
    while (at < lower.size()) {
        const std::size_t start = at;
        const char32_t c = utf8::next(lower, at);
        if (c == U'\u2018' || c == U'\u2019' || c == U'\'') word += '\'';
        else if (letter_or_digit(c)) word.append(lower, start, at - start);
        else flush();
    }
    flush();
    return out;
}

std::vector<Span> sentence_spans(std::string_view text) {
    std::vector<Span> spans;
    auto keep = [&](std::size_t b, std::size_t e) {
        if (b < e && !utf8::trim(text.substr(b, e - b)).empty()) spans.emplace_back(b, e);
    };
    std::size_t begin = 0, at = 0;
    while (at < text.size()) {
        const char32_t c = utf8::next(text, at);
        if (c == U'.' || c == U'!' || c == U'?' || c == U'\n' || c == U'\u061F') {
            keep(begin, at);
            begin = at;
        }
    }
    keep(begin, text.size());
    return spans;
}

std::vector<std::string_view> sentences(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto [b, e] : sentence_spans(text)) out.push_back(text.substr(b, e - b));
    return out;
}

std::string lowercase_keeping_offsets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        std::string lower = text::lower_char(c);
        std::size_t l = 0;
        bool single = !lower.empty() && (utf8::next(lower, l), l == lower.size());
        if (single && lower.size() == at - start) out += lower;
        else out.append(text, start, at - start);
    }
    return out;
}

bool phrase_at(std::string_view text, std::size_t pos, std::string_view phrase) {
    if (pos > text.size() || text.substr(pos).substr(0, phrase.size()) != phrase) return false;
    std::size_t after = pos + phrase.size();
    if (after >= text.size()) return true;
    return !letter_or_digit(utf8::next(text, after));
}

bool has_content_word(std::string_view text) {
    for (auto token : text::split_white_space(text)) {
        std::string t(token);
        auto s = trim_span(t, Span{0, t.size()}, [](char32_t c) { return !letter_or_digit(c); });
        if (s.first >= s.second) continue;
        if (!among(FILLER_WORDS, text::lower(std::string_view(t).substr(s.first, s.second - s.first)))) return true;
    }
    return false;
}

std::vector<Span> split_compound(std::string_view message, std::size_t start, std::size_t end) {
    std::vector<Span> pieces;
    if (start > end || end > message.size()) return pieces;
    const std::string_view range = message.substr(start, end - start);
    const std::string low = lowercase_keeping_offsets(range);
    std::vector<Span> ws;
    std::size_t at = 0;
    while (at < low.size()) {
        std::size_t b = at;
        char32_t c = utf8::next(low, at);
        if (!letter_or_digit(c)) continue;
        std::size_t e = at;
        while (at < low.size()) {
            std::size_t here = at;
            char32_t d = utf8::next(low, at);
            if (letter_or_digit(d)) { e = at; continue; }
            if ((d == U'\'' || d == U'\u2019') && at < low.size()) {
                std::size_t peek = at;
                if (letter_or_digit(utf8::next(low, peek))) { e = at; continue; }
            }
            at = here;
            break;
        }
        ws.emplace_back(b, e);
        at = e;
    }
    if (ws.empty()) return pieces;
    auto word = [&](std::size_t i) { return std::string_view(low).substr(ws[i].first, ws[i].second - ws[i].first); };
    std::size_t b = 0;
    if (ws.size() >= 3) {
        for (std::size_t i = 1; i + 1 < ws.size(); ++i) {
            auto w = word(i);
            if (w != "and" && w != "or" && w != "but") continue;
            bool verb = false;
            for (std::size_t k = b; k < i; ++k) verb = verb || among(STATEMENT_VERBS, word(k));
            if (!verb || !is_first_person_word(word(i + 1))) continue;
            auto piece = trim_span(range, Span{ws[b].first, ws[i].first}, piece_edge);
            if (piece.first < piece.second && white_tokens(range.substr(piece.first, piece.second - piece.first)) >= 2) {
                pieces.emplace_back(piece.first + start, piece.second + start);
                b = i + 1;
            }
        }
    }
    auto last = trim_span(range, Span{ws[b].first, range.size()}, piece_edge);
    if (last.first < last.second && white_tokens(range.substr(last.first, last.second - last.first)) >= 1)
        pieces.emplace_back(last.first + start, last.second + start);
    return pieces;
}

std::vector<RememberRequest> remember_requests(std::string_view message) {
    enum class Kind { content, plain, bare };
    struct Found { Kind kind; Span range; };
    std::vector<Found> found;
    for (auto [sb, se] : sentence_spans(message)) {
        const std::string_view sentence = message.substr(sb, se - sb);
        const std::string low = lowercase_keeping_offsets(sentence);
        std::optional<std::pair<std::size_t, std::size_t>> hit;  // (p, h)
        std::size_t p = 0;
        while (p < low.size() && !hit) {
            std::string_view before = trim_end_white(std::string_view(low).substr(0, p));
            auto lc = last_char(before);
            if (before.empty() || clause_mark(*lc)) {
                std::size_t best = 0;
                for (auto phrase : REMEMBER_PHRASES)
                    if (phrase.size() > best && phrase_at(low, p, phrase)) best = phrase.size();
                if (best) hit = std::pair{p, p + best};
            }
            utf8::next(low, p);
        }
        if (!hit) {
            found.push_back({Kind::plain, {sb, se}});
            continue;
        }
        auto after = trim_span(sentence, Span{hit->second, sentence.size()}, [](char32_t) { return false; });
        while (after.first < after.second) {
            std::size_t at = after.first;
            if (!request_separator(utf8::next(sentence, at))) break;
            after.first = at;
        }
        if (has_content_word(sentence.substr(after.first, after.second - after.first))) {
            found.push_back({Kind::content, {sb + after.first, se}});
            continue;
        }
        Span before{0, hit->first};
        while (before.first < before.second) {
            std::size_t at = text::floor_char_boundary(sentence, before.second - 1);
            std::size_t n = at;
            if (!request_separator(utf8::next(sentence, n))) break;
            before.second = at;
        }
        if (has_content_word(sentence.substr(0, before.second)))
            found.push_back({Kind::content, {sb, sb + before.second}});
        else
            found.push_back({Kind::bare, {sb, se}});
    }
    std::vector<Span> ranges;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].kind == Kind::content) ranges.push_back(found[i].range);
        else if (found[i].kind == Kind::plain && i + 1 < found.size() && found[i + 1].kind == Kind::bare)
            ranges.push_back(found[i].range);
    }
    std::vector<RememberRequest> out;
    for (auto r : ranges) {
        r = trim_span(message, r, utf8::is_white_space);
        if (r.first >= r.second) continue;
        for (auto [b, e] : split_compound(message, r.first, r.second))
            out.push_back({std::string(message.substr(b, e - b)), fmt::format("{}:{}", b, e)});
    }
    return out;
}

std::span<const std::string> skip_leading_fillers(std::span<const std::string> ws) {
    std::size_t i = 0;
    while (i < ws.size() && among(LEADING_FILLERS, ws[i])) ++i;
    return ws.subspan(i);
}

bool is_first_person_word(std::string_view word) { return among(FIRST_PERSON_WORDS, word); }

bool lacks_substance(std::string_view text) {
    const auto ws = words(text);
    if (ws.empty()) return false;
    return std::ranges::all_of(ws, [](const std::string& w) {
        return among(STOP_WORDS, w) || among(CONTRACTIONS, w) || among(VAGUE_WORDS, w) || among(OPINION_WORDS, w);
    });
}

bool is_chit_chat(std::string_view message) {
    const auto ws = words(message);
    if (ws.empty()) return false;
    std::string joined;
    for (const auto& w : ws) joined += (joined.empty() ? "" : " ") + w;
    if (among(CHIT_CHAT_PHRASES, joined)) return true;
    if (lacks_substance(message)) return true;
    if (ws.size() == 1) return false;
    return among(INTERJECTIONS, ws[0]) && std::ranges::all_of(ws, [&](const std::string& w) { return w == ws[0]; });
}

bool speaks_about_self(std::string_view message) {
    for (auto sentence : sentences(message)) {
        const auto all = words(sentence);
        const auto rest = skip_leading_fillers(all);
        if (rest.empty()) continue;
        if (rest.size() >= 2 && rest[0] == "remind" && rest[1] == "me") return true;
        auto lc = last_char(trim_end_white(sentence));
        if (lc && (*lc == U'?' || *lc == U'\u061F')) continue;
        if (among(QUESTION_WORDS, rest[0]) || among(REQUEST_VERBS, rest[0])) continue;
        bool wish = false;
        for (std::size_t i = 0; i + 1 < rest.size(); ++i)
            wish = wish || (among(WISH_VERBS, rest[i]) && (rest[i + 1] == "u" || rest[i + 1] == "you"));
        if (wish) continue;
        if (std::ranges::any_of(rest, [](const std::string& w) { return is_first_person_word(w); })) return true;
    }
    return false;
}

bool is_task_request(std::string_view message) {
    bool any = false;
    for (auto sentence : sentences(message)) {
        const auto all = words(sentence);
        if (all.empty()) continue;
        any = true;
        const auto rest = skip_leading_fillers(all);
        if (rest.empty()) return false;
        if (std::ranges::any_of(rest, [](const std::string& w) { return is_first_person_word(w); })) return false;
        const bool verb = among(REQUEST_VERBS, rest[0]);
        if (verb && among(ADVICE_VERBS, rest[0])) return false;
        const bool linked = rest.size() > 1 && among(LINKING_WORDS, rest[1]);
        if (verb && !linked) continue;
        if (rest[0] == "a" || rest[0] == "an") {
            std::string head;
            for (std::size_t i = 0; i < rest.size() && i < 8; ++i) head += (i ? " " : "") + rest[i];
            const bool phrase =
                std::ranges::any_of(CODE_PHRASES, [&](std::string_view p) { return head.find(p) != std::string::npos; });
            const bool code_verb = std::ranges::any_of(rest, [](const std::string& w) { return among(CODE_VERBS, w); });
            if (phrase && code_verb) continue;
        }
        return false;
    }
    return any;
}

bool asks_for_code(std::string_view text) {
    const std::string lower = text::lower(text);
    if (lower.find("code block") != std::string::npos || lower.find("```") != std::string::npos) return true;
    const auto ws = words(text);
    auto has = [&](std::string_view w) { return std::ranges::find(ws, w) != ws.end(); };
    const bool asks = has("write") || has("give") || has("show") || has("make") || has("create") || has("generate");
    const bool code = has("code") || has("function") || has("script") || has("program");
    return asks && code;
}

}  // namespace tolvar::chat::capture
