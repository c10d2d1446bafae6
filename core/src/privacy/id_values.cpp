#include "privacy/id_values.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "privacy/chars.h"
#include "privacy/tier2.h"
#include "utf8.h"

namespace tolvar::tier2::id_values {
namespace {

using privacy::Char;
using privacy::is_alnum;
using privacy::is_alphabetic;

constexpr std::array label_words{
    "id", "ids", "identification", "identity", "authentication", "certificate", "certification", "registration",
    "account", "accounts", "iban", "passport", "iqama", "sr", "file", "entity", "document", "reference", "ref",
    "docket", "control", "serial", "member", "policy", "license", "licence", "permit", "invoice", "taxpayer",
    "participant", "beneficiary", "number", "numbers", "nr", "ssn", "tin", "vat", "case", "ticket", "visa", "ein",
    "nin", "aadhaar", "aadhar", "cnic", "routing", "confirmation", "acct", "accountno", "acctno", "customer",
    "client", "employee", "patient", "student", "card", "tracking", "loan", "mrn", "رقم", "الرقم", "أرقام",
    "الهوية", "هوية", "إقامة", "الإقامة", "اقامة", "جواز", "السفر", "السجل", "حساب", "الحساب", "شهادة", "توثيق",
    "مصادقة", "التوثيق", "ملف", "آيبان", "ايبان", "المستند", "الكيان", "نمبر", "شناختی", "کارڈ", "پاسپورٹ",
    "اکاؤنٹ", "شناخت", "nummer", "ausweis", "personalausweis", "konto", "kontonummer", "aktenzeichen",
    "reisepass", "steuernummer", "kundennummer", "registrierung", "zertifikat", "beglaubigung", "dokument", "akte",
    "kennung", "versicherungsnummer", "numéro", "numero", "identité", "passeport", "compte", "dossier",
    "certificat", "immatriculation", "authentification", "référence", "identifiant", "número", "cédula", "cedula",
    "pasaporte", "cuenta", "expediente", "documento", "dni", "nif", "nie", "certificado", "registro",
    "autenticación", "autenticacion", "identificación", "identificacion", "referencia", "matrícula",
};
static_assert(label_words.size() == 132);

constexpr std::array chinese_keywords{
    "号码", "号", "编号", "证件", "身份证", "护照", "账号", "账户", "帐号", "帐户", "证书", "注册",
    "文件", "认证", "银行卡", "编码", "居留", "税号", "號碼", "證件", "護照", "帳號", "證書",
};
static_assert(chinese_keywords.size() == 23);

constexpr std::array number_marks{"no", "nr", "nbr", "num", "n°"};
constexpr std::array<char32_t, 6> currency_symbols{U'$', U'£', U'¥', U'€', U'₹', U'\uFDFC'};
constexpr std::array currency_words{
    "usd", "eur", "gbp", "sar", "aed", "rmb", "cny", "jpy", "inr", "chf", "euro",
    "euros", "riyal", "dollar", "riyals", "pounds", "dollars", "ريال", "يورو", "درهم", "دولار",
};
static_assert(currency_words.size() == 21);
constexpr std::array unit_words{
    "kg", "km", "pcs", "unit", "item", "units", "piece", "items", "users", "times", "views", "words",
    "bytes", "miles", "pieces", "people", "shares", "copies", "meters", "metres", "persons", "percent",
    "customers", "downloads",
};
static_assert(unit_words.size() == 24);
constexpr std::array amount_words{
    "sum", "fee", "cost", "over", "than", "total", "price", "worth", "about", "under",
    "amount", "salary", "budget", "around", "balance", "revenue", "roughly", "population", "approximately",
};
static_assert(amount_words.size() == 19);

template <class List, class T>
bool listed(const List& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Arabic-Indic, Extended Arabic-Indic and full-width digits read as ASCII.
char32_t normalised_digit(char32_t c) {
    if (c >= 0x0660 && c <= 0x0669) return U'0' + (c - 0x0660);
    if (c >= 0x06F0 && c <= 0x06F9) return U'0' + (c - 0x06F0);
    if (c >= 0xFF10 && c <= 0xFF19) return U'0' + (c - 0xFF10);
    return c;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_letter(char32_t c) { return is_alphabetic(c); }
bool is_latin_letter(char32_t c) { return is_letter(c) && c < 0x0250; }
bool is_word_char(char32_t c) { return is_alnum(c) || (c >= 0x064B && c <= 0x0652) || c == 0x0670; }
bool is_space(char32_t c) { return c == U' ' || c == 0x00A0; }
bool is_group_gap(char32_t c) { return c == U' ' || c == U'-' || c == 0x00A0 || c == 0x202F || c == 0x2013; }

bool is_label_word(std::string_view word) {
    std::string lower = privacy::lower_full(word);
    if (listed(label_words, lower)) return true;
    for (std::string_view keyword : chinese_keywords)
        if (lower.find(keyword) != std::string::npos) return true;
    std::string_view l = lower;
    if (l.size() >= 7 && (l.ends_with("nummer") || l.ends_with("number") || l.ends_with("numero"))) return true;
    if (l.size() >= 8 && (l.ends_with("número") || l.ends_with("numéro"))) return true;
    return false;
}

using privacy::Span;

class Text {
public:
    explicit Text(std::string_view text) : text_(text), cs_(privacy::chars(text)) {
        norm_.reserve(cs_.size());
        for (const auto& ch : cs_) norm_.push_back(normalised_digit(ch.c));
        // Each character's line bounds, once, so no look-up walks a long line.
        line_starts_.resize(cs_.size() + 1);
        line_ends_.resize(cs_.size() + 1);
        std::size_t start = 0;
        for (std::size_t i = 0; i <= cs_.size(); ++i) {
            line_starts_[i] = start;
            if (i < cs_.size() && cs_[i].c == U'\n') start = i + 1;
        }
        std::size_t end = cs_.size();
        for (std::size_t i = cs_.size() + 1; i-- > 0;) {
            if (i < cs_.size() && cs_[i].c == U'\n') end = i;
            line_ends_[i] = end;
        }
    }

    std::size_t size() const { return cs_.size(); }
    char32_t at(std::size_t i) const { return norm_[i]; }
    char32_t raw(std::size_t i) const { return cs_[i].c; }
    std::size_t byte(std::size_t i) const { return i < cs_.size() ? cs_[i].at : text_.size(); }
    std::string_view bytes(std::size_t from, std::size_t to) const {
        return text_.substr(byte(from), byte(to) - byte(from));
    }

    // First character of i's line.
    std::size_t line_start(std::size_t i) const { return line_starts_[i]; }
    std::size_t line_end(std::size_t i) const { return line_ends_[i]; }

    // The first (or last) `most` characters of [from, to) as words split at
    // Unicode white space and joined by single spaces; only those are read.
    std::u32string normalised_head(std::size_t from, std::size_t to, std::size_t most) const {
        return normalised(from, to, most, false);
    }
    std::u32string normalised_tail(std::size_t from, std::size_t to, std::size_t most) const {
        std::u32string out = normalised(from, to, most, true);
        return {out.rbegin(), out.rend()};
    }

    // The walk of both: from the start forwards, or from the end backwards
    // (the result then reads backwards too).
    std::u32string normalised(std::size_t from, std::size_t to, std::size_t most, bool backwards) const {
        std::u32string out;
        bool gap = false;
        const std::size_t count = to > from ? to - from : 0;
        for (std::size_t n = 0; n < count && out.size() < most; ++n) {
            const char32_t c = raw(backwards ? to - 1 - n : from + n);
            if (utf8::is_white_space(c)) {
                gap = !out.empty();
                continue;
            }
            if (gap) {
                out += U' ';
                gap = false;
                if (out.size() == most) break;
            }
            out += c;
        }
        return out;
    }

    std::string letter_word_before(std::size_t i) const {
        while (i > 0 && is_space(raw(i - 1))) --i;
        std::size_t end = i;
        while (i > 0 && is_letter(raw(i - 1))) --i;
        return privacy::lower_full(bytes(i, end));
    }
    std::string letter_word_after(std::size_t i) const {
        while (i < size() && is_space(raw(i))) ++i;
        std::size_t start = i;
        while (i < size() && is_letter(raw(i))) ++i;
        return privacy::lower_full(bytes(start, i));
    }

    bool number_mark_at(std::size_t p) const {
        std::size_t first = line_start(p);
        std::size_t i = p;
        while (i > first && (raw(i - 1) == U':' || is_space(raw(i - 1)))) --i;
        if (i > first && raw(i - 1) == U'#') return true;
        while (i > first && raw(i - 1) == U'.') --i;
        std::size_t end = i;
        while (i > first && (is_letter(raw(i - 1)) || raw(i - 1) == 0x00B0)) --i;
        return i < end && listed(number_marks, std::string_view(privacy::lower_full(bytes(i, end))));
    }

private:
    std::string_view text_;
    std::vector<Char> cs_;
    std::vector<char32_t> norm_;
    std::vector<std::size_t> line_starts_, line_ends_;
};

std::string utf8_of(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

bool contains_label(std::u32string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_word_char(text[i])) ++i;
        if (is_label_word(utf8_of(text.substr(start, i - start)))) return true;
    }
    return false;
}

struct Token {
    std::size_t start, end;  // characters
    std::size_t digits = 0;
};

std::vector<Token> tokens(const Text& t) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_word_char(t.at(i))) {
            ++i;
            continue;
        }
        Token token{i, i, 0};
        while (i < t.size() && is_word_char(t.at(i))) {
            if (i > token.start) {
                char32_t a = t.at(i - 1), b = t.at(i);
                bool split = (is_digit(a) && is_letter(b) && !is_latin_letter(b)) ||
                             (is_digit(b) && is_letter(a) && !is_latin_letter(a));
                if (split) break;
            }
            token.digits += is_digit(t.at(i)) ? 1 : 0;
            ++i;
        }
        token.end = i;
        out.push_back(token);
    }
    return out;
}

bool is_date(std::u32string_view text) {
    std::vector<std::u32string_view> parts;
    for (std::size_t from = 0;;) {
        std::size_t dash = text.find(U'-', from);
        parts.push_back(text.substr(from, dash == std::u32string_view::npos ? std::u32string_view::npos : dash - from));
        if (dash == std::u32string_view::npos) break;
        from = dash + 1;
    }
    if (parts.size() != 3) return false;
    int value[3];
    for (int k = 0; k < 3; ++k) {
        if (parts[k].empty() || parts[k].size() > 4) return false;
        value[k] = 0;
        for (char32_t c : parts[k]) {
            if (!is_digit(c)) return false;
            value[k] = value[k] * 10 + static_cast<int>(c - U'0');
        }
    }
    auto month = [](int v) { return v >= 1 && v <= 12; };
    auto day = [](int v) { return v >= 1 && v <= 31; };
    if (parts[0].size() == 4 && month(value[1]) && day(value[2])) return true;
    if (parts[2].size() == 4 && ((day(value[0]) && month(value[1])) || (month(value[0]) && day(value[1])))) return true;
    return false;
}

class NumberGroups {
public:
    explicit NumberGroups(const Text& t) : t_(t) {}

    void find(std::vector<Span>& spans) {
        auto toks = tokens(t_);
        std::size_t k = 0;
        while (k < toks.size()) {
            if (toks[k].digits == 0) {
                ++k;
                continue;
            }
            std::size_t first = k;
            bool comma_grouped = false;
            while (k + 1 < toks.size() && toks[k + 1].digits > 0) {
                const Token& prev = toks[k];
                const Token& next = toks[k + 1];
                std::size_t gap = next.start - prev.end;
                bool prev_all = prev.digits == prev.end - prev.start, next_all = next.digits == next.end - next.start;
                if (gap == 1 && t_.at(prev.end) == U',' && prev_all && next_all &&
                    ((prev.digits <= 3 && next.digits == 3) || (prev.digits >= 3 && next.digits >= 3))) {
                    comma_grouped = true;
                } else if (!(gap >= 1 && gap <= 3 && all_gaps(prev.end, next.start))) {
                    break;
                }
                ++k;
            }
            decide(toks, first, k, comma_grouped, spans);
            ++k;
        }
    }

private:
    bool all_gaps(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (!is_group_gap(t_.at(i))) return false;
        return true;
    }

    bool label_next_to(std::size_t start, std::size_t end) const {
        if (start > 0 && t_.raw(start - 1) == U' ') {
            std::size_t i = start;
            while (i > 0 && is_space(t_.raw(i - 1))) --i;
            std::size_t word_end = i;
            while (i > 0 && is_word_char(t_.raw(i - 1))) --i;
            if (i < word_end && is_label_word(t_.bytes(i, word_end))) return true;
        }
        std::size_t i = end;
        while (i < t_.size() && is_space(t_.raw(i))) ++i;
        std::size_t word_start = i;
        while (i < t_.size() && is_word_char(t_.raw(i))) ++i;
        return i > word_start && is_label_word(t_.bytes(word_start, i));
    }

    bool label_nearby(std::size_t start, std::size_t end) const {
        std::size_t line = t_.line_start(start);
        std::u32string before = t_.normalised_tail(line, start, 48);
        // A value at the start of its line is read with the line above it.
        std::size_t earlier = line;
        while (before.empty() && earlier > 0) {
            std::size_t above_end = earlier - 1;
            earlier = t_.line_start(above_end);
            before = t_.normalised_tail(earlier, above_end, 48);
        }
        if (contains_label(before)) return true;
        std::u32string after = t_.normalised_head(end, t_.line_end(end), 48);
        if (contains_label(after)) return true;
        return t_.number_mark_at(start);
    }

    bool amount_word_before(std::size_t start) const {
        std::size_t i = start, seen = 0, first = t_.line_start(start);
        while (i > first && seen < 3) {
            while (i > first && !is_alnum(t_.raw(i - 1))) --i;
            std::size_t end = i;
            while (i > first && is_alnum(t_.raw(i - 1))) --i;
            if (i == end) break;
            ++seen;
            if (listed(amount_words, privacy::lower_full(t_.bytes(i, end)))) return true;
        }
        return false;
    }

    void decide(const std::vector<Token>& toks, std::size_t first, std::size_t last, bool comma_grouped,
                std::vector<Span>& spans) const {
        const std::size_t start = toks[first].start, end = toks[last].end;
        std::size_t digits = 0;
        bool code = false;
        for (std::size_t k = first; k <= last; ++k) {
            digits += toks[k].digits;
            if (toks[k].end - toks[k].start > 4 && toks[k].digits > 2) {
                for (std::size_t i = toks[k].start; i < toks[k].end && !code; ++i) code = is_latin_letter(t_.at(i));
            }
        }
        std::u32string text;
        for (std::size_t i = start; i < end; ++i) text += t_.at(i);
        bool shape;
        if (comma_grouped) {
            bool decimal = end + 1 < t_.size() && t_.raw(end) == U'.' && is_digit(t_.at(end + 1));
            shape = digits >= 8 && !decimal;
        } else {
            shape = code || digits >= 6;
        }

        std::size_t b = start;
        while (b > 0 && is_space(t_.raw(b - 1))) --b;
        std::size_t a = end;
        while (a < t_.size() && is_space(t_.raw(a))) ++a;
        if ((b > 0 && listed(currency_symbols, t_.raw(b - 1))) || (a < t_.size() && listed(currency_symbols, t_.raw(a))))
            return;
        if (listed(currency_words, t_.letter_word_before(start)) || listed(currency_words, t_.letter_word_after(end)))
            return;
        if (is_date(text)) return;

        auto hide = [&] { spans.push_back({t_.byte(start), t_.byte(end)}); };
        if (!code && digits <= 7 && !t_.number_mark_at(start)) {
            if (listed(unit_words, t_.letter_word_after(end))) return;
            if (amount_word_before(start)) {
                if (shape && label_next_to(start, end) && label_nearby(start, end)) hide();
                return;
            }
        }
        if (!comma_grouped && digits >= 8) return hide();
        if (shape && label_nearby(start, end)) hide();
    }

    const Text& t_;
};

bool ascii_alnum(char32_t c) { return privacy::is_ascii_letter(c) || privacy::is_ascii_digit(c); }

void ibans(const Text& t, std::vector<Span>& spans) {
    std::size_t i = 0;
    while (i < t.size()) {
        bool starts = (i == 0 || !is_alnum(t.raw(i - 1))) && i + 4 <= t.size() &&
                      privacy::is_ascii_letter(t.raw(i)) && privacy::is_ascii_letter(t.raw(i + 1)) &&
                      privacy::is_ascii_digit(t.raw(i + 2)) && privacy::is_ascii_digit(t.raw(i + 3));
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t p = i, group = 0, alnums = 0, digits = 0;
        std::vector<std::size_t> groups;
        bool spaced = false;
        while (p < t.size()) {
            char32_t c = t.raw(p);
            if (ascii_alnum(c)) {
                ++group, ++alnums, ++p;
                digits += privacy::is_ascii_digit(c) ? 1 : 0;
                continue;
            }
            if (c == U' ' && group == 4 && p + 1 < t.size() && ascii_alnum(t.raw(p + 1))) {
                groups.push_back(group);
                group = 0, spaced = true, ++p;
                continue;
            }
            break;  // also a group of five or more before a space
        }
        groups.push_back(group);
        bool ok = !(p < t.size() && is_alnum(t.raw(p)));
        if (spaced) ok = ok && groups.size() >= 3 && groups[0] == 4 && groups[1] == 4 && groups[2] == 4;
        ok = ok && alnums >= 15 && alnums <= 34 && digits > 5;
        if (ok) {
            spans.push_back({t.byte(i), t.byte(p)});
            i = p;
        } else {
            ++i;
        }
    }
}

}  // namespace

std::string mask_identifying_values(std::string_view text) {
    if (text.empty()) return {};
    Text t(text);
    std::vector<Span> spans;
    NumberGroups(t).find(spans);
    ibans(t, spans);
    if (spans.empty()) return std::string(text);
    std::string out;
    std::size_t cursor = 0;
    for (const auto& s : privacy::merged(std::move(spans))) {
        out.append(text.substr(cursor, s.start - cursor));
        out.append(tier2::redacted);
        cursor = s.end;
    }
    out.append(text.substr(cursor));
    return out;
}

}  // namespace tolvar::tier2::id_values
