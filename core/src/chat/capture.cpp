#include "chat/capture.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "chat/service.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat {

namespace {

// Lower-cased words: runs of letters, digits and apostrophes.
std::vector<std::string> lowered_words(std::string_view text) {
    const std::string lower = text::lower(text);
    std::vector<std::string> words;
    std::string word;
    std::size_t at = 0;
    while (at < lower.size()) {
        const std::size_t start = at;
        const char32_t c = utf8::next(lower, at);
        if (c == U'\'' || c == U'\u2019' || text::is_alphabetic(c) || text::is_numeric(c)) {
            word.append(lower, start, at - start);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

constexpr std::array<std::string_view, 96> stop_words{
    "a",     "about", "after",  "all",   "also",  "am",    "an",    "and",   "any",   "are",   "as",    "at",
    "be",    "been",  "being",  "but",   "by",    "can",   "could", "did",   "do",    "does",  "doing", "for",
    "from",  "had",   "has",    "have",  "having", "he",   "her",   "here",  "hers",  "him",   "his",   "how",
    "i",     "i'm",   "if",     "in",    "into",  "is",    "it",    "it's",  "its",   "just",  "me",    "more",
    "my",    "no",    "not",    "now",   "of",    "oh",    "ok",    "okay",  "on",    "or",    "our",   "out",
    "really", "she",  "should", "so",    "some",  "such",  "than",  "that",  "the",   "their", "them",  "then",
    "there", "these", "they",   "this",  "those", "to",    "too",   "up",    "very",  "was",   "we",    "were",
    "what",  "when",  "where",  "which", "who",   "why",   "will",  "with",  "would", "yes",   "you",   "your"};
constexpr std::array<std::string_view, 14> vague_words{"something", "anything", "everything", "nothing", "stuff",
                                                       "things",    "thing",    "whatever",   "someone",  "somewhere",
                                                       "one",       "ones",     "lot",        "bit"};
constexpr std::array<std::string_view, 16> opinion_words{"good",  "great", "nice",    "cool",    "awesome", "bad",
                                                         "fine",  "love",  "like",    "hate",    "wow",     "lol",
                                                         "thanks", "thank", "amazing", "interesting"};

template <std::size_t N> bool among(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

}  // namespace

bool capture::asks_for_code(std::string_view text) {
    const std::string lower = text::lower(text);
    if (lower.find("code block") != std::string::npos || lower.find("```") != std::string::npos) return true;
    const auto words = lowered_words(text);
    const bool asks = contains(words, "write") || contains(words, "give") || contains(words, "show") ||
                      contains(words, "make") || contains(words, "create") || contains(words, "generate");
    const bool code = contains(words, "code") || contains(words, "function") || contains(words, "script") ||
                      contains(words, "program");
    return asks && code;
}

bool capture::has_substance(std::string_view text) {
    const auto words = lowered_words(text);
    if (words.empty()) return false;
    return std::ranges::all_of(words, [](const std::string& w) {
        return among(stop_words, w) || among(vague_words, w) || among(opinion_words, w);
    });
}

std::vector<std::string> service::content_words(std::string_view text) {
    auto words = lowered_words(text);
    std::erase_if(words, [](const std::string& w) { return among(stop_words, w); });
    std::ranges::sort(words);
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace tolvar::chat
