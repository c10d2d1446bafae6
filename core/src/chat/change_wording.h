// chat::change_wording: does a new statement say, in so many words, that a
// stored fact has changed ("I no longer live in Paris", "I don't eat meat
// anymore", "my car is sold", a new value for the same "my … is …")?
//
// One rule: fixed English word rules over first-person words; no model, no
// storage, and a statement touching a sensitive matter never counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::change_wording {

struct Statement {
    std::vector<std::string> owner, attribute, value;
    friend bool operator==(const Statement&, const Statement&) = default;
};

std::string first_person_form(std::string_view word);
std::vector<std::string> first_person_words(std::string_view text);
// Per whitespace token, empty results kept so positions match the tokens.
std::vector<std::string> token_words(const std::vector<std::string_view>& tokens);
std::optional<Statement> parse_statement(const std::vector<std::string>& words);
std::optional<std::string> subject_word(const std::vector<std::string>& words);
bool touches_sensitive(std::string_view text, bool same_owner);
std::vector<std::string> lowercase_words(std::string_view text);

bool states_change(std::string_view stored, std::string_view fresh);

// A stored statement's first-person words and their parse, read once for
// all the new statements tested against it.
struct StoredWords {
    std::vector<std::string> words;
    std::optional<Statement> parsed;
};
StoredWords stored_words(std::string_view stored);

// states_change for one new statement against many stored ones: what the
// rules read of the new statement is worked out once.
class ChangeTest {
public:
    explicit ChangeTest(std::string_view fresh);
    bool holds(std::string_view stored) const;
    // words: stored_words(stored).
    bool holds(std::string_view stored, const StoredWords& words) const;
    // False when holds() is false for every stored statement.
    bool may_hold() const;

private:
    std::vector<std::string> n_;
    std::optional<Statement> np_;
    bool refused_ = false;  // a question, or not said in the first person
    bool owned_ = false;    // opens with "my"/"our" and a possessive
    bool touches_[2]{};     // touches_sensitive(fresh, same owner or not)
    // The old words a change names ("no longer …"), without a leading
    // article; none when it names none, and refused when only an article.
    std::optional<std::vector<std::string>> old_;
    bool old_refused_ = false;
};

// text::lower, with ASCII text lowered byte by byte (the same result, far
// cheaper for the many short memories a proposal is compared with).
std::string lower(std::string_view text);
// The same into out, whose buffer a caller lowering many texts reuses.
void lower_into(std::string_view text, std::string& out);

}  // namespace tolvar::chat::change_wording
