/*
 * Turns the embedded word lists into lookup sets, once per process. load_lists names each text,
 * split_entries cuts it into words, and STOP_WORDS sorts the words by list position. Everything is
 * a view into the embedded bytes, so no word is copied.
 */
#include "memory/stop_words.h"

#include <array>
#include <vector>

namespace tolvar::memory::document_search {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};
extern const EmbeddedFile embedded_stop_words[];
extern const std::size_t embedded_stop_words_count;

namespace {

// Empty entries are kept: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_entries(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto at = text.find('\n', start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

std::vector<StopWordList> load_lists() {
    std::vector<StopWordList> out;
    // The files are "N-language.txt", embedded in name order.
    for (std::size_t i = 0; i < embedded_stop_words_count; ++i) {
        std::string_view name = embedded_stop_words[i].name;
        auto dash = name.find('-');
        auto dot = name.rfind(".txt");
        // For "1-english.txt" the dash is at 1 and the dot at 9, so 7 characters from position 2
        // give "english".
        out.push_back({name.substr(dash + 1, dot - dash - 1), embedded_stop_words[i].bytes});
    }
    return out;
}

}  // namespace

std::span<const StopWordList> stop_word_lists() {
    static const std::vector<StopWordList> lists = load_lists();
    return lists;
}

const StopWordSets& STOP_WORDS() {
    // A function-local static: the first caller builds, the others wait.
    static const StopWordSets sets = [] {
        StopWordSets s;
        auto lists = stop_word_lists();
        for (std::size_t i = 0; i < lists.size(); ++i)
            for (auto word : split_entries(lists[i].text)) {
                if (i == 0)
                    s.english.insert(word);
                else
                    s.all_other.insert(word);
            }
        // Runs after the first loop because it needs the English set complete. Positions 1 to 3
        // are German, French and Spanish, so reordering the files would change this set.
        for (std::size_t i = 1; i < lists.size() && i <= 3; ++i)
            for (auto word : split_entries(lists[i].text))
                if (!s.english.contains(word)) s.other_latin.insert(word);
        return s;
    }();
    return sets;
}

}  // namespace tolvar::memory::document_search
