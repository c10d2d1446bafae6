/*
 * Streams a JSON array from disk and turns its elements into a plain-text transcript of one
 * person's messages. read_conversations feeds fixed-size reads to ElementSplitter, which finds
 * where each array element ends, parses that element alone and hands it to the caller's callback.
 * The splitter's state outlives a read, so an element, a string or an escape may straddle two
 * buffers. parse_one turns such a value into a title and turns, trying the mapping layout before
 * the message list, and append_transcript adds the result whole or not at all. Elements already
 * handed on are not taken back when a later byte proves malformed.
 */
#include "memory/chat_import.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <tuple>

#include "utf8.h"

namespace tolvar::memory::chat_import {

namespace {

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Answers null both for a missing key and for a value that is no object, so lookups can be chained
// on untrusted shapes without a type check at each step. The pointer refers into the object and
// lasts only as long as it does.
const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_string(const json::Value* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

// Walks every node of the mapping rather than following links between nodes, so the order has to
// be rebuilt afterwards from time and key.
std::vector<std::string> mapping_turns(const json::Value& mapping) {
    std::vector<std::tuple<double, std::string, std::string>> kept;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        const json::Value* message = member(it.value(), "message");
        if (!message || !message->is_object()) continue;
        const json::Value* author = member(*message, "author");
        if (!author || !is_string(member(*author, "role"), "user")) continue;
        const json::Value* time = member(*message, "create_time");
        // A missing or non-numeric time counts as 0, which sorts the message ahead of those with a
        // positive time instead of losing it.
        const double at = time && time->is_number() ? time->get<double>() : 0.0;
        const json::Value* content = member(*message, "content");
        const json::Value* parts = content ? member(*content, "parts") : nullptr;
        if (!parts || !parts->is_array()) continue;
        std::string text;
        bool first = true;
        for (const auto& part : *parts) {
            // Parts that are not strings are skipped without leaving an empty line: "a", an object
            // and "b" give "a\nb". The flag, not the text's length, decides on the separator, so
            // an empty first part still gets its line break.
            if (!part.is_string()) continue;
            if (!first) text += '\n';
            text += part.get_ref<const std::string&>();
            first = false;
        }
        if (blank(text)) continue;
        kept.emplace_back(at, it.key(), std::move(text));
    }
    // Iteration order over the object says nothing about time. The key breaks ties, so messages
    // with equal or missing times come out in the same order on every run.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<std::string> turns;
    for (auto& k : kept) turns.push_back(std::move(std::get<2>(k)));
    return turns;
}

// Keeps the array's own order, with no sorting by time. For each message the plain "text" is
// preferred, and the "content" pieces are joined only when that text is missing, not a string or
// blank, so one message never yields two turns.
std::vector<std::string> message_list_turns(const json::Value& messages) {
    std::vector<std::string> turns;
    for (const auto& m : messages) {
        if (!m.is_object() || !is_string(member(m, "sender"), "human")) continue;
        const json::Value* text = member(m, "text");
        if (text && text->is_string() && !blank(text->get_ref<const std::string&>())) {
            turns.push_back(text->get<std::string>());
            continue;
        }
        const json::Value* content = member(m, "content");
        if (!content || !content->is_array()) continue;
        std::string joined;
        bool first = true;
        for (const auto& piece : *content) {
            const json::Value* piece_text = member(piece, "text");
            // Only pieces typed "text" with a non-empty string count, so other kinds of piece add
            // neither words nor stray line breaks.
            if (!is_string(member(piece, "type"), "text") || !piece_text || !piece_text->is_string() ||
                piece_text->get_ref<const std::string&>().empty())
                continue;
            if (!first) joined += '\n';
            joined += piece_text->get_ref<const std::string&>();
            first = false;
        }
        if (!joined.empty()) turns.push_back(std::move(joined));
    }
    return turns;
}

}  // namespace

std::optional<Conversation> parse_one(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    std::vector<std::string> turns;
    if (const json::Value* mapping = member(value, "mapping"); mapping && mapping->is_object()) turns = mapping_turns(*mapping);
    // A mapping that yields no turn does not end the search: the message list is tried as well,
    // and only when that fails too is there no conversation.
    if (turns.empty()) {
        const json::Value* messages = member(value, "chat_messages");
        if (!messages || !messages->is_array()) return std::nullopt;
        turns = message_list_turns(*messages);
        if (turns.empty()) return std::nullopt;
    }
    // The title heads a block of the transcript: a line break or a direction
    // control in it would break or turn round what is shown.
    std::string title = "Untitled";
    // "title" wins over "name". A key whose text comes back empty from utf8::shown is passed over
    // like a missing one, so the default stands only when neither gives anything to show.
    for (std::string_view key : {"title", "name"}) {
        const json::Value* t = member(value, key);
        if (!t || !t->is_string()) continue;
        if (auto shown = utf8::shown(t->get_ref<const std::string&>()); !shown.empty()) {
            title = std::move(shown);
            break;
        }
    }
    return Conversation{std::move(title), std::move(turns)};
}

bool append_transcript(std::string& transcript, const Conversation& conversation) {
    // The whole block is built apart from the transcript so that its size is known before anything
    // is appended. Title "A" with turns "x" and "y" takes 6 + 3 + 3 = 12 bytes; a block that lands
    // exactly on the cap still fits.
    std::string piece = "## " + conversation.title + "\n\n";
    for (const auto& turn : conversation.turns) piece += turn + "\n\n";
    if (transcript.size() + piece.size() > transcript_cap) return false;
    transcript += piece;
    return true;
}

}  // namespace tolvar::memory::chat_import

namespace tolvar::memory::chat_import {

namespace {

// Cuts the outer array into its elements' texts as the bytes arrive, so
// each element goes through the strict reader alone and the array itself is
// never held. Only the element being read is kept, and only up to the cap:
// past it the element's bytes are followed for its end and dropped.
class ElementSplitter {
public:
    // The callback is held by reference, so it must outlive the splitter.
    ElementSplitter(const std::function<bool(const json::Value&)>& each, std::size_t cap) : each_(each), cap_(cap) {}

    // False once the text is malformed or the caller stopped.
    bool feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && end_ == ReadEnd::finished) {
            // Inside an element white space and commas may be content, so this state is handled
            // before the white space skip below.
            if (at_ == At::element) {
                i = element_bytes(bytes, i);
                continue;
            }
            const char c = bytes[i];
            if (space(c)) {
                ++i;
                continue;
            }
            switch (at_) {
                case At::start:
                    if (c != '[') return refuse(c == 'P' && bytes.substr(i).starts_with("PK\x03\x04") ? ReadEnd::zip
                                                                                                     : ReadEnd::malformed);
                    at_ = At::first;
                    ++i;
                    break;
                case At::first:
                case At::next:
                    // An empty array is valid, but a "]" straight after a comma is not; that is
                    // the whole difference between the first and next states.
                    if (c == ']' && at_ == At::first) {
                        at_ = At::done;
                        ++i;
                    } else if (c == ']') {
                        return refuse();  // a trailing comma
                    } else {
                        // The byte is not consumed here: it is the element's first and
                        // element_bytes must see it.
                        at_ = At::element;
                    }
                    break;
                case At::after:
                    if (c == ',') at_ = At::next;
                    else if (c == ']') at_ = At::done;
                    else return refuse();
                    ++i;
                    break;
                case At::done: return refuse();
                case At::element: break;
            }
        }
        return end_ == ReadEnd::finished;
    }

    ReadResult finish() {
        // An earlier end, such as stopped or too_deep, is kept. Otherwise input that never reached
        // "[" is malformed, while input that ended after it but before the closing "]" is
        // truncated.
        if (end_ == ReadEnd::finished && at_ != At::done) end_ = at_ == At::start ? ReadEnd::malformed : ReadEnd::truncated;
        return {end_, too_large_};
    }

private:
    enum class At : std::uint8_t { start, first, element, next, after, done };

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool refuse(ReadEnd why = ReadEnd::malformed) {
        end_ = why;
        return false;
    }

    // Keeps bytes of the element until the cap, then lets it go.
    void keep(const char* from, std::size_t n) {
        if (over_) return;
        if (text_.size() + n > cap_) {
            over_ = true;
            // Swapping with an empty string gives the memory back, which clear() need not do. From
            // here on only over_, the depth and the string state matter until the element ends.
            std::string().swap(text_);
            return;
        }
        text_.append(from, n);
    }
    void keep(char c) { keep(&c, 1); }

    // Takes bytes of the element from i on; answers where it stopped.
    std::size_t element_bytes(std::string_view bytes, std::size_t i) {
        while (i < bytes.size()) {
            if (escaped_) {  // the escape's second byte, cut off by the last read
                escaped_ = false;
                keep(bytes[i++]);
                continue;
            }
            if (in_string_) {
                // Plain runs of a string are taken whole, up to its next quote or escape.
                const char* from = bytes.data() + i;
                const std::size_t left = bytes.size() - i;
                // The escape is searched for only before the quote. For ab\"c" the quote is at 3
                // and the escape at 2, so "ab" is kept as a run, the escaped pair is kept next,
                // and the string closes at the quote after c.
                const void* quote = std::memchr(from, '"', left);
                const std::size_t stop = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - from) : left;
                const void* escape = std::memchr(from, '\\', stop);
                const std::size_t run = escape ? static_cast<std::size_t>(static_cast<const char*>(escape) - from) : stop;
                keep(from, run);
                i += run;
                if (i == bytes.size()) return i;
                keep(bytes[i]);
                if (bytes[i] == '\\') {
                    if (++i == bytes.size()) {
                        escaped_ = true;
                        return i;
                    }
                    // The byte after a backslash is kept without being looked at, so an escaped
                    // quote does not close the string and an escaped backslash does not escape
                    // what follows.
                    keep(bytes[i]);
                } else {
                    in_string_ = false;
                }
                ++i;
                continue;
            }
            const char c = bytes[i];
            // Numbers, literals and bare strings have no closing bracket, so the delimiter ends
            // them. It is left unread for feed, which needs it to choose the next state. Without
            // started_, a stray comma would hand on an empty element.
            if (depth_ == 0 && started_ && (c == ',' || c == ']' || space(c))) {
                hand_on();  // a scalar element ends at what follows it
                return i;
            }
            started_ = true;
            keep(c);
            ++i;
            if (c == '"') {
                in_string_ = true;
            } else if (c == '{' || c == '[') {
                // The outer array is never part of the element's text, so the extra 1 counts it.
                // With a limit of 3, an element could open two levels and would be refused at its
                // third. This holds for elements past the cap as well.
                if (++depth_ + 1 > json::max_depth) {
                    refuse(ReadEnd::too_deep);
                    return i;
                }
            } else if (c == '}' || c == ']') {
                if (depth_ == 0) {
                    refuse();
                    return i;
                }
                // Only the number of open brackets is followed, not their kind; a mismatched pair
                // such as [} is left for json::parse to refuse.
                if (--depth_ == 0) {
                    hand_on();
                    return i;
                }
            }
        }
        return i;
    }

    void hand_on() {
        // The state is reset before the outcomes below, so the next element starts fresh whether
        // this one was skipped or parsed.
        at_ = At::after;
        started_ = false;
        // An element past the cap has no text left to check, so it is counted and the reading goes
        // on.
        if (over_) {
            over_ = false;
            ++too_large_;
            return;
        }
        // Checked before parsing so that bad encoding is reported as not_utf8 and not as malformed
        // JSON.
        if (!utf8::is_valid(text_)) {
            refuse(ReadEnd::not_utf8);
            return;
        }
        auto value = json::parse(text_);
        text_.clear();
        if (!value) {
            refuse();
            return;
        }
        // A stop asked for by the callback ends feed like an error does, but keeps its own reason.
        if (!each_(*value)) end_ = ReadEnd::stopped;
    }

    const std::function<bool(const json::Value&)>& each_;
    const std::size_t cap_;
    At at_ = At::start;
    ReadEnd end_ = ReadEnd::finished;
    std::string text_;
    std::size_t depth_ = 0;  // inside the element
    std::uint32_t too_large_ = 0;
    bool started_ = false;  // a byte of the element has been seen
    bool over_ = false;     // the element passed the cap
    bool in_string_ = false;
    bool escaped_ = false;
};

}  // namespace

ReadResult read_conversations(const std::filesystem::path& file, const std::function<bool(const json::Value&)>& each,
                              std::size_t cap) {
    return read_conversations(open_regular_file(file), each, cap);
}

ReadResult read_conversations(std::expected<RegularFile, NotRegular> opened,
                              const std::function<bool(const json::Value&)>& each, std::size_t cap) {
    if (!opened) {
        const auto kind = opened.error().kind;
        // A missing or unreadable file is reported as malformed; other kinds, where something else
        // sits at the name, pass the finding on to the caller.
        if (kind == NotRegularKind::missing || kind == NotRegularKind::unreadable) return {ReadEnd::malformed};
        return {ReadEnd::not_a_file, 0, opened.error()};
    }
    RegularFileStream in(std::move(*opened));
    ElementSplitter splitter(each, cap);
    char buffer[8192];
    while (in) {
        // The last read usually comes up short and sets the fail bit, yet its bytes still count,
        // so gcount is consulted before the loop tests the stream again.
        in.read(buffer, sizeof buffer);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && !splitter.feed(std::string_view(buffer, got))) break;
    }
    // A read error outranks the splitter's verdict, since the bytes seen so far may look merely
    // truncated.
    if (in.bad()) return {ReadEnd::malformed};
    return splitter.finish();
}

}  // namespace tolvar::memory::chat_import
