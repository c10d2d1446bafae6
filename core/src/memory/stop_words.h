// memory::document_search stop words: the eight shipped word lists (one text
// per language, entries split at every line feed, compiled into the program)
// and the three sets document search reads them as.
//
// One rule: the sets are built once, on first use, and never change; a
// member is compared byte for byte, the empty text included.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolvar::memory::document_search {

struct StopWordList {
    std::string_view language;  // the data file's name without its number and ".txt"
    std::string_view text;      // entries joined by single line feeds
};

// The eight lists in their shipped order: English, German, French, Spanish,
// Arabic, Urdu, Urdu (second list), Chinese.
std::span<const StopWordList> stop_word_lists();

struct StopWordSets {
    std::unordered_set<std::string_view> english;
    // German, French and Spanish words that are not English stop words.
    std::unordered_set<std::string_view> other_latin;
    // Every word of the lists after the English one.
    std::unordered_set<std::string_view> all_other;
};

const StopWordSets& STOP_WORDS();

}  // namespace tolvar::memory::document_search
