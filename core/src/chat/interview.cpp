/*
 * Builds the prompts for a getting-to-know-you interview, checks the question a model writes back,
 * and turns the interview's progress into JSON and back. system_prompt and the checks both read
 * the known facts through known_text, so a blank text counts as nothing known in either place.
 * accepted_question cleans the reply first, then runs the checks and falls back on the topic's
 * fixed question. Topics are positions in topic_rows and topic_names, and their names are the form
 * written to JSON. The readers stop at the first member that does not fit and return its error.
 */
#include "chat/interview.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text.h"
#include "utf8.h"

namespace tolvar::chat::interview {

namespace {

struct TopicRow {
    std::string_view name;
    std::string_view prompt;
    std::string_view fixed;
};

// row_of indexes this table with the topic's number, so the rows must stand in the order of
// InterviewTopic's values. `name` is also what to_json writes, so a changed name no longer matches
// JSON already written.
constexpr std::array<TopicRow, 7> topic_rows = {{
    {"about_you",
     "their name or the name they like to be called, where they live, how long they have been there, and what home "
     "means to them",
     "What name would you like me to use, and where do you live?"},
    {"work_study", "what they study or do for work, what they enjoy or dislike about it, and how it fits into their life",
     "What do you do for work or study?"},
    {"people",
     "family, partners, close friends, or anyone important in their life, including how those relationships shape them",
     "Who are the people closest to you?"},
    {"routines", "their daily patterns \u2014 mornings, evenings, weekends, and what brings rhythm to their week",
     "What does a usual weekday look like for you?"},
    {"preferences",
     "how they like to consume information, their tastes in food, music, media, and the small comforts they rely on",
     "What are a few things you enjoy, like food, music or shows?"},
    {"personality",
     "how they like replies (short or detailed, formal or casual, humour), their values and pet peeves, and how they "
     "make decisions",
     "How do you like me to reply: short or detailed, formal or casual?"},
    {"goals", "what they are working towards \u2014 near-term projects, long-term dreams, and the steps between",
     "What are you working towards right now?"},
}};

// The same names in the same order as topic_rows: readers turn an index here straight into a
// topic, while writers take the name from topic_rows. If the two lists drift apart, a written
// topic reads back as another one or fails.
constexpr std::array<std::string_view, 7> topic_names = {"about_you",   "work_study",  "people", "routines",
                                                         "preferences", "personality", "goals"};

// Serves twice: system_prompt writes it under Known when there are no facts, and known_text takes
// a text equal to it for none.
constexpr std::string_view nothing_known = "Nothing is known yet.";

constexpr std::string_view guidance_unknown =
    "Nothing is known about them yet, so ask an open question such as \"Where do you live?\". Never say or suggest "
    "that they told you or said anything: do not write \"you said\", \"you told me\" or \"you mentioned\".";
constexpr std::string_view guidance_known =
    "You may confirm something once, but only a fact written under Known below, e.g. \"You told me you work at X. "
    "Still right?\" (with X taken from Known). Never ask for what Known already holds. Never say they told you or "
    "said anything that is not under Known.";

const TopicRow& row_of(InterviewTopic topic) { return topic_rows[static_cast<std::size_t>(topic)]; }

// The trimmed known text, or none when it says nothing.
std::optional<std::string_view> known_text(std::optional<std::string_view> known) {
    if (!known) return std::nullopt;
    // The result is a view into the caller's text, so that text must outlive it.
    auto trimmed = utf8::trim(*known);
    if (trimmed.empty() || trimmed == nothing_known) return std::nullopt;
    return trimmed;
}

// Prefixes here are ASCII, so a byte-wise case-blind compare is exact.
bool starts_with_ascii_blind(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Takes the prefix off in place and trims what follows; when it does not match, `text` is left as
// it was.
bool drop_prefix(std::string_view& text, std::string_view prefix) {
    if (!starts_with_ascii_blind(text, prefix)) return false;
    text = utf8::trim(text.substr(prefix.size()));
    return true;
}

bool is_letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

bool is_upper_case_letter(char32_t c) {
    if (!text::is_alphabetic(c)) return false;
    std::string self;
    utf8::append(self, c);
    return text::lower_char(c) != self;
}

std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t next = at;
        if (!utf8::is_white_space(utf8::next(text, next))) break;
        at = next;
    }
    return text.substr(at);
}

// Words of `text` split at every character that is not a letter or digit.
std::vector<std::string_view> alnum_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    std::size_t start = 0;
    while (at < text.size()) {
        std::size_t next = at;
        const char32_t c = utf8::next(text, next);
        if (!is_letter_or_digit(c)) {
            // Two separators in a row leave `at` equal to `start`, so no empty piece is added:
            // "you've, well" gives "you", "ve" and "well".
            if (at > start) out.push_back(text.substr(start, at - start));
            start = next;
        }
        at = next;
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return out;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, word) != words.end();
}

json::Parsed<std::vector<InterviewTopic>> read_topics(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<InterviewTopic> out;
    for (const auto& item : v) {
        auto t = read_topic(item);
        if (!t) return std::unexpected(t.error());
        out.push_back(*t);
    }
    return out;
}

json::Value topics_json(const std::vector<InterviewTopic>& topics) {
    json::Value out = json::Value::array();
    for (auto t : topics) out.push_back(to_json(t));
    return out;
}

// A two-member record as an object (a member given twice was refused when
// the text was parsed) or as [first, second].
json::Parsed<std::pair<const json::Value*, const json::Value*>> pair_members(const json::Value& v,
                                                                            std::string_view record,
                                                                            std::string_view first,
                                                                            std::string_view second) {
    if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(json::JsonError{
                v.size() < 2 ? fmt::format("invalid length {}, expected {} with 2 elements", v.size(), record)
                             : fmt::format("invalid length {}, expected fewer elements in array", v.size())});
        // The pair holds pointers into `v`, so the caller must keep `v` alive while it reads them.
        return std::pair{&v[0], &v[1]};
    }
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, record));
    auto a = json::required_member(v, first);
    if (!a) return std::unexpected(a.error());
    auto b = json::required_member(v, second);
    if (!b) return std::unexpected(b.error());
    return std::pair{*a, *b};
}

}  // namespace

std::string_view text_of(InterviewTopic topic) { return row_of(topic).name; }
std::string_view topic_prompt(InterviewTopic topic) { return row_of(topic).prompt; }
std::string_view fixed_question(InterviewTopic topic) { return row_of(topic).fixed; }

std::optional<InterviewTopic> topic_from_text(std::string_view text) {
    for (std::size_t i = 0; i < topic_names.size(); ++i)
        if (topic_names[i] == text) return static_cast<InterviewTopic>(i);
    return std::nullopt;
}

// --- Prompts.

std::string system_prompt(InterviewTopic topic, std::optional<std::string_view> known) {
    // `facts` picks both the guidance and the text under Known, so the model is not invited to
    // confirm a fact while Known says that nothing is known.
    const auto facts = known_text(known);
    return fmt::format(
        "{}\n\nYou are Tolvar, an assistant speaking to the person. Always speak as Tolvar and never as the person: "
        "never start with \"I'm\", \"I am\" or \"My name is\".\n\nAsk ONE short, friendly question (under 25 words) "
        "about: {}. Stay on that topic: ask something ordinary and concrete, the way a friend would when getting to "
        "know someone. Never ask about the meaning of life, religion, politics or other big abstract questions, and "
        "never call the person by any name: an answer to an earlier question is never a name, and a name is used only "
        "when it is written under Known. Ask a follow-up on what they just said when it helps.\n\n{}\n\nReply with the "
        "question only.\n\nKnown:\n{}\n\n",
        "You are interviewing the person to get to know them.", topic_prompt(topic),
        facts ? guidance_known : guidance_unknown, facts.value_or(nothing_known));
}

std::string user_turn(const std::vector<InterviewExchange>& exchanges) {
    if (exchanges.empty()) return "Ask the first question on this topic.";
    // Only the last three exchanges go in: with five, `from` is 2 and those at 2, 3 and 4 are
    // used.
    const std::size_t from = exchanges.size() > 3 ? exchanges.size() - 3 : 0;
    std::string joined;
    for (std::size_t i = from; i < exchanges.size(); ++i) {
        if (!joined.empty()) joined += "\n\n";
        joined += fmt::format("Asked: {}\nAnswered: {}", exchanges[i].question, exchanges[i].answer);
    }
    return fmt::format("{}\n\nThe answers above are answers to the questions asked, not names. Ask the next question.",
                       joined);
}

// --- Checks of a generated question.

std::optional<std::string> clean_question(std::string_view reply) {
    // Takes the first line that is not blank, peels off speaker labels and one pair of quotes, and
    // accepts the rest only if it looks like a question. The text stays a view into `reply` until
    // the copy at the end.
    std::optional<std::string_view> line;
    // `<=` lets the loop run once even on an empty reply; the last piece sets `at` to size + 1,
    // which ends it.
    for (std::size_t at = 0; at <= reply.size() && !line;) {
        auto end = reply.find('\n', at);
        if (end == std::string_view::npos) end = reply.size();
        auto piece = reply.substr(at, end - at);
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (!utf8::trim(piece).empty()) line = piece;
        at = end + 1;
    }
    if (!line) return std::nullopt;
    auto text = utf8::trim(*line);
    // One of the two question labels comes off first, so a speaker label behind it can be reached;
    // the loop then tries each label once, in list order. "Question: Tolvar: Where do you live?"
    // becomes "Where do you live?".
    if (!drop_prefix(text, "question:")) drop_prefix(text, "q:");
    for (std::string_view label : {"tolvar:", "assistant:", "a:", "q:", "question:", "asked:", "answered:"})
        drop_prefix(text, label);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = utf8::trim(text.substr(1, text.size() - 2));
    // The limits count bytes, so a text in a non-Latin script reaches 240 with fewer characters.
    if (text.size() < 5 || text.size() > 240 || text.find('?') == std::string_view::npos) return std::nullopt;
    return std::string(text);
}

bool speaks_as_person(std::string_view question) {
    const auto lowered = text::lower(utf8::trim(question));
    const std::string_view q = lowered;
    return q.starts_with("i'm ") || q.starts_with("i am ") || q.starts_with("i\u2019m ") || q.starts_with("my name is ");
}

// Looks for a claim to remember something and tests the words after it against the known text.
// Without known facts each such phrase counts as a claim; with them, at least half of the telling
// words must be found.
bool claims_unstored_memory(std::string_view question, std::optional<std::string_view> known) {
    const auto lowered = text::lower(question);
    std::optional<std::size_t> after;
    for (std::string_view phrase : {"you said", "you told me", "you mentioned", "you've told me", "you have told me"}) {
        const auto at = lowered.find(phrase);
        if (at == std::string::npos) continue;
        after = std::min(after.value_or(std::string::npos), at + phrase.size());
    }
    if (!after) return false;
    const auto facts = known_text(known);
    if (!facts) return true;
    static constexpr std::array<std::string_view, 8> filler = {"true",  "that",  "this",  "what",
                                                               "still", "right", "about", "correct"};
    std::vector<std::string_view> kept;
    // Words of up to three bytes and filler tell nothing. If no other word is left, as in "You
    // told me that, right?", there is nothing to compare and the question counts as a claim.
    for (auto word : alnum_pieces(std::string_view(lowered).substr(*after)))
        if (word.size() > 3 && !one_of(word, filler)) kept.push_back(word);
    if (kept.empty()) return true;
    const auto known_lower = text::lower(*facts);
    const auto found = std::ranges::count_if(kept, [&](std::string_view w) { return known_lower.find(w) != std::string::npos; });
    // From "You said you work in a bakery, right?" the kept words are "work" and "bakery". The
    // known text "Works in Oslo" holds one of them, so 2 * 1 < 2 is false and the question passes;
    // with neither it is 0 < 2, a claim. Words are sought as substrings, which is why "work" is
    // found in "works".
    return 2 * static_cast<std::size_t>(found) < kept.size();
}

// Reads the first word as a possible name, tells by the mark behind it whether the person is being
// addressed, and accepts the name only if the known text states it. `written` keeps the original
// case, while `rest` views the lowered copy.
bool greets_by_unstored_name(std::string_view question, std::optional<std::string_view> known) {
    const auto written = trim_start(question);
    const auto lowered = text::lower(written);
    std::string_view rest = lowered;
    bool greeting = false;
    for (std::string_view hello : {"hi ", "hello ", "hey ", "dear "}) {
        if (!rest.starts_with(hello)) continue;
        greeting = true;
        rest.remove_prefix(hello.size());
        break;
    }
    std::size_t end = 0;
    while (end < rest.size()) {
        std::size_t next = end;
        const char32_t c = utf8::next(rest, next);
        if (!is_letter_or_digit(c) && c != U'\'' && c != U'-') break;
        end = next;
    }
    const auto word = rest.substr(0, end);
    if (word.empty() || end == rest.size()) return false;
    const char mark = rest[end];
    if (mark != '!' && mark != ',' && mark != '.') return false;
    static constexpr std::array<std::string_view, 12> not_names = {
        "all", "pal", "you", "mate", "so", "friend", "everyone", "everybody", "there", "again", "buddy", "folks"};
    if (one_of(word, not_names)) return false;
    if (!greeting) {
        std::size_t at = 0;
        // Without a greeting the evidence is weaker, so the word must be written with a capital
        // and be followed by a comma: "Sam, where do you live?" goes on, "Oslo. Do you like it?"
        // does not. The case is read from `written`, since lower-casing has removed it from
        // `rest`.
        if (written.empty() || !is_upper_case_letter(utf8::next(written, at)) || mark != ',') return false;
        static constexpr std::array<std::string_view, 24> openers = {
            "sure", "well", "thanks", "thank", "great",     "okay",      "ok",  "nice", "right", "alright", "good", "lovely",
            "interesting", "wonderful", "yes", "no", "now", "and", "but", "also", "next", "first", "oh", "wow"};
        if (one_of(word, openers)) return false;
    }
    const auto facts = known_text(known);
    if (!facts) return true;
    const auto known_lower = text::lower(*facts);
    // The word alone is not enough; it must follow a phrase that states a name. A known text "Sam
    // is a friend" does not make Sam the person's name.
    for (std::string_view phrase : {"name is ", "called ", "goes by ", "go by ", "known as ", "call me "}) {
        const std::string needle = std::string(phrase) + std::string(word);
        for (auto at = known_lower.find(needle); at != std::string::npos; at = known_lower.find(needle, at + 1)) {
            std::size_t after = at + needle.size();
            // The name must end here as well: for "sam" the text "name is samuel" is no match,
            // "name is sam." is. The search goes on from at + 1, since a later mention may fit.
            if (after == known_lower.size() || !is_letter_or_digit(utf8::next(known_lower, after))) return false;
        }
    }
    return true;
}

// Gives nothing only when clean_question finds no usable line; a question that fails a later check
// is replaced by the topic's fixed one. Cleaning must come first, because speaks_as_person and
// greets_by_unstored_name look at the start, where a label such as "Tolvar:" would hide the words
// they test.
std::optional<std::string> accepted_question(std::string_view reply, InterviewTopic topic,
                                             std::optional<std::string_view> known) {
    auto question = clean_question(reply);
    if (!question) return std::nullopt;
    if (speaks_as_person(*question) || claims_unstored_memory(*question, known) ||
        greets_by_unstored_name(*question, known))
        return std::string(fixed_question(topic));
    return question;
}

// --- JSON forms.

json::Value to_json(InterviewTopic topic) { return json::Value(std::string(text_of(topic))); }

json::Value to_json(const InterviewExchange& e) {
    json::Value out = json::Value::object();
    out["question"] = e.question;
    out["answer"] = e.answer;
    return out;
}

json::Value to_json(const InterviewSaved& s) {
    json::Value out = json::Value::object();
    out["topic"] = to_json(s.topic);
    out["memoryId"] = s.memory_id;
    return out;
}

json::Value to_json(const InterviewProgress& p) {
    json::Value out = json::Value::object();
    out["done"] = topics_json(p.done);
    out["blocked"] = topics_json(p.blocked);
    json::Value counts = json::Value::object();
    for (const auto& [topic, count] : p.counts) counts[std::string(text_of(topic))] = count;
    out["counts"] = counts;
    out["current"] = p.current ? to_json(*p.current) : json::Value(nullptr);
    out["question"] = json::or_null(p.question);
    json::Value saved = json::Value::array();
    for (const auto& s : p.saved) saved.push_back(to_json(s));
    out["saved"] = saved;
    // Written only when true; read_progress reads a missing member as false.
    if (p.completed_once) out["completedOnce"] = true;
    return out;
}

json::Parsed<InterviewTopic> read_topic(const json::Value& v) {
    auto index = json::read_unit_variant(v, topic_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<InterviewTopic>(*index);
}

json::Parsed<InterviewExchange> read_exchange(const json::Value& v) {
    auto members = pair_members(v, "struct InterviewExchange", "question", "answer");
    if (!members) return std::unexpected(members.error());
    auto question = json::read_string(*members->first);
    if (!question) return std::unexpected(question.error());
    auto answer = json::read_string(*members->second);
    if (!answer) return std::unexpected(answer.error());
    return InterviewExchange{std::move(*question), std::move(*answer)};
}

json::Parsed<std::vector<InterviewExchange>> read_exchanges(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<InterviewExchange> out;
    for (const auto& item : v) {
        auto e = read_exchange(item);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

json::Parsed<InterviewSaved> read_saved(const json::Value& v) {
    // The array form takes the members in the order they are written.
    auto members = pair_members(v, "struct InterviewSaved", "topic", "memoryId");
    if (!members) return std::unexpected(members.error());
    auto topic = read_topic(*members->first);
    if (!topic) return std::unexpected(topic.error());
    auto memory_id = json::read_string(*members->second);
    if (!memory_id) return std::unexpected(memory_id.error());
    return InterviewSaved{*topic, std::move(*memory_id)};
}

// Reads an object only; unlike the two-member records there is no array form. `done`, `blocked`
// and `saved` must be present, the rest may be missing. The order of the steps decides which error
// is reported when several members are bad, and nothing of a half-read record gets out.
json::Parsed<InterviewProgress> read_progress(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct InterviewProgress"));
    InterviewProgress p;
    auto done = json::required_member(v, "done");
    if (!done) return std::unexpected(done.error());
    auto done_topics = read_topics(**done);
    if (!done_topics) return std::unexpected(done_topics.error());
    p.done = std::move(*done_topics);
    auto blocked = json::required_member(v, "blocked");
    if (!blocked) return std::unexpected(blocked.error());
    auto blocked_topics = read_topics(**blocked);
    if (!blocked_topics) return std::unexpected(blocked_topics.error());
    p.blocked = std::move(*blocked_topics);
    if (auto it = v.find("counts"); it != v.end()) {
        if (!it->is_object()) return std::unexpected(json::invalid_type(*it, "a map"));
        for (auto c = it->begin(); c != it->end(); ++c) {
            // The key is wrapped in a JSON value so that read_topic checks it by the same rule as
            // topics elsewhere; a key it refuses fails the whole read.
            auto topic = read_topic(json::Value(c.key()));
            if (!topic) return std::unexpected(topic.error());
            // The size is tested on 64 bits before the cast: 4294967295 passes, while 4294967296
            // would wrap to 0. Negative and fractional numbers are not unsigned and are refused
            // too.
            if (!c.value().is_number_unsigned() || c.value().get<std::uint64_t>() > UINT32_MAX)
                return std::unexpected(json::invalid_type(c.value(), "u32"));
            p.counts[*topic] = static_cast<std::uint32_t>(c.value().get<std::uint64_t>());
        }
    }
    // A null is what to_json writes when there is no current topic, so it reads the same as a
    // missing member.
    if (auto it = v.find("current"); it != v.end() && !it->is_null()) {
        auto topic = read_topic(*it);
        if (!topic) return std::unexpected(topic.error());
        p.current = *topic;
    }
    auto question = json::optional_string(v, "question");
    if (!question) return std::unexpected(question.error());
    p.question = std::move(*question);
    auto saved = json::required_member(v, "saved");
    if (!saved) return std::unexpected(saved.error());
    if (!(*saved)->is_array()) return std::unexpected(json::invalid_type(**saved, "a sequence"));
    for (const auto& entry : **saved) {
        auto s = read_saved(entry);
        if (!s) return std::unexpected(s.error());
        p.saved.push_back(std::move(*s));
    }
    auto completed = json::optional_bool(v, "completedOnce");
    if (!completed) return std::unexpected(completed.error());
    p.completed_once = completed->value_or(false);
    return p;
}

}  // namespace tolvar::chat::interview
