/*
 * Reads JSON by moving one position through a borrowed text, and writes indented JSON into one
 * string. On the reading side peek skips white space and shows the next byte, which picks the
 * routine that consumes the value; failures come back as values carrying a line and column, so
 * callers hand each one up before reading on. Strings and keys share one decoder, and a flag held
 * during pass_value makes it tolerate text that is not Unicode. On the writing side each value
 * first settles its separator and indent from the stack of open containers.
 */
#include "memory/export/json_io.h"

#include <fmt/format.h>

#include "utf8.h"

namespace tolvar::memory::exports {

json::JsonError Cursor::error_at(std::string what, std::size_t index) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return json::JsonError{std::move(what), line, index - line_start};
}

json::JsonError Cursor::error(std::string what) const { return error_at(std::move(what), pos_); }

json::JsonError Cursor::missing(std::string_view member) const {
    auto e = error(fmt::format("missing field `{}`", member));
    e.missing = true;
    e.member = member;
    return e;
}

// The flag sets this refusal apart from broken syntax: the string's characters are at fault, and
// pass_value can still step over the same value.
json::JsonError Cursor::bad_text(std::string what) const {
    auto e = error_at(std::move(what), pos_);
    e.bad_text = true;
    return e;
}

// The flag is dropped on success and failure alike, so later reads check their text again.
Read<> Cursor::pass_value() {
    passing_ = true;
    auto passed = skip_value();
    passing_ = false;
    return passed;
}

// at_end moves past white space first, so pos_ is already on the byte in question. At the end of
// the text there is no byte to count, and the position stays put.
json::JsonError Cursor::peek_error(std::string what) {
    return error_at(std::move(what), at_end() ? pos_ : pos_ + 1);
}

// The byte goes through unsigned char so that 0x80 and above stay positive and cannot be mistaken
// for the -1 of the end.
int Cursor::peek() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Looks no further than the word itself: in "nullx" the x is left for whoever reads next, and
// next_or_end refuses it as neither comma nor closing byte.
Read<> Cursor::word(std::string_view w) {
    for (char c : w) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != c) return std::unexpected(error_at("expected ident", pos_ + 1));
        ++pos_;
    }
    return {};
}

// Checks the grammar without computing a value, so no number is too large. The caller must have
// peeked a byte, since the first one is read without a bounds check. "-0.5e+3" passes; "01", "1."
// and "2e" are refused.
Read<> Cursor::skip_number() {
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') ++pos_;
    if (!digit()) return std::unexpected(error_at("invalid number", pos_ + 1));
    // A leading zero must stand alone before the point or exponent.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit()) return std::unexpected(error_at("invalid number", pos_ + 1));
    } else {
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digit()) return std::unexpected(error_at("invalid number", pos_ + 1));
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit()) return std::unexpected(error_at("invalid number", pos_ + 1));
        while (digit()) ++pos_;
    }
    return {};
}

// Expects pos_ on the opening quote and leaves it just past the closing one. Escapes are decoded
// as they are met.
Read<std::string> Cursor::raw_string() {
    ++pos_;  // opening quote
    std::string out;
    // Each digit shifts in four bits, so "00e9" gives 0xE9. pos_ moves along with the digits and
    // rests on the offending byte when one is refused.
    auto hex4 = [&]() -> Read<unsigned> {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            char c = text_[pos_];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return std::unexpected(error_at("invalid escape", pos_ + 1));
        }
        return v;
    };
    while (true) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"') {
            ++pos_;
            // Checked once over the finished text, because plain runs are copied without looking
            // at their encoding. The quote is already consumed here, so the position reported is
            // after the string.
            if (!passing_ && !utf8::is_valid(out)) return std::unexpected(bad_text("invalid unicode code point"));
            return out;
        }
        if (b < 0x20) return std::unexpected(error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1));
        if (b != '\\') {
            // Takes the longest run up to a quote, backslash or control byte in one append. Those
            // bytes never occur inside a multi-byte UTF-8 character, so the run cannot end within
            // one.
            std::size_t end = pos_ + 1;
            while (end < text_.size()) {
                const auto e = static_cast<unsigned char>(text_[end]);
                if (e == '"' || e == '\\' || e < 0x20) break;
                ++end;
            }
            out.append(text_.data() + pos_, end - pos_);
            pos_ = end;
            continue;
        }
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hi = hex4();
                if (!hi) return std::unexpected(hi.error());
                unsigned cp = *hi;
                // A character above U+FFFF is written as two escapes, a leading half and a
                // trailing half, that must be joined: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                // = 0x1F600.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        // This break leaves the switch, not the loop: the lone half is dropped and
                        // reading goes on at the next byte. The incomplete text does no harm, as
                        // skip_value throws it away.
                        if (passing_) break;
                        return std::unexpected(bad_text("lone leading surrogate in hex escape"));
                    }
                    pos_ += 2;
                    auto lo = hex4();
                    if (!lo) return std::unexpected(lo.error());
                    if (*lo < 0xDC00 || *lo > 0xDFFF) {
                        if (passing_) break;
                        return std::unexpected(bad_text("lone leading surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    if (passing_) break;
                    return std::unexpected(bad_text("lone trailing surrogate in hex escape"));
                }
                // Surrogates have been joined, refused or dropped by now, so cp is a character
                // that UTF-8 can encode.
                utf8::append(out, cp);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

// Strings and numbers are consumed so the message can quote them. One that is itself malformed
// returns its own error, without the wrong_kind mark.
json::JsonError Cursor::invalid_type(std::string_view expected) {
    auto message = [&](std::string_view found) { return fmt::format("invalid type: {}, expected {}", found, expected); };
    // Only a value read whole is of the wrong kind; one cut short is damage.
    auto wrong = [](json::JsonError e) {
        e.wrong_kind = true;
        return e;
    };
    int c = peek();
    if (c < 0) return error("EOF while parsing a value");
    switch (c) {
        case '{': return wrong(peek_error(message("map")));
        case '[': return wrong(peek_error(message("sequence")));
        case 'n': return wrong(peek_error(message("null")));
        case 't': return wrong(peek_error(message("boolean `true`")));
        case 'f': return wrong(peek_error(message("boolean `false`")));
        case '"': {
            auto s = raw_string();
            if (!s) return s.error();
            return wrong(error(message(fmt::format("string \"{}\"", *s))));
        }
        default: {
            std::size_t start = pos_;
            if (auto n = skip_number(); !n) return n.error();
            return wrong(error(message(fmt::format("number `{}`", text_.substr(start, pos_ - start)))));
        }
    }
}

Read<std::string> Cursor::string() {
    if (peek() != '"') {
        if (at_end()) return std::unexpected(error("EOF while parsing a value"));
        return std::unexpected(invalid_type("a string"));
    }
    return raw_string();
}

// An n can only begin null here, so it commits to that word; anything else must be a string.
Read<std::optional<std::string>> Cursor::optional_string() {
    if (peek() == 'n') {
        if (auto w = word("null"); !w) return std::unexpected(w.error());
        return std::optional<std::string>{};
    }
    auto s = string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

Read<bool> Cursor::boolean() {
    int c = peek();
    if (c == 't' || c == 'f') {
        if (auto w = word(c == 't' ? "true" : "false"); !w) return std::unexpected(w.error());
        return c == 't';
    }
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    return std::unexpected(invalid_type("a boolean"));
}

// Refuses before counting, so at most max_depth - 1 containers are open at once. This also bounds
// the recursion of skip_value on deeply nested input. Each success needs a matching close.
Read<> Cursor::open() {
    if (depth_ + 1 >= json::max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++depth_;
    ++pos_;
    return {};
}

Read<bool> Cursor::next_or_end(char close) {
    int c = peek();
    if (c < 0) return std::unexpected(error(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list"));
    if (c == close) {
        ++pos_;
        return true;
    }
    if (c != ',') return std::unexpected(peek_error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
    ++pos_;
    // Looks past the comma so that "[1,]" is refused here, rather than as a missing value or key.
    if (peek() == close) return std::unexpected(peek_error("trailing comma"));
    return false;
}

// Keys are decoded like any string, so one spelled with escapes still equals its plain form.
Read<std::string> Cursor::key() {
    int c = peek();
    if (c < 0) return std::unexpected(error("EOF while parsing an object"));
    if (c != '"') return std::unexpected(peek_error("key must be a string"));
    return raw_string();
}

Read<> Cursor::colon() {
    int c = peek();
    if (c < 0) return std::unexpected(error("EOF while parsing an object"));
    if (c != ':') return std::unexpected(peek_error("expected `:`"));
    ++pos_;
    return {};
}

// Checks syntax all the way down. Outside pass_value a nested string that is not Unicode still
// fails the skip.
Read<> Cursor::skip_value() {
    int c = peek();
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    switch (c) {
        case '"': {
            auto s = raw_string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        case '{':
        case '[': {
            const char close = c == '{' ? '}' : ']';
            if (auto o = open(); !o) return o;
            // An empty container is settled first, since next_or_end expects an element before it.
            if (peek() == close) {
                ++pos_;
                // The local close holds the closing byte and hides the method, hence this->.
                this->close();
                return {};
            }
            while (true) {
                if (close == '}') {
                    if (auto k = key(); !k) return std::unexpected(k.error());
                    if (auto k = colon(); !k) return k;
                }
                if (auto v = skip_value(); !v) return v;
                auto end = next_or_end(close);
                if (!end) return std::unexpected(end.error());
                if (*end) break;
            }
            this->close();
            return {};
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
            return std::unexpected(peek_error("expected value"));
    }
}

void PrettyWriter::indent(std::size_t level) { out_.append(level * 2, ' '); }

// Runs before each value and key. A value after its key stays on that line; a value outside any
// container gets no break. Otherwise the number of open containers is the indent level.
void PrettyWriter::element() {
    if (keyed_) {
        keyed_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '\n';
    indent(first_.size());
}

// The separator comes before the push, so the bracket is placed at its parent's level.
void PrettyWriter::open(char c) {
    element();
    out_ += c;
    first_.push_back(true);
}

// Needs an open container. Popping first puts the bracket back at the parent's indent, and an
// empty container stays on one line as [] or {}.
void PrettyWriter::close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
        out_ += '\n';
        indent(first_.size());
    }
    out_ += c;
}

// Exactly one value must follow, as it is what clears keyed_. The name goes through quoted,
// because string would call element a second time.
void PrettyWriter::key(std::string_view name) {
    element();
    quoted(name);
    out_ += ": ";
    keyed_ = true;
}

void PrettyWriter::string(std::string_view text) {
    element();
    quoted(text);
}

// An absent text is written as null, so the member stays in the record and the reader's
// optional_string takes it back as absent.
void PrettyWriter::optional_string(const std::optional<std::string>& text) {
    if (text) {
        string(*text);
    } else {
        element();
        out_ += "null";
    }
}

void PrettyWriter::boolean(bool value) {
    element();
    out_ += value ? "true" : "false";
}

// Bytes from 0x80 up pass through unchanged, so the text must already be UTF-8.
void PrettyWriter::quoted(std::string_view text) {
    out_ += '"';
    std::size_t run = 0;  // start of the bytes that need no escape, copied whole
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out_.append(text.data() + run, i - run);
        run = i + 1;
        switch (b) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default: out_ += fmt::format("\\u{:04x}", b);
        }
    }
    out_.append(text.data() + run, text.size() - run);
    out_ += '"';
}

}  // namespace tolvar::memory::exports
