#include "privacy/normalised.h"

#include <array>
#include <unordered_map>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

namespace tolvar::privacy {
namespace {

const icu::Normalizer2& normalizer(Fold fold) {
    UErrorCode status = U_ZERO_ERROR;
    static const icu::Normalizer2* plain = icu::Normalizer2::getNFKCInstance(status);
    static const icu::Normalizer2* folded = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return *(fold == Fold::names ? folded : plain);
}

bool invisible(char32_t c) { return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

char32_t unified(char32_t c) {
    if (c < 0x80) return c == '\t' ? U' ' : c;
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_SPACE_SEPARATOR) return U' ';
    // Digits of every script (Arabic-Indic, Devanagari, …) read as 0–9: a
    // card or a phone number is the same number in any of them.
    if (type == U_DECIMAL_DIGIT_NUMBER) return U'0' + static_cast<char32_t>(u_charDigitValue(static_cast<UChar32>(c)));
    if (type == U_DASH_PUNCTUATION || c == 0x2212) return U'-';
    // Middle dots and bullets group digits as a full stop does ("555·123·4567").
    if (c == 0x00B7 || c == 0x2022 || c == 0x2027 || c == 0x2219 || c == 0x22C5 || c == 0x30FB || c == 0xFF65) return U'.';
    return c;
}

// Look-alike letters by ICU's confusable skeletons, one character at a time:
// both sides of a match go through the same map, so "а" (Cyrillic) reads as
// "a". ASCII is looked up once.
class Skeletons {
public:
    Skeletons() {
        UErrorCode status = U_ZERO_ERROR;
        checker_ = uspoof_open(&status);
        if (U_FAILURE(status)) checker_ = nullptr;
        for (char32_t c = 0; c < 0x80; ++c) ascii_[c] = compute(c);
    }
    ~Skeletons() {
        if (checker_) uspoof_close(checker_);
    }
    void append(char32_t c, std::u32string& out) const {
        if (c < 0x80) out += ascii_[c];
        else out += compute(c);
    }

private:
    std::u32string compute(char32_t c) const {
        if (!checker_) return std::u32string(1, c);
        icu::UnicodeString in(static_cast<UChar32>(c));
        UChar buffer[32];
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t n = uspoof_getSkeleton(checker_, 0, in.getBuffer(), in.length(), buffer, 32, &status);
        if (U_FAILURE(status)) return std::u32string(1, c);
        std::u32string out;
        icu::UnicodeString skeleton(buffer, n);
        for (std::int32_t i = 0; i < skeleton.length();) {
            const UChar32 s = skeleton.char32At(i);
            out += static_cast<char32_t>(s);
            i += U16_LENGTH(s);
        }
        return out;
    }

    USpoofChecker* checker_ = nullptr;
    std::array<std::u32string, 0x80> ascii_;
};

const Skeletons& skeletons() {
    static const Skeletons instance;
    return instance;
}

// What one character reads as once normalised: nothing, one or more characters.
void emitted(char32_t c, Fold fold, std::u32string& out) {
    if (invisible(c)) return;
    c = unified(c);
    if (fold == Fold::none) out += c;
    else skeletons().append(c, out);
}

}  // namespace

Normalised normalise(std::string_view text, Fold fold) {
    const icu::Normalizer2& nfkc = normalizer(fold);
    // ASCII, the bulk of most text, is read from a table: a letter or digit
    // followed by another ASCII character is a segment of its own.
    std::array<std::u32string, 0x80> ascii;
    for (char32_t c = 0; c < 0x80; ++c) {
        const char32_t lowered = fold == Fold::names && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        emitted(lowered, fold, ascii[c]);
    }
    std::array<char32_t, 0x80> ascii_one{};  // the one character it reads as, or 0
    for (std::size_t c = 1; c < 0x80; ++c)
        if (ascii[c].size() == 1) ascii_one[c] = ascii[c][0];
    std::unordered_map<char32_t, std::u32string> single;  // other one-character segments seen so far
    // Written through raw pointers into room grown as needed: this loop runs
    // once per byte of every text that leaves the device.
    Normalised out;
    out.text.resize(text.size() + 16);
    out.source.resize(text.size() + 16);
    std::size_t n = 0;
    char32_t* chars_at = out.text.data();
    Span* spans_at = out.source.data();
    auto room = [&](std::size_t more) {
        if (n + more <= out.text.size()) return;
        const std::size_t size = (n + more) * 2;
        out.text.resize(size);
        out.source.resize(size);
        chars_at = out.text.data();
        spans_at = out.source.data();
    };
    auto put = [&](std::u32string_view chars, Span from) {
        room(chars.size());
        for (const char32_t c : chars) {
            chars_at[n] = c;
            spans_at[n++] = from;
        }
    };
    // Normalisation never reaches across a character that starts a segment,
    // so each segment is normalised on its own and its output keeps its span.
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80 && (at + 1 == text.size() || static_cast<unsigned char>(text[at + 1]) < 0x80)) {
            const char32_t plain = ascii_one[byte];
            if (plain != 0 && n < out.text.size()) {
                chars_at[n] = plain;
                spans_at[n++] = {at, at + 1};
            } else {
                put(ascii[byte], {at, at + 1});
            }
            ++at;
            continue;
        }
        const std::size_t start = at;
        std::size_t len = 1;
        const char32_t first = decode(text, at, len);
        at += len;
        icu::UnicodeString segment(static_cast<UChar32>(first));
        bool alone = true;
        while (at < text.size()) {
            if (static_cast<unsigned char>(text[at]) < 0x80) break;  // ASCII always starts a segment
            const char32_t next = decode(text, at, len);
            if (nfkc.hasBoundaryBefore(static_cast<UChar32>(next))) break;
            segment.append(static_cast<UChar32>(next));
            alone = false;
            at += len;
        }
        const Span from{start, at};
        if (alone) {
            auto [it, added] = single.try_emplace(first);
            if (added) {
                UErrorCode status = U_ZERO_ERROR;
                const icu::UnicodeString normal = nfkc.normalize(segment, status);
                const icu::UnicodeString& use = U_SUCCESS(status) ? normal : segment;
                for (std::int32_t i = 0; i < use.length();) {
                    const UChar32 c = use.char32At(i);
                    emitted(static_cast<char32_t>(c), fold, it->second);
                    i += U16_LENGTH(c);
                }
            }
            put(it->second, from);
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString normal = nfkc.normalize(segment, status);
        const icu::UnicodeString& use = U_SUCCESS(status) ? normal : segment;
        std::u32string chars;
        for (std::int32_t i = 0; i < use.length();) {
            const UChar32 c = use.char32At(i);
            emitted(static_cast<char32_t>(c), fold, chars);
            i += U16_LENGTH(c);
        }
        put(chars, from);
    }
    out.text.resize(n);
    out.source.resize(n);
    return out;
}

std::u32string normalised_name(std::string_view name) { return normalise(name, Fold::names).text; }

}  // namespace tolvar::privacy
