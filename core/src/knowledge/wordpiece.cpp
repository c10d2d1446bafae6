#include "knowledge/wordpiece.h"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "json.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::knowledge {

namespace {

using json::Value;

// The special tokens every definition must add, with these ids: the table's
// first rows belong to them.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> required_specials{
    {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"[MASK]", 4}}};

const Value* definition_member(const Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool definition_is_type(const Value* object, std::string_view type) {
    const Value* t = object ? definition_member(*object, "type") : nullptr;
    return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

// A boolean member; absent gives the fallback, any other kind nothing.
std::optional<bool> definition_flag(const Value& object, std::string_view name, bool fallback) {
    const Value* v = definition_member(object, name);
    if (!v) return fallback;
    if (!v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::uint32_t> token_id_of(const Value& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto id = v.get<std::uint64_t>();
    if (id >= UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

bool definition_lacks(const Value& object, std::string_view name) {
    const Value* v = definition_member(object, name);
    return !v || v->is_null();
}

// The CJK Unified Ideographs blocks and their extensions and compatibility
// forms: the BERT normaliser puts spaces around these, since the scripts
// that use them write no spaces between words.
bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Control, format, surrogate, private-use and unassigned characters; tab and
// line breaks are white space instead.
bool is_bert_control(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

bool is_ascii_punct(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// The pre-tokeniser's punctuation: all of ASCII's (so "$", "+" and "|"
// too) and the Unicode punctuation categories.
bool is_bert_punctuation(char32_t c) { return c < 0x80 ? is_ascii_punct(c) : u_ispunct(static_cast<UChar32>(c)); }

bool all_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<WordPiece> WordPiece::from_json(std::string_view definition) {
    auto parsed = json::parse(definition);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value& root = *parsed;
    const Value* version = definition_member(root, "version");
    if (!version || !version->is_string() || version->get_ref<const std::string&>() != "1.0") return std::nullopt;
    // Length settings would cut or pad what the runtime reads itself.
    if (!definition_lacks(root, "truncation") || !definition_lacks(root, "padding")) return std::nullopt;

    const Value* model = definition_member(root, "model");
    const Value* normaliser = definition_member(root, "normalizer");
    if (!definition_is_type(model, "WordPiece") || !definition_is_type(normaliser, "BertNormalizer") ||
        !definition_is_type(definition_member(root, "pre_tokenizer"), "BertPreTokenizer"))
        return std::nullopt;

    WordPiece wp;
    auto clean = definition_flag(*normaliser, "clean_text", true);
    auto cjk = definition_flag(*normaliser, "handle_chinese_chars", true);
    auto lower = definition_flag(*normaliser, "lowercase", true);
    if (!clean || !cjk || !lower) return std::nullopt;
    wp.clean_text_ = *clean;
    wp.space_cjk_ = *cjk;
    wp.lowercase_ = *lower;
    // Left unset (null), accent stripping follows lower-casing.
    const Value* strip = definition_member(*normaliser, "strip_accents");
    if (!strip || strip->is_null())
        wp.strip_accents_ = wp.lowercase_;
    else if (strip->is_boolean())
        wp.strip_accents_ = strip->get<bool>();
    else
        return std::nullopt;

    const Value* unknown = definition_member(*model, "unk_token");
    const Value* prefix = definition_member(*model, "continuing_subword_prefix");
    const Value* max_chars = definition_member(*model, "max_input_chars_per_word");
    const Value* vocab = definition_member(*model, "vocab");
    if (!unknown || !unknown->is_string() || !prefix || !prefix->is_string() ||
        prefix->get_ref<const std::string&>().empty() || !max_chars || !max_chars->is_number_unsigned() ||
        max_chars->get<std::uint64_t>() == 0 || !vocab || !vocab->is_object() || vocab->empty())
        return std::nullopt;
    wp.max_word_chars_ = static_cast<std::size_t>(std::min<std::uint64_t>(max_chars->get<std::uint64_t>(), 1u << 20));

    // The ids must be exactly 0 … n-1: each is a row of the weight table.
    const std::string& continuing = prefix->get_ref<const std::string&>();
    const std::size_t size = vocab->size();
    std::vector<bool> seen(size, false);
    wp.heads_.reserve(size);
    for (const auto& [piece, value] : vocab->items()) {
        auto id = token_id_of(value);
        if (!id || *id >= size || seen[*id] || piece.empty() || !utf8::is_valid(piece)) return std::nullopt;
        seen[*id] = true;
        wp.heads_.emplace(piece, *id);
        wp.longest_head_ = std::max(wp.longest_head_, utf8::char_count(piece));
        if (piece.size() > continuing.size() && piece.starts_with(continuing)) {
            std::string rest = piece.substr(continuing.size());
            wp.longest_tail_ = std::max(wp.longest_tail_, utf8::char_count(rest));
            wp.tails_.emplace(std::move(rest), *id);
        }
    }
    wp.id_bound_ = size;
    auto unknown_it = wp.heads_.find(unknown->get_ref<const std::string&>());
    if (unknown_it == wp.heads_.end()) return std::nullopt;
    wp.unknown_id_ = unknown_it->second;
    wp.special_.assign(size, false);
    wp.special_[wp.unknown_id_] = true;

    const Value* added = definition_member(root, "added_tokens");
    if (!added || !added->is_array()) return std::nullopt;
    for (const Value& token : *added) {
        const Value* content = definition_member(token, "content");
        const Value* id_value = definition_member(token, "id");
        auto id = id_value ? token_id_of(*id_value) : std::nullopt;
        auto special = definition_flag(token, "special", false);
        // Tokens matched after normalisation are another tokenizer's feature.
        auto normalized = definition_flag(token, "normalized", false);
        if (!content || !content->is_string() || content->get_ref<const std::string&>().empty() || !id ||
            *id >= size || !special || !normalized || *normalized)
            return std::nullopt;
        wp.added_.push_back({content->get<std::string>(), *id});
        wp.added_starts_[static_cast<unsigned char>(wp.added_.back().content[0])] = true;
        if (*special) wp.special_[*id] = true;
    }
    for (auto [content, id] : required_specials) {
        bool present = std::any_of(wp.added_.begin(), wp.added_.end(), [&](const Added& a) {
            return a.content == content && a.id == id && wp.special_[id];
        });
        if (!present) return std::nullopt;
    }
    std::stable_sort(wp.added_.begin(), wp.added_.end(),
                     [](const Added& a, const Added& b) { return a.content.size() > b.content.size(); });
    return wp;
}

void WordPiece::encode(std::string_view text, std::size_t limit, std::vector<std::uint32_t>& ids) const {
    // Added tokens are found in the text as written, before any
    // normalisation; the runs between them are tokenised on their own.
    std::size_t plain = 0;
    std::size_t at = 0;
    while (at < text.size() && ids.size() < limit) {
        const Added* match = nullptr;
        if (added_starts_[static_cast<unsigned char>(text[at])])
            for (const Added& a : added_)
                if (text.substr(at).starts_with(a.content)) {
                    match = &a;
                    break;
                }
        if (!match) {
            ++at;
            continue;
        }
        encode_plain(text.substr(plain, at - plain), limit, ids);
        if (ids.size() < limit) ids.push_back(match->id);
        at += match->content.size();
        plain = at;
    }
    if (ids.size() < limit) encode_plain(text.substr(plain), limit, ids);
}

std::string WordPiece::normalised(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    if (all_ascii(text)) {
        for (char ch : text) {
            if (clean_text_) {
                if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
                else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) continue;
            }
            if (lowercase_ && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            out.push_back(ch);
        }
        return out;
    }

    std::u32string chars;
    chars.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = utf8::next_lossy(text, at);
        if (clean_text_) {
            if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
            if (utf8::is_white_space(c)) c = ' ';
        }
        if (space_cjk_ && is_cjk_ideograph(c)) {
            chars.push_back(' ');
            chars.push_back(c);
            chars.push_back(' ');
        } else {
            chars.push_back(c);
        }
    }
    if (strip_accents_) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString decomposed = nfd->normalize(
                icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(chars.data()),
                                              static_cast<std::int32_t>(chars.size())),
                status);
            if (U_SUCCESS(status)) {
                chars.clear();
                for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
                    UChar32 c = decomposed.char32At(i);
                    if (u_charType(c) != U_NON_SPACING_MARK) chars.push_back(static_cast<char32_t>(c));
                }
            }
        }
    }
    for (char32_t c : chars) {
        if (!lowercase_ || c < 'A' || (c > 'Z' && c < 0x80))
            utf8::append(out, c);
        else if (c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            out += text::lower_char(c);  // the full mapping: one character may become two
    }
    return out;
}

void WordPiece::encode_plain(std::string_view text, std::size_t limit, std::vector<std::uint32_t>& ids) const {
    if (text.empty()) return;
    const std::string normal = normalised(text);
    const std::string_view s = normal;
    std::vector<std::uint32_t> starts;
    std::size_t word = 0;
    for (std::size_t at = 0; at < s.size() && ids.size() < limit;) {
        const std::size_t here = at;
        const char32_t c = utf8::next(s, at);
        const bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : utf8::is_white_space(c);
        if (!space && !is_bert_punctuation(c)) continue;
        if (here > word) encode_word(s.substr(word, here - word), limit, ids, starts);
        if (!space && ids.size() < limit) encode_word(s.substr(here, at - here), limit, ids, starts);
        word = at;
    }
    if (word < s.size() && ids.size() < limit) encode_word(s.substr(word), limit, ids, starts);
}

void WordPiece::encode_word(std::string_view word, std::size_t limit, std::vector<std::uint32_t>& ids,
                            std::vector<std::uint32_t>& starts) const {
    // Character starts, so pieces are cut at characters, never inside one.
    starts.clear();
    for (std::size_t at = 0; at < word.size();) {
        starts.push_back(static_cast<std::uint32_t>(at));
        if (starts.size() > max_word_chars_) break;
        utf8::next(word, at);
    }
    const std::size_t chars = starts.size();
    if (chars > max_word_chars_) {
        ids.push_back(unknown_id_);
        return;
    }
    starts.push_back(static_cast<std::uint32_t>(word.size()));

    // Greedy longest match from the left; a word with any part the
    // vocabulary lacks is one unknown token, not a partial spelling.
    const std::size_t first = ids.size();
    for (std::size_t start = 0; start < chars;) {
        const Vocabulary& pieces = start == 0 ? heads_ : tails_;
        std::size_t end = std::min(chars, start + (start == 0 ? longest_head_ : longest_tail_));
        bool found = false;
        for (; end > start; --end) {
            auto it = pieces.find(word.substr(starts[start], starts[end] - starts[start]));
            if (it != pieces.end()) {
                ids.push_back(it->second);
                found = true;
                break;
            }
        }
        if (!found) {
            ids.resize(first);
            ids.push_back(unknown_id_);
            return;
        }
        start = end;
    }
    if (ids.size() > limit) ids.resize(limit);
}

}  // namespace tolvar::knowledge
