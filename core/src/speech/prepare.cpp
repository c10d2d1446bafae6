#include "speech/prepare.h"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "settings/store.h"

namespace tolvar::speech {
namespace {

using Text = std::u32string;

Text decode(std::string_view text) {
    Text out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    char buffer[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t c) {
    auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_music(char32_t c) { return c == 0x266A || c == 0x266B || c == 0x266C || c == 0x1F3B5 || c == 0x1F3B6; }

bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_full_width_terminator(char32_t c) { return c == 0x3002 || c == 0xFF01 || c == 0xFF1F; }
bool is_exclaim_or_question(char32_t c) { return c == U'!' || c == U'?' || c == 0x061F; }

// Full lower-casing: one character may become several.
void append_lower(std::string& out, char32_t c) {
    UChar in[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(in, n, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t m = u_strToLower(lowered, 8, in, n, "", &status);
    if (U_FAILURE(status) || m > 8) {
        append_utf8(out, c);
        return;
    }
    for (std::int32_t i = 0; i < m;) {
        UChar32 d = 0;
        U16_NEXT(lowered, i, m, d);
        append_utf8(out, static_cast<char32_t>(d));
    }
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::u32string_view> split_words(std::u32string_view text) {
    std::vector<std::u32string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The lower-cased alphanumeric words joined by single spaces.
std::string utterance_key(std::u32string_view text) {
    std::string key;
    bool any = false, gap = false;
    for (char32_t c : text) {
        if (is_alphanumeric(c)) {
            if (gap) key.push_back(' ');
            gap = false;
            any = true;
            append_lower(key, c);
        } else if (any) {
            gap = true;
        }
    }
    return key;
}

constexpr std::string_view annotation_words[] = {
    "blank_audio", "music", "silence", "inaudible", "audio", "background_noise", "noise",
    "static", "clear_fade", "fade_out", "applause", "laughter", "crosstalk",
};

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_annotation_word(std::string_view inside) {
    return std::ranges::any_of(annotation_words, [&](std::string_view w) { return equals_ascii_ignoring_case(inside, w); });
}

std::string remove_annotations(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto open = text.find_first_of("([", pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        char closer = text[open] == '(' ? ')' : ']';
        auto close = text.find(closer, open + 1);
        if (close != std::string_view::npos && is_annotation_word(text.substr(open + 1, close - open - 1))) {
            pos = close + 1;
        } else {
            out.push_back(text[open]);
            pos = open + 1;
        }
    }
    out.append(text.substr(pos));
    return out;
}

struct Sentence {
    std::u32string_view text;
    std::u32string_view separator;
};

// Whether the dot at i ends a sentence: not part of a number, an ellipsis or
// an abbreviation whose word holds a dot of its own.
bool dot_ends_sentence(std::u32string_view t, std::size_t i) {
    if (i > 0 && t[i - 1] == U'.') return false;
    if (i + 1 < t.size() && !is_space(t[i + 1])) return false;
    std::size_t start = i;
    while (start > 0 && !is_space(t[start - 1])) --start;
    return t.substr(start, i - start).find(U'.') == std::u32string_view::npos;
}

std::vector<Sentence> split_sentences(std::u32string_view t) {
    std::vector<Sentence> out;
    std::size_t start = 0, i = 0;
    while (i < t.size()) {
        std::size_t end = 0;
        char32_t c = t[i];
        if (is_full_width_terminator(c)) {
            end = i + 1;
            while (end < t.size() && is_full_width_terminator(t[end])) ++end;
        } else if (is_exclaim_or_question(c)) {
            std::size_t j = i + 1;
            while (j < t.size() && is_exclaim_or_question(t[j])) ++j;
            if (j < t.size() && !is_space(t[j])) {
                i = j;
                continue;
            }
            end = j;
        } else if (c == U'.' && dot_ends_sentence(t, i)) {
            end = i + 1;
        } else {
            ++i;
            continue;
        }
        std::size_t after = end;
        while (after < t.size() && is_space(t[after])) ++after;
        out.push_back({t.substr(start, end - start), t.substr(end, after - end)});
        start = i = after;
    }
    if (start < t.size()) out.push_back({t.substr(start), {}});
    return out;
}

bool pair_collapses(std::string_view key) {
    if (key.find(' ') != std::string_view::npos) return true;
    Text wide = decode(key);
    auto cjk = std::ranges::count_if(wide, is_cjk);
    auto visible = std::ranges::count_if(wide, [](char32_t c) { return !is_space(c); });
    return cjk > 3 || visible >= 8;
}

Text collapse_sentences(std::u32string_view t) {
    auto sentences = split_sentences(t);
    std::vector<std::string> keys;
    keys.reserve(sentences.size());
    for (const auto& s : sentences) keys.push_back(utterance_key(s.text));
    std::vector<Sentence> kept;
    bool collapsed = false;
    for (std::size_t i = 0; i < sentences.size();) {
        std::size_t r = 1;
        if (!keys[i].empty())
            while (i + r < sentences.size() && keys[i + r] == keys[i]) ++r;
        if (r >= 3 || (r == 2 && pair_collapses(keys[i]))) {
            kept.push_back({sentences[i].text, sentences[i + r - 1].separator});
            collapsed = true;
            i += r;
        } else if (r == 2) {
            kept.push_back(sentences[i]);
            kept.push_back(sentences[i + 1]);
            i += 2;
        } else {
            kept.push_back(sentences[i]);
            i += 1;
        }
    }
    if (!collapsed) return Text(t);
    Text out;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        out.append(kept[k].text);
        if (k + 1 < kept.size()) out.append(kept[k].separator);
    }
    return out;
}

Text collapse_phrases(const Text& text) {
    auto words = split_words(text);
    const std::size_t count = words.size();
    if (count < 6) return text;
    std::vector<std::string> keys;
    keys.reserve(count);
    for (auto w : words) keys.push_back(utterance_key(w));
    auto blocks_equal = [&](std::size_t a, std::size_t b, std::size_t length) {
        for (std::size_t k = 0; k < length; ++k)
            if (keys[a + k] != keys[b + k]) return false;
        return true;
    };
    std::vector<std::u32string_view> kept;
    bool collapsed = false;
    std::size_t p = 0;
    while (p < count) {
        std::size_t remaining = count - p;
        std::size_t match = 0;
        if (remaining >= 6) {
            for (std::size_t length = remaining / 2; length >= 3; --length) {
                bool words_in_block = std::any_of(keys.begin() + static_cast<std::ptrdiff_t>(p),
                                                  keys.begin() + static_cast<std::ptrdiff_t>(p + length),
                                                  [](const std::string& k) { return !k.empty(); });
                if (words_in_block && blocks_equal(p, p + length, length)) {
                    match = length;
                    break;
                }
            }
        }
        if (match == 0) {
            kept.push_back(words[p]);
            ++p;
            continue;
        }
        for (std::size_t k = 0; k < match; ++k) kept.push_back(words[p + k]);
        std::size_t q = p + match;
        while (q + match <= count && blocks_equal(p, q, match)) q += match;
        p = q;
        collapsed = true;
    }
    if (!collapsed) return text;
    Text out;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out.push_back(U' ');
        out.append(kept[k]);
    }
    return out;
}

}  // namespace

std::vector<float> to_mono_16k(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
    if (channels <= 1) return resample_16k(samples.size(), rate, [&](std::size_t k) { return samples[k]; });
    return resample_16k(samples.size() / channels, rate, [&](std::size_t k) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[k * channels + c];
        return sum / static_cast<float>(channels);
    });
}

std::vector<float> normalize_speech_gain(std::span<const float> samples) {
    if (samples.empty()) return {};
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    const auto rms_single = static_cast<float>(rms);
    if (rms < static_cast<double>(1e-6f) || !std::isfinite(rms_single)) return {samples.begin(), samples.end()};
    // -18 dBFS, raised by at most 18 dB: loud input is never attenuated.
    const float gain = std::clamp(0.12589253f / rms_single, 1.0f, 7.943282f);
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float y = gain * samples[i];
        if (!std::isfinite(y)) {
            out[i] = 0.0f;
        } else if (std::fabs(y) > 0.8f) {
            float knee = 0.8f + 0.15f * std::tanh((std::fabs(y) - 0.8f) / 0.15f);
            out[i] = std::copysign(knee, y);
        } else {
            out[i] = y;
        }
    }
    return out;
}

bool is_annotation_only(std::string_view text) {
    Text wide = decode(text);
    std::u32string_view t = trim(wide);
    if (std::ranges::all_of(t, [](char32_t c) { return is_space(c) || is_music(c); })) return true;
    char32_t opener = t.front();
    char32_t closer = opener == U'[' ? U']' : opener == U'(' ? U')' : 0;
    if (closer == 0) return false;
    auto close = t.find(closer, 1);
    if (close == std::u32string_view::npos || close != t.size() - 1) return false;
    std::u32string_view inside = t.substr(1, close - 1);
    return inside.find(opener) == std::u32string_view::npos;
}

std::string clean_transcript(std::string_view text) {
    std::string stripped = remove_annotations(text);
    Text wide = decode(stripped);
    Text joined;
    for (auto word : split_words(wide)) {
        if (!joined.empty()) joined.push_back(U' ');
        joined.append(word);
    }
    return collapse_repeated_utterance(encode(joined));
}

std::string collapse_repeated_utterance(std::string_view text) {
    Text wide = decode(text);
    std::u32string_view trimmed = trim(wide);
    if (trimmed.empty()) return {};
    return encode(collapse_phrases(collapse_sentences(trimmed)));
}

std::optional<std::string> normalize_language_code(std::string_view text) {
    Text wide = decode(text);
    std::string code = encode(trim(wide));
    code = code.substr(0, code.find_first_of("_-"));
    for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (code.empty() || !settings::is_valid_spoken_language(code)) return std::nullopt;
    return code;
}

std::optional<std::string> SpeechLanguagePrefs::whisper_language(std::uint64_t duration_ms) const {
    if (spoken)
        if (auto code = normalize_language_code(*spoken)) return code;
    if (duration_ms < 2500 && interface) return normalize_language_code(*interface);
    return std::nullopt;
}

}  // namespace tolvar::speech
