/*
 * Finds and removes sentences in which an answer makes claims about remembering. strip_sentences
 * walks the text outside code fences and asks a given test about each non-blank sentence;
 * promises_to_remember, claims_saved and claims_recall have the shape of such tests. These three
 * bring a sentence into one normal form, lower-case words with single spaces between them, and
 * look up fixed phrases in it. The phrase tables must therefore be lower case, with plain
 * apostrophes and no other punctuation, or they cannot match.
 */
#include "chat/service/claims.h"

#include <span>

#include "json.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

using Phrases = std::span<const std::string_view>;

// One of these is enough to flag a sentence, while the intention phrases below count only together
// with a memory object.
constexpr std::string_view promise_phrases[] = {
    "a card will", "a card appears", "a button will", "choose what is saved", "choose what to save",
    "choose what gets saved", "nothing is saved until", "you can choose to save", "i'll keep that in mind",
    "i will keep that in mind", "i can't remember things", "i cannot remember things", "i can't remember anything",
    "i cannot remember anything", "unable to remember things"};
constexpr std::string_view intention_phrases[] = {"i will", "i'll", "ill", "i can", "i am going to", "i'm going to",
                                       "we will", "we'll", "we can"};
constexpr std::string_view memory_object_phrases[] = {"your memory", "your memories", "memory card", "memory proposal",
                                           "for your memory", "to memory", "remember this for you",
                                           "remember that for you", "remember it for you"};
constexpr std::string_view saving_phrases[] = {
    "save this fact in my memory", "save that fact in my memory", "save it in my memory", "save this in my memory",
    "save that in my memory", "store this in my memory", "store that in my memory", "remember this in my memory",
    "remember that in my memory", "saving this for your memory", "saving that for your memory",
    "stored for your memory", "noted for your memory", "added to your memory", "put in your memory"};
constexpr std::string_view first_person_phrases[] = {"i'll", "i will", "i've", "i have", "i am going to",
                                          "i'm going to", "let me", "i just", "i've just", "i have just"};
// Matched without a space behind them, because claims_saved looks at what follows to decide.
constexpr std::string_view save_verb_phrases[] = {"save this", "save that", "save it", "saved this", "saved that",
                                       "saved it", "saving this", "saving that", "saving it"};
constexpr std::string_view remember_phrases[] = {"remember that", "remember this", "remember it", "remember your"};
constexpr std::string_view recall_phrases[] = {
    "i remember", "i recall", "i do remember", "as i remember", "as i recall", "i have been told",
    "i've been told", "i was told", "i have been informed", "i've been informed", "i have it stored",
    "i have that stored", "i have it saved", "i have that saved", "i have a memory", "i already know",
    "my memory says", "my memory shows", "according to my memory", "from my memory", "my records show",
    "in my records"};
constexpr std::string_view person_words[] = {"you", "your", "yours", "you're", "you've", "yourself"};
// Searched in the lower-cased text itself and not in its word form, so punctuation around them
// does not matter.
constexpr std::string_view acknowledgements[] = {"couldn't save", "haven't saved", "didn't save", "not saved"};

bool word_char(char32_t c, bool apostrophe) {
    return text::is_alphabetic(c) || text::is_numeric(c) || (apostrophe && c == U'\'');
}

std::vector<std::string> split_words(std::string_view text, bool apostrophe) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        // next_lossy moves at past one whole character, so the bytes copied below are the original
        // ones, even for letters of several bytes.
        char32_t c = utf8::next_lossy(text, at);
        if (word_char(c, apostrophe)) {
            word.append(text.substr(start, at - start));
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // word.
            word.clear();
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// " word word … " of the lower-cased sentence, typographic apostrophes made plain.
struct Normalised {
    std::vector<std::string> words;
    std::string text;

    explicit Normalised(std::string_view sentence) {
        words = alnum_apostrophe_words(text::replace_all(text::lower(sentence), "\u2019", "'"));
        text = " ";
        for (const auto& w : words) text += w + " ";
    }
    // The added spaces make this a whole-word search: "ill" is not found in " still ".
    bool has(std::string_view phrase) const {
        std::string needle = " ";
        needle.append(phrase);
        needle += " ";
        return text.find(needle) != std::string::npos;
    }
    bool any(Phrases phrases) const {
        for (auto p : phrases)
            if (has(p)) return true;
        return false;
    }
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<std::string> alnum_words(std::string_view text) { return split_words(text, false); }
std::vector<std::string> alnum_apostrophe_words(std::string_view text) { return split_words(text, true); }

// Cutting at the fences makes pieces with even numbers prose and those with odd numbers code: in
// a```b```c only b is copied untested. A fence that is never closed makes the rest of the text
// code.
std::string strip_sentences(std::string_view text, const SentenceTest& test) {
    std::string out;
    bool removed = false;
    std::size_t piece_index = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t fence = text.find("```", at);
        std::string_view piece = text.substr(at, fence == std::string_view::npos ? std::string_view::npos : fence - at);
        if (piece_index % 2 == 1) {
            out.append(piece);  // inside a code block
        } else {
            std::size_t start = 0;
            // Runs one step past the last character so that a final sentence without an end mark
            // is tested too.
            for (std::size_t i = 0; i <= piece.size(); ++i) {
                bool end = i == piece.size();
                if (!end && std::string_view("\n!.?").find(piece[i]) == std::string_view::npos) continue;
                // The end mark stays with its sentence, so kept pieces join up again unchanged:
                // "3.5" is cut into "3." and "5" and comes back as "3.5".
                std::string_view sentence = piece.substr(start, end ? std::string_view::npos : i + 1 - start);
                // Blank pieces are not tested but kept, which preserves empty lines between
                // paragraphs.
                if (!utf8::trim(sentence).empty() && test(sentence))
                    removed = true;
                else
                    out.append(sentence);
                start = i + 1;
            }
        }
        if (fence == std::string_view::npos) break;
        out += "```";
        at = fence + 3;
        ++piece_index;
    }
    // The original is returned here because the trimming below would change outer white space. If
    // the removal leaves nothing, "Okay." stands in for an empty answer.
    if (!removed) return std::string(text);
    auto trimmed = utf8::trim(out);
    return trimmed.empty() ? std::string("Okay.") : std::string(trimmed);
}

bool promises_to_remember(std::string_view sentence) {
    Normalised n(sentence);
    if (n.any(promise_phrases)) return true;
    if (!n.any(intention_phrases)) return false;
    if (n.has("memory foam")) return false;
    return n.has("offer to remember") || n.any(memory_object_phrases);
}

// Goes from strong evidence to weak: a direct mention of "my memory", then a fixed saving phrase,
// and only then a first-person phrase combined with other signs.
bool claims_saved(std::string_view sentence) {
    Normalised n(sentence);
    bool foam = n.has("memory foam");
    if ((n.has("in my memory") || n.has("in my memories")) && !foam) return true;
    if (n.any(saving_phrases)) return true;
    if (!n.any(first_person_phrases)) return false;
    bool m = (n.has("memory") || n.has("memories") || n.has("remember")) && !foam;
    if (auto at = n.text.find(" noted "); at != std::string::npos) {
        auto rest = trim_ascii(std::string_view(n.text).substr(at + 7));
        return m || rest.empty() || rest == "it" || rest == "that" || rest == "this" || rest.starts_with("for you") ||
               rest.starts_with("about you");
    }
    if (!m) return false;
    for (auto phrase : save_verb_phrases) {
        std::string needle = " ";
        needle.append(phrase);
        auto at = n.text.find(needle);
        if (at == std::string::npos) continue;
        auto rest = trim_ascii(std::string_view(n.text).substr(at + needle.size()));
        if (rest.empty() || rest.starts_with("fact") || rest.starts_with("in ") || rest.starts_with("to ") ||
            rest.starts_with("for "))
            return true;
    }
    return n.any(remember_phrases);
}

bool claims_recall(std::string_view sentence) {
    Normalised n(sentence);
    if (!n.any(recall_phrases)) return false;
    for (const auto& w : n.words)
        for (auto p : person_words)
            if (w == p) return true;
    return false;
}

std::size_t memory_ref_count(std::string_view refs_json) {
    auto parsed = json::parse(refs_json);
    if (!parsed || !parsed->is_array()) return 0;
    return parsed->size();
}

// Any outcome word other than the two named gets the general sentence.
std::string_view not_saved_sentence(std::string_view outcome_word) {
    if (outcome_word == "asks") return "I haven't saved that yet: choose Replace or Keep both on the card.";
    if (outcome_word == "private") return "I couldn't save that in this private chat.";
    return "I couldn't save that.";
}

bool acknowledges_not_saved(std::string_view text) {
    // Both typographic single quotes are made plain, since the phrases are written with the plain
    // apostrophe.
    auto lowered = text::replace_all(text::replace_all(text::lower(text), "\u2018", "'"), "\u2019", "'");
    for (auto phrase : acknowledgements)
        if (lowered.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace tolvar::chat::service
