// knowledge::WordPiece: the built-in knowledge model's tokenizer, read from
// a definition in the published JSON tokenizer format and run by our own
// code (ICU for the Unicode steps, no regular expressions).
//
// Only one kind is accepted: a WordPiece model behind a BERT normaliser
// (clean text, CJK characters spaced, accents stripped as NFD minus Mn,
// lower-casing) and a BERT pre-tokeniser (white space and punctuation), with
// the added special tokens "[PAD]" 0, "[UNK]" 1, "[CLS]" 2, "[SEP]" 3 and
// "[MASK]" 4. A definition of any other kind reads as none, never as a
// tokenizer that splits differently from the one the table was made for.
//
// Workload: built once per process from a definition of about 700 KB; then
// `encode` runs for every passage at indexing time and for every question,
// from many threads at once (it is const and keeps no state between calls).
// Texts that are plain ASCII never reach ICU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvar::knowledge {

class WordPiece {
public:
    static std::optional<WordPiece> from_json(std::string_view definition);

    // Appends the token ids of the text, in order, until `ids` holds `limit`
    // of them. Added tokens written literally in the text ("[CLS]") are
    // their own ids; a word the vocabulary cannot spell is the unknown id.
    // Bytes that are not UTF-8 read as U+FFFD.
    void encode(std::string_view text, std::size_t limit, std::vector<std::uint32_t>& ids) const;

    // One more than the largest id of the vocabulary.
    std::size_t id_bound() const { return id_bound_; }
    std::uint32_t unknown_id() const { return unknown_id_; }
    // The unknown token and every added token marked special: ids that carry
    // no meaning of the text.
    bool is_special(std::uint32_t id) const { return id < special_.size() && special_[id]; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Vocabulary = std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>>;

    struct Added {
        std::string content;
        std::uint32_t id = 0;
    };

    WordPiece() = default;
    void encode_plain(std::string_view text, std::size_t limit, std::vector<std::uint32_t>& ids) const;
    std::string normalised(std::string_view text) const;
    void encode_word(std::string_view word, std::size_t limit, std::vector<std::uint32_t>& ids,
                     std::vector<std::uint32_t>& starts) const;

    // Pieces that start a word, and pieces that continue one keyed without
    // their prefix, so a lookup never builds a string.
    Vocabulary heads_;
    Vocabulary tails_;
    std::size_t longest_head_ = 0;  // in characters
    std::size_t longest_tail_ = 0;
    std::vector<Added> added_;  // longest first, so the longer of two overlapping tokens wins
    std::array<bool, 256> added_starts_{};  // the first bytes of added tokens
    std::vector<bool> special_;
    std::uint32_t unknown_id_ = 0;
    std::size_t id_bound_ = 0;
    std::size_t max_word_chars_ = 100;
    bool clean_text_ = true;
    bool space_cjk_ = true;
    bool strip_accents_ = true;
    bool lowercase_ = true;
};

}  // namespace tolvar::knowledge
