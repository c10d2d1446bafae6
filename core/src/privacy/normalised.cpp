#include "privacy/normalised.h"

#include <array>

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
    if (type == U_DASH_PUNCTUATION || c == 0x2212) return U'-';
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

void emit(char32_t c, Span from, Fold fold, Normalised& out) {
    if (invisible(c)) return;
    c = unified(c);
    if (fold == Fold::none) {
        out.text += c;
        out.source.push_back(from);
        return;
    }
    skeletons().append(c, out.text);
    out.source.resize(out.text.size(), from);
}

}  // namespace

Normalised normalise(std::string_view text, Fold fold) {
    const icu::Normalizer2& nfkc = normalizer(fold);
    Normalised out;
    out.text.reserve(text.size());
    out.source.reserve(text.size());
    // Normalisation never reaches across a character that starts a segment,
    // so each segment is normalised on its own and its output keeps its span.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        std::size_t len = 1;
        const char32_t first = decode(text, at, len);
        at += len;
        icu::UnicodeString segment(static_cast<UChar32>(first));
        bool plain_ascii = first < 0x80;
        while (at < text.size()) {
            const char32_t next = decode(text, at, len);
            if (nfkc.hasBoundaryBefore(static_cast<UChar32>(next))) break;
            segment.append(static_cast<UChar32>(next));
            plain_ascii = false;
            at += len;
        }
        const Span from{start, at};
        if (plain_ascii) {
            const char32_t c = fold == Fold::names && first >= 'A' && first <= 'Z' ? first - 'A' + 'a' : first;
            emit(c, from, fold, out);
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString normal = nfkc.normalize(segment, status);
        const icu::UnicodeString& use = U_SUCCESS(status) ? normal : segment;
        for (std::int32_t i = 0; i < use.length();) {
            const UChar32 c = use.char32At(i);
            emit(static_cast<char32_t>(c), from, fold, out);
            i += U16_LENGTH(c);
        }
    }
    return out;
}

std::u32string normalised_name(std::string_view name) { return normalise(name, Fold::names).text; }

}  // namespace tolvar::privacy
