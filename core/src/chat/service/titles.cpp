/*
 * Gets a short title for a new chat from a model, or no title when the answer is unusable.
 * title_prompt sends the instruction and the start of the message, then hands the answer to
 * accepted_title. That cuts it down to one cleaned line and runs it through a chain of checks,
 * ending at the first failure. Length is checked before words, because later checks index into the
 * word list. Title and message both pass through lower_words, so their words compare in one form.
 */
#include "chat/service/titles.h"

#include <algorithm>
#include <span>
#include <vector>

#include "chat/memory_bridge.h"
#include "models/thinking.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view no_last_word[] = {"a",  "to", "of", "or",  "an",  "in",  "on",   "my",   "is",   "at",
                                "by", "for", "and", "the", "are", "with", "your", "from", "about"};
constexpr std::string_view auxiliaries[] = {"do",   "is",    "can",   "did",   "am",    "are",   "does",
                               "will", "have",  "could", "would", "should", "has"};
// Read as the second word after an auxiliary: "Can you fix" is refused as a question, while "Can
// opener repair" passes this test because "opener" is not listed.
constexpr std::string_view after_auxiliary[] = {"i",  "a",   "me",  "we",   "us",   "my",    "he",    "it",  "you",
                                   "she", "the", "your", "they", "there", "this", "that", "an"};
constexpr std::string_view question_words[] = {"what", "whom", "when", "where", "which", "who", "why", "how"};
constexpr std::string_view after_question_word[] = {"can",  "did",  "am",    "are",   "should", "i",    "has", "you",
                                       "does", "will", "have",  "could", "would",  "do",   "is",  "me",
                                       "we",   "us",   "my",    "your",  "he",     "she",  "they", "it",
                                       "there", "this", "that", "the",   "a",      "an"};

bool among(std::string_view word, Words words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool alnum(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Split at white space; each piece loses the non-alphanumerics at its ends
// and is lower-cased; empty pieces are dropped.
std::vector<std::string> lower_words(std::string_view s) {
    std::vector<std::string> out;
    for (auto piece : text::split_white_space(s)) {
        std::size_t begin = 0;
        std::size_t end = piece.size();
        // npos means no letter or digit yet. last_keep is the offset just past the last one, so
        // "(Don't!)" gives 1 and 6 and yields "don't", the inner apostrophe kept.
        std::size_t first_keep = std::string_view::npos;
        std::size_t last_keep = 0;
        for (std::size_t at = begin; at < end;) {
            std::size_t start = at;
            char32_t c = utf8::next_lossy(piece, at);
            if (alnum(c)) {
                if (first_keep == std::string_view::npos) first_keep = start;
                last_keep = at;
            }
        }
        if (first_keep == std::string_view::npos) continue;
        out.push_back(text::lower(piece.substr(first_keep, last_keep - first_keep)));
    }
    return out;
}

bool has_letter(std::string_view word) {
    for (std::size_t at = 0; at < word.size();)
        if (text::is_alphabetic(utf8::next_lossy(word, at))) return true;
    return false;
}

bool allowed_char(char32_t c) {
    return alnum(c) || utf8::is_white_space(c) || c == U'&' || c == U'\'' || c == U',' || c == U'-' || c == U'.' ||
           c == U':' || c == U'\u2019';
}

std::string_view strip_marks(std::string_view s) {
    constexpr std::string_view marks = "\"'*.`";
    while (!s.empty() && marks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && marks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return utf8::trim(s);
}

std::optional<std::string> cleaned(std::string_view answer) {
    std::optional<std::string_view> line;
    // at may equal the size, for an empty answer or after a last newline; substr then gives an
    // empty piece rather than throwing, and the missing newline ends the loop.
    for (std::size_t at = 0; at <= answer.size();) {
        auto nl = answer.find('\n', at);
        auto piece = answer.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!utf8::trim(piece).empty()) {
            line = piece;
            break;
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (!line) return std::nullopt;
    auto title = strip_marks(utf8::trim(*line));
    // Runs after the marks are off, so "**Title: Garden plan**" comes down to "Garden plan". The
    // label is matched in exactly this case.
    if (title.size() > 5 && title.starts_with("Title:")) title = utf8::trim(title.substr(6));
    if (title.empty()) return std::nullopt;
    return std::string(utf8::trim(utf8::first_chars(title, 60)));
}

bool matches_message_word(std::string_view word, const std::vector<std::string>& message_words) {
    for (const auto& m : message_words) {
        if (m == word) return true;
        // A prefix in either direction counts, so "invoice" matches "invoices" and the other way
        // round. Both need three bytes, or a word such as "a" would match everything that starts
        // with it.
        if (word.size() >= 3 && m.size() >= 3 && (m.starts_with(word) || word.starts_with(m))) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> accepted_title(std::string_view answer, std::string_view message) {
    auto title = cleaned(answer);
    if (!title || title->empty()) return std::nullopt;
    const std::string& t = *title;
    if (t.find("\u2026") != std::string::npos || t.find("..") != std::string::npos) return std::nullopt;
    for (std::size_t at = 0; at < t.size();)
        if (!allowed_char(utf8::next_lossy(t, at))) return std::nullopt;
    auto pieces = text::split_white_space(t);
    if (pieces.size() < 3 || pieces.size() > 8) return std::nullopt;
    auto words = lower_words(t);
    // lower_words drops pieces without a letter or digit, so "Cats - Dogs compared" has four
    // pieces but three words and is refused. Past this point there are at least three words, which
    // makes back(), words[0] and words[1] valid.
    if (words.size() < pieces.size()) return std::nullopt;
    for (const auto& w : words)
        if (!has_letter(w)) return std::nullopt;
    for (auto p : pieces)
        if (p.ends_with(":")) return std::nullopt;
    if (among(words.back(), no_last_word)) return std::nullopt;
    if ((among(words[0], auxiliaries) && among(words[1], after_auxiliary)) ||
        (among(words[0], question_words) && among(words[1], after_question_word)))
        return std::nullopt;
    auto message_words = lower_words(message);
    // Refuses a title that only repeats the message's opening, such as "Fix my car" for "Fix my
    // car please". The size test keeps std::equal from reading past a shorter message.
    if (words.size() <= message_words.size() && std::equal(words.begin(), words.end(), message_words.begin()))
        return std::nullopt;
    auto content = memory_bridge::content_words(t);
    // Without content words the loop below would pass with nothing checked, so an empty list is
    // refused.
    if (content.empty()) return std::nullopt;
    for (const auto& c : content)
        if (!matches_message_word(c, message_words)) return std::nullopt;
    return title;
}

std::optional<std::string> title_prompt(providers::ChatProvider& provider, std::string_view model,
                                        std::string_view message, const StopToken& stop) {
    if (is_stopped(stop)) return std::nullopt;
    providers::ChatRequest request;
    request.model = std::string(model);
    request.messages.push_back(providers::ChatMessage::make(providers::Role::system, std::string(title_instruction)));
    // The model sees the first 400 characters; the answer is still judged against the whole
    // message.
    request.messages.push_back(providers::ChatMessage::make(
        providers::Role::user, "Message: " + std::string(utf8::first_chars(message, 400))));
    request.temperature = 0.3f;
    request.max_tokens = 24;
    models::thinking::apply_off(request.model, request.messages);
    providers::CollectingSink sink;
    auto outcome = provider.stream(std::move(request), sink, stop);
    if (!outcome) return std::nullopt;
    return accepted_title(outcome->text, message);
}

}  // namespace tolvar::chat::service
