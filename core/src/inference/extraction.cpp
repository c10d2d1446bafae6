/*
 * Turns a document into candidate facts, each tied to a byte range of the text that supports it.
 * extract_stoppable() takes a turn on the shared priority board and runs attempt(), which readies
 * the engine and has extract_with() send the document and parse the reply; an attempt that was
 * told to yield is run again from the start. Parsing has two stages: collect_items() pulls JSON
 * objects out of a reply that may hold prose, code fences or a cut-off end, then
 * parse_extraction_reply() keeps those whose quote is found in the document and whose content
 * passes the filters. What is dropped is counted, not reported as an error.
 */
#include "inference/extraction.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "chat/capture.h"
#include "chat/memory_bridge.h"
#include "engine/chat_priority.h"
#include "inference/answer.h"
#include "inference/json_prefix.h"
#include "inference/qualified_model.h"
#include "models/thinking.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::inference {

namespace {

using Clock = std::chrono::steady_clock;

// Order matters: sort_value() and salvage_start() take the first of these keys that leads to an
// array, whatever its place in the reply.
constexpr std::array<std::string_view, 5> container_keys{"candidates", "facts", "memories", "items", "results"};

// Compared with whole words from lower_words(), so entries must be lower case with straight
// apostrophes. "us" is also in boilerplate_words, but this list is tested first, so it counts as
// first person.
constexpr std::array<std::string_view, 45> first_person_words{
    "i",   "i'd", "i'll", "i'm",  "i've", "im",  "me",       "mine", "my",  "myself", "our", "ours",
    "person", "us", "we", "we'd", "we'll", "we're", "we've", "ich",  "mein", "meine", "mir", "mich",
    "wir", "je",  "j'ai", "mon",  "ma",   "mes", "moi",      "yo",   "mi",  "mis",    "me",  "nosotros",
    "أنا", "انا", "لي",   "نحن",  "میں",  "میرا", "我",       "我们", "我的"};

constexpr std::array<std::string_view, 140> boilerplate_words{
    "a", "an", "the", "of", "in", "on", "at", "and", "state", "states", "united", "america", "usa", "us", "county",
    "city", "province", "republic", "kingdom", "federal", "office", "division", "department", "corporations",
    "corporation", "secretary", "registrar", "clerk", "notary", "public", "commissioner", "governor", "court",
    "filed", "signed", "dated", "by", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "sept", "oct",
    "nov", "dec", "january", "february", "march", "april", "june", "july", "august", "september", "october",
    "november", "december", "alabama", "alaska", "arizona", "arkansas", "california", "colorado", "connecticut",
    "delaware", "florida", "georgia", "hawaii", "idaho", "illinois", "indiana", "iowa", "kansas", "kentucky",
    "louisiana", "maine", "maryland", "massachusetts", "michigan", "minnesota", "mississippi", "missouri", "montana",
    "nebraska", "nevada", "new", "hampshire", "jersey", "mexico", "york", "carolina", "north", "south", "dakota",
    "ohio", "oklahoma", "oregon", "pennsylvania", "rhode", "island", "tennessee", "texas", "utah", "vermont",
    "virginia", "washington", "west", "wisconsin", "wyoming", "columbia", "dover", "canada", "england", "scotland",
    "wales", "ireland", "germany", "france", "spain", "italy", "china", "india", "japan", "australia", "brazil",
    "saudi", "arabia", "emirates", "egypt", "pakistan", "turkey", "netherlands", "sweden", "norway", "denmark",
    "switzerland"};

// Searched as plain substrings of the lowercased span, so the stem "hereby certif" matches both
// "hereby certify" and "hereby certifies".
constexpr std::array<std::string_view, 10> certificate_phrases{
    "do hereby certify",       "hereby certif",        "verify this certificate", "verify the authenticity",
    "authenticity of this",    "in witness whereof",   "given under my hand",     "certificate online",
    "secretary of state",      "this is to certify"};

constexpr std::array<std::string_view, 7> template_verbs{"has", "have", "named", "noted", "stated", "mentioned",
                                                         "referenced"};
constexpr std::array<std::string_view, 16> template_nouns{"city",   "town",    "area",    "item",     "place",
                                                          "topic",  "thing",   "region",  "person",   "object",
                                                          "entity", "country", "subject", "concept",  "location",
                                                          "destination"};

template <std::size_t N> bool among(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

bool alphanumeric(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// The character that ends right before byte `at`.
char32_t char_before(std::string_view text, std::size_t at) {
    // Needs `at` above 0. Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte:
    // for a two-byte character ending at 2 it goes from 1 to 0 and decodes there.
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return utf8::next(text, start);
}

std::string ascii_trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// Byte offsets, not characters; `end` is one past the last byte.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Exact first, byte for byte and without a word boundary (a boundary rule
// would refuse every quote in unspaced scripts); then loose: the quote's
// tokens with any white space between them, as whole words.
// A valid quote in a valid document can only match on character boundaries.
std::optional<Span> locate_quote(std::string_view quote, std::string_view document) {
    if (!utf8::is_valid(quote)) return std::nullopt;
    // An empty quote would match here at 0, so the caller has to refuse it first.
    if (auto at = document.find(quote); at != std::string_view::npos) return Span{at, at + quote.size()};
    if (!utf8::is_valid(document)) return std::nullopt;
    const auto tokens = text::split_white_space(quote);
    if (tokens.empty()) return std::nullopt;
    for (std::size_t from = 0;;) {
        const std::size_t start = document.find(tokens[0], from);
        if (start == std::string_view::npos) return std::nullopt;
        // Set before the checks, so each `continue` below retries from the next byte and the
        // search always moves on.
        from = start + 1;
        // Refuses a start inside a word, such as "art" in "cart".
        if (start > 0 && alphanumeric(char_before(document, start))) continue;
        std::size_t at = start + tokens[0].size();
        bool matched = true;
        for (std::size_t i = 1; i < tokens.size() && matched; ++i) {
            std::size_t gap = at;
            while (gap < document.size()) {
                std::size_t next = gap;
                if (!utf8::is_white_space(utf8::next(document, next))) break;
                gap = next;
            }
            // `gap == at` means no white space followed the last token, so "in Rome" does not
            // match "inRome". With white space of any length it does: "lives in Rome" is found in
            // "He lives\n in  Rome." as 3 to 18.
            if (gap == at || document.substr(gap, tokens[i].size()) != tokens[i]) {
                matched = false;
                break;
            }
            at = gap + tokens[i].size();
        }
        if (!matched) continue;
        if (at < document.size()) {
            std::size_t next = at;
            if (alphanumeric(utf8::next(document, next))) continue;
        }
        return Span{start, at};
    }
}

bool generic_template(const std::vector<std::string>& w) {
    std::size_t skip = 0;
    if (!w.empty() && w[0] == "you") skip = 1;
    else if (w.size() >= 2 && w[0] == "the" && (w[1] == "user" || w[1] == "person")) skip = 2;
    else return false;
    // Four pattern words and at least one word of name must follow the subject; this also keeps
    // the indexes below in range. "You have a city named Rome" has exactly five after "you" and
    // matches.
    if (w.size() - skip < 5) return false;
    return among(template_verbs, w[skip]) && (w[skip + 1] == "a" || w[skip + 1] == "an") &&
           among(template_nouns, w[skip + 2]) && (w[skip + 3] == "named" || w[skip + 3] == "called");
}

bool any_first_person(const std::vector<std::string>& w) {
    return std::ranges::any_of(w, [](const std::string& word) { return among(first_person_words, word); });
}

std::string joined(const std::vector<std::string>& w) {
    std::string out;
    for (const auto& word : w) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool same_tokens(std::string_view a, std::string_view b) {
    // Ignores differences in white space only; case and punctuation still count.
    return text::split_white_space(a) == text::split_white_space(b);
}

struct Collected {
    std::vector<json::Value> items;
    std::uint32_t discarded = 0;
};

// The object elements of an array; one count for any other elements.
void take_objects(const json::Value& array, Collected& out) {
    bool other = false;
    for (const auto& element : array) {
        if (element.is_object()) out.items.push_back(element);
        else other = true;
    }
    if (other) ++out.discarded;
}

void sort_value(const json::Value& value, Collected& out) {
    if (value.is_array()) return take_objects(value, out);
    if (!value.is_object()) {
        ++out.discarded;
        return;
    }
    // Checked before the container keys, so a fact that also holds an "items" array stays one fact
    // instead of being replaced by that array's elements.
    if (value.contains("content") || value.contains("quote")) {
        out.items.push_back(value);
        return;
    }
    for (auto key : container_keys) {
        auto it = value.find(std::string(key));
        if (it != value.end() && it->is_array()) return take_objects(*it, out);
    }
    // Neither a fact nor a known wrapper; kept as an item so that parse_extraction_reply() drops
    // and counts it for its missing fields.
    out.items.push_back(value);
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The "[" of the array a cut-off reply was writing, if it can be found.
std::optional<std::size_t> salvage_start(std::string_view rest, std::size_t bracket) {
    // `bracket` must point at "[" or "{". For an object, the array behind a container key is
    // looked for: in {"facts": [{ the key starts at 1, the colon is at 8 and the result is 10.
    if (rest[bracket] == '[') return bracket;
    const std::string_view from = rest.substr(bracket);
    for (auto key : container_keys) {
        const std::string quoted = fmt::format("\"{}\"", key);
        const auto found = from.find(quoted);
        if (found == std::string_view::npos) continue;
        std::size_t at = found + quoted.size();
        while (at < from.size() && space(from[at])) ++at;
        if (at >= from.size() || from[at] != ':') continue;
        ++at;
        while (at < from.size() && space(from[at])) ++at;
        if (at < from.size() && from[at] == '[') return bracket + at;
    }
    return std::nullopt;
}

// The complete objects at the front of a cut-off array.
std::vector<json::Value> complete_objects(std::string_view rest, std::size_t open) {
    std::vector<json::Value> objects;
    std::size_t at = open + 1;
    for (;;) {
        while (at < rest.size() && (space(rest[at]) || rest[at] == ',')) ++at;
        auto read = json_prefix::read_value(rest, at);
        auto* complete = std::get_if<json_prefix::Complete>(&read);
        // The first element that is not a finished object ends the list, so a half-written last
        // fact is left out.
        if (!complete || !complete->value.is_object()) break;
        objects.push_back(std::move(complete->value));
        at = complete->end;
    }
    return objects;
}

Collected collect_items(std::string_view reply) {
    Collected out;
    std::string_view rest = reply;
    // Each turn removes at least one byte: once the leading white space is gone the line is not
    // empty, and a value that was read is cut off whole.
    while (!utf8::trim(rest).empty()) {
        // Leading white space, then the line up to its line feed.
        const std::string_view trimmed_front = [&] {
            std::size_t at = 0;
            while (at < rest.size()) {
                std::size_t next = at;
                if (!utf8::is_white_space(utf8::next(rest, next))) break;
                at = next;
            }
            return rest.substr(at);
        }();
        rest = trimmed_front;
        const std::string_view line = rest.substr(0, rest.find('\n'));
        auto prose = [&] {
            // Code fence lines are skipped without counting; any other line without usable JSON
            // adds one to the count.
            if (line.size() < 3 || !line.starts_with("```")) ++out.discarded;
            rest.remove_prefix(line.size());
        };
        const std::size_t bracket = line.find_first_of("[{");
        if (bracket == std::string_view::npos) {
            prose();
            continue;
        }
        // Reads from `rest` and not from `line`, so a value may run over many lines. Prose before
        // the bracket on the same line is removed with the value and not counted.
        auto read = json_prefix::read_value(rest, bracket);
        if (auto* complete = std::get_if<json_prefix::Complete>(&read)) {
            rest.remove_prefix(complete->end);
            sort_value(complete->value, out);
            continue;
        }
        if (std::holds_alternative<json_prefix::CutOff>(read)) {
            if (auto open = salvage_start(rest, bracket)) {
                auto objects = complete_objects(rest, *open);
                if (!objects.empty()) {
                    for (auto& object : objects) out.items.push_back(std::move(object));
                    ++out.discarded;  // the cut-off tail
                    // The reply ended inside this value, so there is nothing after it to read, and
                    // emptying `rest` ends the loop.
                    rest = {};
                    continue;
                }
            }
        }
        // Reached for malformed JSON and for a cut-off value with no complete object. Only this
        // line is given up; reading goes on at the next one.
        prose();
    }
    return out;
}

std::optional<std::string> text_member(const json::Value& object, const char* name, bool& wrong) {
    auto it = object.find(name);
    // Missing and null give nothing without raising `wrong`. The flag is only ever set here, not
    // cleared, so one flag can serve several calls.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        wrong = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

CoreError cancelled() { return CoreError(errors::Cancelled{}); }

std::string trim_reply(std::string_view text) { return ascii_trimmed(text); }

// One attempt on the engine: a hold, a ready engine, one extraction.
Result<ExtractionOutput> attempt(std::string_view document, const providers::CancelPair& stop) {
    // Owns the engine hold and lives until this function returns, so a yielded attempt has
    // released it before the next wait on the board.
    auto ready = TRY(ready_inference_engine(stop));
    // Leaves at least half the context for the prompt: a ctx of 3,000 allows 1,500 reply tokens,
    // and from 4,096 up the limit is 2,048.
    std::uint32_t limit = std::min<std::uint32_t>(ready.ctx / 2, 2048);
#if TOLVAR_TEST_HOOKS
    // A test model writes until the limit; tests that time windows, not
    // facts, cap it (a cut-off reply keeps its complete objects).
    if (const char* cap = std::getenv("TOLVAR_TEST_EXTRACTION_TOKENS"))
        limit = std::min<std::uint32_t>(limit, std::max(1, std::atoi(cap)));
#endif
    return extract_with(document, engine_extraction_runner(ready.provider, ready.model, limit, stop));
}

// The request both runners send: [system, user] at temperature 0 with the schema.
providers::ChatRequest read_request(std::string model, std::string_view system, std::string_view user,
                                    std::uint32_t max_tokens) {
    providers::ChatRequest request;
    request.model = std::move(model);
    request.messages = {providers::ChatMessage::make(providers::Role::system, std::string(system)),
                        providers::ChatMessage::make(providers::Role::user, std::string(user))};
    request.temperature = 0.0f;
    request.max_tokens = max_tokens;
    request.response_schema = extraction_json_schema();
    return request;
}

}  // namespace

std::string ExtractionOutput::to_json() const {
    json::Value out = json::Value::object();
    json::Value list = json::Value::array();
    for (const auto& c : candidates) {
        json::Value item = json::Value::object();
        item["proposed_content"] = c.proposed_content;
        item["source_span"] = c.source_span;
        list.push_back(std::move(item));
    }
    out["candidates"] = std::move(list);
    out["discarded_count"] = discarded_count;
    return json::dump(out);
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        // Strips apostrophes at both ends but keeps inner ones: "'don't'" gives "don't". A run of
        // apostrophes alone gives no word.
        const auto first = word.find_first_not_of('\'');
        if (first != std::string::npos) out.push_back(word.substr(first, word.find_last_not_of('\'') - first + 1));
        word.clear();
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (c == U'\'' || alphanumeric(c)) word.append(text.substr(start, at - start));
        else flush();
    }
    flush();
    return out;
}

std::vector<std::string> lower_words(std::string_view text) {
    std::string straightened;
    straightened.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (c == U'\u2018' || c == U'\u2019') straightened += '\'';
        else straightened.append(text.substr(start, at - start));
    }
    return words(text::lower(straightened));
}

bool has_negation(std::string_view text) {
    static constexpr std::array<std::string_view, 7> negations{"no", "not", "nor", "none", "never", "cannot", "neither"};
    return std::ranges::any_of(lower_words(text), [](const std::string& w) {
        return among(negations, w) || (w.size() >= 3 && w.ends_with("n't"));
    });
}

bool only_document_boilerplate(const std::vector<std::string>& w) {
    // An empty list passes, and so do words made only of ASCII digits: "Filed May 3 2019" is all
    // boilerplate, "Filed by Anna" is not.
    return std::ranges::all_of(w, [](const std::string& word) {
        return among(boilerplate_words, word) ||
               (!word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }));
    });
}

// Describes a plain array of {content, quote} objects. The parser does not rely on it being obeyed
// and also accepts wrapped, fenced or cut-off replies.
json::Value extraction_json_schema() {
    json::Value string_type = json::Value::object();
    string_type["type"] = "string";
    json::Value properties = json::Value::object();
    properties["content"] = string_type;
    properties["quote"] = string_type;
    json::Value items = json::Value::object();
    items["additionalProperties"] = false;
    items["properties"] = std::move(properties);
    items["required"] = json::Value::array({"content", "quote"});
    items["type"] = "object";
    json::Value schema = json::Value::object();
    schema["items"] = std::move(items);
    schema["type"] = "array";
    return schema;
}

// Each collected item ends either as a candidate or as one more in discarded_count, on top of what
// collect_items() already counted.
ExtractionOutput parse_extraction_reply(std::string_view reply, std::string_view document) {
    ExtractionOutput output;
    Collected collected;
    if (!utf8::trim(reply).empty()) collected = collect_items(reply);
    output.discarded_count = collected.discarded;
    std::set<std::string> seen;
    for (const auto& item : collected.items) {
        bool wrong = false;
        const auto content = text_member(item, "content", wrong);
        const auto quote = text_member(item, "quote", wrong);
        auto drop = [&] { ++output.discarded_count; };
        // The quote's own encoding is checked in locate_quote(); the content is not searched for
        // in the document, so it is checked here.
        if (wrong || !content || !quote || quote->empty() || !utf8::is_valid(*content)) {
            drop();
            continue;
        }
        const auto span = locate_quote(*quote, document);
        if (!span) {
            drop();
            continue;
        }
        const std::string_view span_text = document.substr(span->start, span->end - span->start);
        // A quote of white space alone can be found in the document, so it gets past the search
        // and has to be refused here.
        if (utf8::trim(*quote).empty() || chat::capture::asks_for_code(*content) ||
            chat::capture::asks_for_code(*quote) || chat::memory_bridge::content_words(*content).empty() ||
            chat::capture::lacks_substance(*content)) {
            drop();
            continue;
        }
        const auto content_words = lower_words(*content);
        // Drops a negation the quote does not support: content "Does not eat fish" with quote
        // "eats fish" goes. The opposite case is not tested here.
        if (generic_template(content_words) || (has_negation(*content) && !has_negation(*quote))) {
            drop();
            continue;
        }
        const bool colon_or_equals = content->find_first_of(":=") != std::string::npos;
        // The form-text filters apply only when neither the content nor the matched text speaks in
        // the first person. A ":" or "=" in the content, as in "Permit: 12", also exempts it.
        if (!any_first_person(content_words) && !any_first_person(lower_words(span_text)) && !colon_or_equals) {
            const std::string lowered_span = text::lower(span_text);
            const bool certificate = std::ranges::any_of(certificate_phrases, [&](std::string_view phrase) {
                return lowered_span.find(phrase) != std::string::npos;
            });
            // The two tests look at different text: the phrases are searched in the matched span,
            // while the word list must cover the whole content.
            if (certificate || only_document_boilerplate(content_words)) {
                drop();
                continue;
            }
        }
        // The key ignores case and punctuation, so "Likes tea." and "likes tea" are one fact and
        // the first stays. It is recorded only after the other filters, so a dropped item does not
        // block a later one with the same content and a good quote.
        if (!seen.insert(joined(content_words)).second) {
            drop();
            continue;
        }
        const std::string_view trimmed_span = utf8::trim(span_text);
        // When content and span differ only in white space, the document's own spacing is kept.
        // The offsets stay those of the whole span, even if the text was trimmed.
        output.candidates.push_back(ExtractedCandidate{
            same_tokens(*content, trimmed_span) ? std::string(trimmed_span) : *content,
            fmt::format("{}:{}", span->start, span->end)});
    }
    return output;
}

Result<ExtractionOutput> extract_with(std::string_view document, const ModelRunner& runner) {
    const std::string user = "Document:\n" + std::string(document);
    auto reply = TRY(runner(extraction_system_prompt, user));
    // Gets the bare document, not `user`, so spans are not shifted by the "Document:" heading.
    return parse_extraction_reply(reply, document);
}

ModelRunner engine_extraction_runner(std::shared_ptr<providers::ChatProvider> provider, std::string model,
                                     std::uint32_t max_tokens, providers::CancelPair stop) {
    // Owns its copies of provider, model and stop, but no engine hold; whoever runs it on the
    // local engine must keep the hold alive meanwhile, as attempt() does with `ready`.
    return [provider = std::move(provider), model = std::move(model), max_tokens,
            stop = std::move(stop)](std::string_view system, std::string_view user) -> Result<std::string> {
        auto request = read_request(model, system, user, max_tokens);
        providers::CollectingSink sink;
        auto outcome = provider->stream(std::move(request), sink, stop);
        if (!outcome) {
            const auto& error = outcome.error();
            if (error.is<providers::ProviderError::Unavailable>()) {
                const auto& detail = error.as<providers::ProviderError::Unavailable>().detail;
                // An Unavailable detail that starts with "system:" gets a message about the model
                // itself, with the detail kept in brackets; other errors take the common mapping.
                if (detail.size() >= 7 && detail.starts_with("system:"))
                    return std::unexpected(
                        CoreError(errors::InferenceUnavailable{"this model can't read documents (" + detail + ")"}));
            }
            return std::unexpected(provider_error_reason(error));
        }
        // A stopped stream may still return text. Reporting Cancelled keeps a partial reply from
        // being parsed, and it is also how extract_stoppable() recognises an attempt that yielded.
        if (outcome->finish.is<providers::FinishReason::Cancelled>() || stop.is_set())
            return std::unexpected(cancelled());
        return trim_reply(outcome->text);
    };
}

ModelRunner structured_read_runner(std::shared_ptr<providers::ChatProvider> provider, std::string model,
                                   std::function<void()> clear_hot_slot, providers::CancelPair stop) {
    return [provider = std::move(provider), model = std::move(model), clear_hot_slot = std::move(clear_hot_slot),
            stop = std::move(stop)](std::string_view system, std::string_view user) -> Result<std::string> {
        auto request = read_request(model, system, user, 400);
        request.reasoning_budget = 0;
        // Edits the messages in place, so it has to come after read_request() has built them and
        // before the request is moved into stream().
        models::thinking::apply_off(model, request.messages);
        // Optional; when given, it runs before each request of this runner, right ahead of the
        // stream.
        if (clear_hot_slot) clear_hot_slot();
        providers::CollectingSink sink;
        auto outcome = provider->stream(std::move(request), sink, stop);
        // Every provider error becomes this one message; the cause is not passed on.
        if (!outcome)
            return std::unexpected(
                CoreError(errors::EngineFailure{"the model on this device stopped before finishing the read"}));
        return std::move(outcome->text);
    };
}

Result<ExtractionOutput> extract(std::string_view document) { return extract_stoppable(document, {}); }

Result<ExtractionOutput> extract_stoppable(std::string_view document, const providers::CancelPair& stop) {
    if (stop.is_set()) return std::unexpected(cancelled());
    TRY(check_configured_model());
    auto board = tolvar::engine::chat_priority::Board::shared();
    // The board takes a flag in any case, so a caller without an outer token gets a fresh one that
    // stays false.
    const auto outer_flag = stop.outer ? stop.outer->flag() : std::make_shared<std::atomic<bool>>(false);
    std::chrono::nanoseconds used{0};
    for (;;) {
        // `used` adds up waiting time and yielded attempts. After a 2 s wait and 3 s of yielded
        // work the next limit is the budget less 5 s; once the budget is spent it is 0 and not
        // negative.
        const auto limit = used >= extraction_budget ? std::chrono::nanoseconds(0) : extraction_budget - used;
        auto entered = board->enter_part_timed(stop.own.flag(), outer_flag, limit);
        if (!entered) return std::unexpected(cancelled());
        used += entered->second;
        auto part = std::move(entered->first);
        const auto started = Clock::now();
        // A forced part is never asked to yield: only the caller can stop it.
        providers::CancelPair attempt_stop =
            part->forced() ? stop : providers::CancelPair{stop.own, providers::CancelToken(part->yield_flag())};
        auto result = attempt(document, attempt_stop);
        // Runs again only if the attempt was cancelled, the part was asked to yield and the caller
        // has not stopped. A finished result is returned even if a yield was asked for meanwhile,
        // and a caller's stop wins over a yield.
        const bool yielded = !result && result.error().is<errors::Cancelled>() && part->should_yield() &&
                             !stop.is_set();
        if (!yielded) return result;
        // Nothing from the yielded attempt is kept but its running time. `part` is dropped at the
        // end of this turn, before the loop asks the board for a new one.
        used += Clock::now() - started;
    }
}

}  // namespace tolvar::inference
