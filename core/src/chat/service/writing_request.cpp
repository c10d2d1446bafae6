/*
 * Answers from fixed word lists and word positions alone. is_writing_request splits the message
 * once and gives both forms to one rule set: the raw text for its closing mark, the words for the
 * list checks. Each set refuses first, on a document word or a closing question mark, and only
 * then looks for a making verb near the start with a piece word after it. The English set also
 * accepts an asking verb with a piece, or a short phrase such as "poem about rain". A message that
 * no rule accepts is not a writing request.
 */
#include "chat/service/writing_request.h"

#include <algorithm>
#include <array>
#include <optional>

#include "chat/capture.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

using WordList = std::span<const std::string_view>;

constexpr auto en_document_words = std::to_array<std::string_view>(
    {"doc", "pdf", "docs", "file", "form", "files", "lease", "notes", "upload", "policy", "report", "summary",
     "invoice", "receipt", "document", "uploaded", "contract", "documents", "summarise", "summarize", "statement",
     "agreement", "attachment", "certificate"});
constexpr auto en_question_words = std::to_array<std::string_view>(
    {"what", "when", "where", "who", "whom", "whose", "which", "why", "how", "is", "are", "was", "were", "do", "does",
     "did", "has", "have", "can", "could", "would", "will", "should", "may", "might", "am"});
constexpr auto en_making_verbs = std::to_array<std::string_view>(
    {"make", "draw", "write", "draft", "build", "create", "design", "compose", "produce", "develop", "rewrite",
     "generate"});
constexpr auto en_asking_verbs = std::to_array<std::string_view>({"tell", "give", "show", "need", "want"});
constexpr auto en_piece_words = std::to_array<std::string_view>(
    {"page", "poem", "joke", "song", "story", "essay", "haiku", "script", "webpage", "website"});
// The last four count only right after "a" or "an": "write a letter" is accepted, "write the code"
// is not.
constexpr auto en_pieces_after_article = std::to_array<std::string_view>(
    {"page", "poem", "joke", "song", "story", "essay", "haiku", "script", "webpage", "website", "site", "code",
     "email", "letter"});
constexpr auto en_articles = std::to_array<std::string_view>({"a", "an"});
constexpr auto en_leading_words = std::to_array<std::string_view>(
    {"my", "the", "his", "her", "its", "our", "this", "that", "your", "these", "those", "their"});
constexpr auto en_self_words = std::to_array<std::string_view>(
    {"i", "i'm", "im", "i've", "ive", "i'd", "i'll", "my", "me", "mine", "myself", "we", "us", "our", "ours", "we're",
     "we've", "we'll"});
constexpr auto en_forms_of_be = std::to_array<std::string_view>({"is", "be", "are", "was", "were"});
constexpr auto en_linking_words = std::to_array<std::string_view>(
    {"in", "for", "like", "with", "that", "about", "using", "please", "similar"});

constexpr auto ar_document_words = std::to_array<std::string_view>(
    {"ملف", "عقد", "ملخص", "مستند", "ملفات", "وثيقة", "وثائق", "شهادة", "إيصال", "تقرير", "تأمين", "إيجار", "فاتورة",
     "مستندات", "ملاحظات"});
constexpr auto ar_making_verbs = std::to_array<std::string_view>(
    {"اكتب", "أنشئ", "انشئ", "اصنع", "أنتج", "اكتبي", "أنشئي", "اصنعي", "صمم", "ألف"});
constexpr auto ar_piece_words = std::to_array<std::string_view>(
    {"قصة", "نكتة", "مقال", "صفحة", "قصيدة", "مقالة", "أغنية", "اغنية", "حكاية", "سكريبت"});

// The comparison is exact, so a word matches only when spelled and cased as the entry is.
bool on_list(WordList list, std::string_view word) { return std::ranges::find(list, word) != list.end(); }

bool has_arabic_block(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = utf8::next_lossy(text, at);
        if (c >= 0x0600 && c <= 0x06FF) return true;
    }
    return false;
}

// White space at the ends is trimmed first, so a space typed after the question mark does not hide
// it.
bool ends_with_mark(std::string_view text, std::initializer_list<std::string_view> marks) {
    auto trimmed = utf8::trim(text);
    return std::ranges::any_of(marks, [&](std::string_view m) { return trimmed.ends_with(m); });
}

// "ال" dropped when at least three characters remain after it.
std::string_view without_article(std::string_view word) {
    constexpr std::string_view al = "\u0627\u0644";
    // "القصة" leaves three characters and becomes "قصة", which is on the piece list. A shorter
    // remainder keeps the word whole, since the two letters may be part of the word itself.
    if (word.starts_with(al) && utf8::char_count(word.substr(al.size())) >= 3) return word.substr(al.size());
    return word;
}

// The index is that of the earliest matching word in the message, whatever the order of the list.
std::optional<std::size_t> first_of(const std::vector<std::string>& words, WordList list) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (on_list(list, words[i])) return i;
    return std::nullopt;
}

// Only neighbours count: "a poem" matches, "a short poem" does not. `from` may equal the word
// count, and the answer is then false.
bool article_then(const std::vector<std::string>& words, std::size_t from, WordList pieces) {
    for (std::size_t i = from; i + 1 < words.size(); ++i)
        if (on_list(en_articles, words[i]) && on_list(pieces, words[i + 1])) return true;
    return false;
}

// Needs at least one word, because words.front() is read without a check. The order matters: the
// refusals at the top outweigh any verb, so "write a poem about my lease" is refused for "lease".
bool english_rules(std::string_view text, const std::vector<std::string>& words) {
    if (std::ranges::any_of(words, [](const std::string& w) { return on_list(en_document_words, w); })) return false;
    if (on_list(en_question_words, words.front())) return false;
    if (ends_with_mark(text, {"?"})) return false;
    // The verb must be one of the first three words, index 0 to 2. In "please write me a short
    // poem" it is at 1, and the piece may stand at any distance after it.
    if (auto k = first_of(words, en_making_verbs); k && *k + 1 <= 3) {
        for (std::size_t i = *k + 1; i < words.size(); ++i)
            if (on_list(en_piece_words, words[i])) return true;
        if (article_then(words, *k + 1, en_pieces_after_article)) return true;
    }
    // Stricter than a making verb, since these also ask for facts: "give me a poem" passes here,
    // while "give me a short poem" goes on and is refused for "me".
    if (auto p = first_of(words, en_asking_verbs); p && *p <= 2 && article_then(words, *p, en_piece_words)) return true;
    // No verb has settled it by now, so only a phrase of at most eight words can still pass.
    if (words.size() >= 9) return false;
    if (on_list(en_leading_words, words.front())) return false;
    // Without this, "song that is stuck" would be accepted below for its "song that".
    if (std::ranges::any_of(words, [](const std::string& w) { return on_list(en_self_words, w) || on_list(en_forms_of_be, w); }))
        return false;
    return match_document_words(words);
}

bool arabic_rules(std::string_view text, const std::vector<std::string>& words) {
    if (ends_with_mark(text, {"?", "\u061F"})) return false;
    // The article is dropped before the lookup, so "العقد" is found as "عقد".
    if (std::ranges::any_of(words, [](const std::string& w) { return on_list(ar_document_words, without_article(w)); }))
        return false;
    std::optional<std::size_t> verb;
    // The bound is the smaller of three and the word count, so a one-word message is not read past
    // its end.
    for (std::size_t m = 0; m < std::min<std::size_t>(3, words.size()); ++m)
        if (on_list(ar_making_verbs, words[m])) {
            verb = m;
            break;
        }
    if (!verb || *verb + 1 == words.size()) return false;
    for (std::size_t i = *verb + 1; i < words.size(); ++i)
        if (on_list(ar_piece_words, without_article(words[i]))) return true;
    return false;
}

}  // namespace

// Order matters: "poem about" matches, "about poem" does not. Fewer than two words give false.
bool match_document_words(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (on_list(en_piece_words, words[i]) && on_list(en_linking_words, words[i + 1])) return true;
    return false;
}

bool is_writing_request(std::string_view text) {
    const auto words = capture::words(text);
    if (words.empty()) return false;
    return has_arabic_block(text) ? arabic_rules(text, words) : english_rules(text, words);
}

}  // namespace tolvar::chat::service
