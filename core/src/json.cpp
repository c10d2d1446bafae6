#include "json.h"
#include "json_scanner.h"

#include "utf8.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>
#include <fmt/format.h>

namespace tolvar::json {

std::string JsonError::text() const {
    if (line == 0) return what;
    return fmt::format("{} at line {} column {}", what, line, column);
}

// ---- Scanner

namespace {

bool ends_plain_run_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '"' || b == '\\' || b < 0x20;
}

// Strings are most of a text's bytes, so they are tested a word of 8 bytes
// at a time.
constexpr std::uint64_t each_byte(unsigned char b) { return 0x0101010101010101ull * b; }

std::uint64_t word_at(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// Non-zero when some byte of w is below n (n at most 0x80); bytes equal to
// c are found as bytes of w ^ each_byte(c) below 1.
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - each_byte(n)) & ~w & each_byte(0x80); }

// Marks the quotes, backslashes and control characters among the 8 bytes at
// `at`: the ends of a run the reader takes whole. No byte below the first
// one marked is marked.
std::uint64_t run_ends(const char* at) {
    const std::uint64_t w = word_at(at);
    return below(w, 0x20) | below(w ^ each_byte('"'), 1) | below(w ^ each_byte('\\'), 1);
}

// How many of the 8 bytes at `at` come before the first end of a run.
std::size_t plain_bytes(const char* at) {
    const std::uint64_t ends = run_ends(at);
    if constexpr (std::endian::native == std::endian::little) {
        return ends ? static_cast<std::size_t>(std::countr_zero(ends)) / 8 : 8;
    } else {
        if (!ends) return 8;
        std::size_t n = 0;
        while (n < 8 && !ends_plain_run_byte(at[n])) ++n;
        return n;
    }
}

// Where the plain run from `end` stops: at the first quote, backslash or
// control character, or at the text's end.
std::size_t plain_run_end(std::string_view all, std::size_t end) {
    while (end + 8 <= all.size()) {
        const std::size_t plain = plain_bytes(all.data() + end);
        end += plain;
        if (plain < 8) return end;
    }
    while (end < all.size() && !ends_plain_run_byte(all[end])) ++end;
    return end;
}

// The same, or a byte the writers do not print as it is (DEL and non-ASCII).
bool needs_escape(std::uint64_t w) {
    return (below(w, 0x20) | below(w ^ each_byte('"'), 1) | below(w ^ each_byte('\\'), 1) |
            below(w ^ each_byte(0x7f), 1) | (w & each_byte(0x80))) != 0;
}

bool needs_escape(const char* at) { return needs_escape(word_at(at)); }

}  // namespace

JsonError Scanner::error_at(std::string what, std::size_t at) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    if (at < text_.size() || at == 0) ++column;
    return JsonError{std::move(what), line, column};
}

Parsed<std::monostate> Scanner::word(std::string_view word) {
    for (char c : word) {
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != c) return fail("expected ident");
        ++pos_;
    }
    return std::monostate{};
}

Parsed<Scanner::Number> Scanner::number() {
    std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
        ++pos_;
        if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
        return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
        is_float = true;
        ++pos_;
        if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
        if (*first == '-') {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) return Number(v);
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) return Number(v);
        }
    }
    std::string token(first, last);
    double d = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(d)) return std::unexpected(error_at("number out of range", start));
    return Number(d);
}

Parsed<unsigned> Scanner::hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail("EOF while parsing a string");
        char c = peek();
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return fail("invalid escape");
        ++pos_;
    }
    return v;
}

Parsed<std::string_view> Scanner::string(std::string& scratch) {
    ++pos_;  // opening quote
    const std::size_t begin = pos_;
    bool escaped = false;
    while (true) {
        if (at_end()) return fail("EOF while parsing a string");
        char c = peek();
        if (c == '"') {
            ++pos_;
            if (!escaped) return text_.substr(begin, pos_ - 1 - begin);
            return std::string_view(scratch);
        }
        if (static_cast<unsigned char>(c) < 0x20)
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            // Most strings have no escape at all: take the plain run whole.
            const std::size_t end = plain_run_end(text_, pos_ + 1);
            if (escaped) scratch.append(text_.data() + pos_, end - pos_);
            pos_ = end;
            continue;
        }
        if (!escaped) {
            // The first escape: what came before it is copied once.
            escaped = true;
            scratch.assign(text_.data() + begin, pos_ - begin);
        }
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        char e = peek();
        ++pos_;
        switch (e) {
            case '"': scratch += '"'; break;
            case '\\': scratch += '\\'; break;
            case '/': scratch += '/'; break;
            case 'b': scratch += '\b'; break;
            case 'f': scratch += '\f'; break;
            case 'n': scratch += '\n'; break;
            case 'r': scratch += '\r'; break;
            case 't': scratch += '\t'; break;
            case 'u': {
                auto hi = hex4();
                if (!hi) return std::unexpected(hi.error());
                unsigned cp = *hi;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
                        pos_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return bad_text("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    } else {
                        return bad_text("lone leading surrogate in hex escape");
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return bad_text("lone trailing surrogate in hex escape");
                }
                utf8::append(scratch, cp);
                break;
            }
            default: --pos_; return fail("invalid escape");
        }
    }
}

namespace {

// A recursive-descent reader. nlohmann's own parser cannot refuse duplicate
// members with a position, so the tree is built here and handed over.
//
// Each value is built once, in the place it is returned to, and each
// container's storage is allocated once at its exact size: a reply of
// thousands of records is read in tens of thousands of nodes, and every
// extra copy, move or regrowth of them showed in the time.
class Reader : Scanner {
public:
    explicit Reader(std::string_view text, const RepeatableObjects* maps = nullptr) : Scanner(text), maps_(maps) {}

    Parsed<Value> document() {
        skip_space();
        Value value = read_value(0);
        if (failed_) return std::unexpected(std::move(*failed_));
        skip_space();
        if (!at_end()) return fail("trailing characters");
        return value;
    }

private:
    const RepeatableObjects* maps_;
    std::optional<JsonError> failed_;
    // Member names from the root to the value being read, for maps_.
    std::vector<std::string> path_;
    // The items of the arrays being read, innermost last; an array takes
    // its own off the end when it closes.
    std::vector<Value> items_;
    // The size of the last object closed at each depth.
    std::vector<std::size_t> shapes_;
    std::string scratch_;

    void advance() { seek(pos() + 1); }

    Value failure(JsonError error) {
        failed_ = std::move(error);
        return Value();
    }
    Value failure(std::string what) { return failure(error_at(std::move(what), pos())); }

    Value read_value(int depth) {
        if (at_end()) return failure("EOF while parsing a value");
        if (static_cast<std::size_t>(depth) > max_depth) return failure("recursion limit exceeded");
        switch (peek()) {
            case '{': return read_object(depth);
            case '[': return read_array(depth);
            case '"': {
                std::string_view s;
                if (!read_string(s)) return Value();
                return Value(s);
            }
            case 't': return read_word("true", true);
            case 'f': return read_word("false", false);
            case 'n': return read_word("null", nullptr);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
                return failure("expected value");
        }
    }

    // The string at the cursor, as a view of the text or of scratch_; false
    // when it failed. One without an escape, most of them, is read here
    // whole; the scanner reads the rest and says what is wrong.
    bool read_string(std::string_view& out) {
        const std::string_view all = text();
        const std::size_t begin = pos() + 1;
        const std::size_t end = plain_run_end(all, begin);
        if (end < all.size() && all[end] == '"') {
            out = all.substr(begin, end - begin);
            seek(end + 1);
            return true;
        }
        auto s = string(scratch_);
        if (!s) {
            failure(std::move(s).error());
            return false;
        }
        out = *s;
        return true;
    }

    Value read_word(std::string_view spelled, Value value) {
        if (auto w = word(spelled); !w) return failure(std::move(w).error());
        return value;
    }

    Value read_number() {
        auto n = number();
        if (!n) return failure(std::move(n).error());
        return std::visit([](auto v) { return Value(v); }, *n);
    }

    Value read_array(int depth) {
        advance();
        Value array = Value::array();
        skip_space();
        if (!at_end() && peek() == ']') {
            advance();
            return array;
        }
        const std::size_t first = items_.size();
        while (true) {
            skip_space();
            items_.push_back(read_value(depth + 1));
            if (failed_) return Value();
            skip_space();
            if (at_end()) return failure("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_space();
                if (!at_end() && peek() == ']') return failure("trailing comma");
                continue;
            }
            if (peek() == ']') {
                advance();
                const auto begin = items_.begin() + static_cast<std::ptrdiff_t>(first);
                array.get_ref<Value::array_t&>().assign(std::make_move_iterator(begin), std::make_move_iterator(items_.end()));
                items_.erase(begin, items_.end());
                return array;
            }
            return failure("expected `,` or `]`");
        }
    }

    // Moves an object's members to storage of exactly `capacity`: a vector
    // of them regrown on its own copies each value, since their keys are const.
    static void relocate(Value::object_t& members, std::size_t capacity) {
        Value::object_t moved;
        moved.reserve(capacity);
        for (auto& m : members) moved.emplace_back(m.first, std::move(m.second));
        members.swap(moved);
    }

    Value read_object(int depth) {
        advance();
        Value object = Value::object();
        skip_space();
        if (!at_end() && peek() == '}') {
            advance();
            return object;
        }
        // Built in place, first sized like the last object closed at this
        // depth (a list's records mostly share one shape), and left at its
        // exact size.
        auto& members = object.get_ref<Value::object_t&>();
        if (static_cast<std::size_t>(depth) >= shapes_.size()) shapes_.resize(static_cast<std::size_t>(depth) + 1);
        members.reserve(std::min<std::size_t>(shapes_[static_cast<std::size_t>(depth)], 64));
        const bool map = maps_ && *maps_ && (*maps_)(std::span<const std::string>(path_));
        // Past a few members the names are checked by hash: a scan of every
        // earlier one made a 30,000-member object take a second and a half.
        constexpr std::size_t scanned = 32;
        std::unordered_set<std::string> names;
        while (true) {
            skip_space();
            if (at_end()) return failure("EOF while parsing an object");
            if (peek() != '"') return failure("key must be a string");
            const std::size_t key_start = pos();
            std::string_view key;
            if (!read_string(key)) return Value();
            auto same = [&](const auto& m) { return m.first == key; };
            bool repeated = false;
            if (members.size() < scanned) {
                repeated = std::any_of(members.begin(), members.end(), same);
            } else {
                if (names.empty())
                    for (const auto& m : members) names.insert(m.first);
                repeated = !names.emplace(key).second;
            }
            if (repeated && !map) return failure(error_at(fmt::format("duplicate field `{}`", key), key_start));
            skip_space();
            if (at_end()) return failure("EOF while parsing an object");
            if (peek() != ':') return failure("expected `:`");
            advance();
            skip_space();
            if (maps_) path_.emplace_back(key);
            // The slot is found, its key copied, before the value's read
            // reuses scratch_ (an assignment reads its right side first, so
            // this takes two statements); only this frame touches the
            // members, so the slot stays put.
            Value* slot;
            if (!repeated) {
                if (members.size() == members.capacity()) relocate(members, std::max<std::size_t>(4, 2 * members.size()));
                slot = &members.emplace_back(key, nullptr).second;
            } else {
                // A map's later value replaces the earlier one in its place.
                slot = &std::find_if(members.begin(), members.end(), same)->second;
            }
            *slot = read_value(depth + 1);
            if (maps_) path_.pop_back();
            if (failed_) return Value();
            skip_space();
            if (at_end()) return failure("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_space();
                if (!at_end() && peek() == '}') return failure("trailing comma");
                continue;
            }
            if (peek() == '}') {
                advance();
                if (members.capacity() != members.size()) relocate(members, members.size());
                shapes_[static_cast<std::size_t>(depth)] = members.size();
                return object;
            }
            return failure("expected `,` or `}`");
        }
    }
};

}  // namespace

Parsed<Value> parse(std::string_view text) { return Reader(text).document(); }

Parsed<Value> parse(std::string_view text, const RepeatableObjects& maps) { return Reader(text, &maps).document(); }

namespace {

using Escaper = nlohmann::detail::serializer<Value>;

Escaper make_escaper(std::string& out) {
    return Escaper(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Value::error_handler_t::replace);
}

// nlohmann's writer decodes every byte of every string; most strings here
// are plain ASCII and go out as they are.
bool plain(std::string_view text) {
    const std::size_t size = text.size();
    const char* at = text.data();
    if (size < 8) {
        // Short ones, names mostly, are read as one word too: their first
        // and last 4 bytes, or for fewer than 4 their first, middle and last
        // byte over a plain filler.
        std::uint64_t w = each_byte('a');
        if (size >= 4) {
            std::uint32_t first, last;
            std::memcpy(&first, at, 4);
            std::memcpy(&last, at + size - 4, 4);
            w = first | std::uint64_t{last} << 32;
        } else if (size > 0) {
            w = (w << 24) | static_cast<unsigned char>(at[0]) | std::uint64_t{static_cast<unsigned char>(at[size / 2])} << 8 |
                std::uint64_t{static_cast<unsigned char>(at[size - 1])} << 16;
        }
        return !needs_escape(w);
    }
    for (std::size_t i = 0; i + 8 < size; i += 8)
        if (needs_escape(text.data() + i)) return false;
    // The last word overlaps the one before it rather than leave a tail.
    return !needs_escape(text.data() + size - 8);
}

// Text kept at its full size, what is written being its first `used` bytes:
// a string grown a character at a time cost a call and a check for each
// character. Both writers write through one.
class Sink {
public:
    Sink(std::string& out, std::size_t& used) : out_(out), used_(used) {}

    char* room(std::size_t bytes) {
        if (out_.size() - used_ < bytes) [[unlikely]]
            grow(bytes);
        return out_.data() + used_;
    }
    void put(char c) {
        *room(1) = c;
        ++used_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        used_ += text.size();
    }
    // The text quoted, when it needs no escaping; else nothing is written.
    bool quoted_plain(std::string_view text) {
        if (!plain(text)) [[unlikely]]
            return false;
        char* at = room(text.size() + 2);
        at[0] = '"';
        std::memcpy(at + 1, text.data(), text.size());
        at[text.size() + 1] = '"';
        used_ += text.size() + 2;
        return true;
    }
    // Runs one of nlohmann's writers, which append to the string itself.
    template <class F>
    void at_end(F write) {
        out_.resize(used_);
        write();
        used_ = out_.size();
    }
    // Anything not plain is left to nlohmann's escaping, so the text is the same.
    void escaped(Escaper& escaper, std::string_view text) {
        at_end([&] { escaper.dump(Value(std::string(text)), false, false, 0); });
    }

private:
    // Grown by hand, without zeroing what is about to be written over; a
    // reserved capacity is used before the string doubles.
    [[gnu::noinline]] void grow(std::size_t bytes) {
        const std::size_t size = std::max({used_ + bytes, out_.capacity(), 2 * out_.size()});
        out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }

    std::string& out_;
    std::size_t& used_;
};

// Numbers and the rest are nlohmann's too.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out), used_(out.size()), sink_(out, used_), fallback_(make_escaper(out)) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // The string is left holding exactly the text.
    ~Writer() { out_.resize(used_); }

    void value(const Value& v) {
        switch (v.type()) {
            case Value::value_t::object: {
                sink_.put('{');
                bool first = true;
                for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
                    if (!first) sink_.put(',');
                    first = false;
                    string(key);
                    sink_.put(':');
                    value(member);
                }
                sink_.put('}');
                return;
            }
            case Value::value_t::array: {
                sink_.put('[');
                bool first = true;
                for (const auto& item : v.get_ref<const Value::array_t&>()) {
                    if (!first) sink_.put(',');
                    first = false;
                    value(item);
                }
                sink_.put(']');
                return;
            }
            case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
            default: sink_.at_end([&] { fallback_.dump(v, false, false, 0); });
        }
    }

private:
    void string(std::string_view text) {
        if (!sink_.quoted_plain(text)) sink_.escaped(fallback_, text);
    }

    std::string& out_;
    std::size_t used_;
    Sink sink_;
    Escaper fallback_;
};

}  // namespace

void TextWriter::before_value() {
    if (complete_) throw std::logic_error("json text: a second top-level value");
    if (open_.empty()) return;
    if (open_.back() == '{') {
        if (!value_owed_) throw std::logic_error("json text: a value where a key is due");
        value_owed_ = false;
        return;
    }
    if (!first_) Sink(out_, used_).put(',');
    first_ = false;
}

void TextWriter::after_value() {
    if (open_.empty()) complete_ = true;
}

void TextWriter::escaped(std::string_view text) {
    if (!escaper_)
        escaper_ = std::make_unique<Escaper>(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                                             Value::error_handler_t::replace);
    Sink(out_, used_).escaped(*escaper_, text);
}

void TextWriter::quoted(std::string_view text) {
    if (!Sink(out_, used_).quoted_plain(text)) escaped(text);
}

TextWriter& TextWriter::begin_object() {
    before_value();
    Sink(out_, used_).put('{');
    open_.push_back('{');
    first_ = true;
    return *this;
}

TextWriter& TextWriter::end_object() {
    if (open_.empty() || open_.back() != '{' || value_owed_) throw std::logic_error("json text: no object to close");
    Sink(out_, used_).put('}');
    open_.pop_back();
    first_ = false;
    after_value();
    return *this;
}

TextWriter& TextWriter::begin_array() {
    before_value();
    Sink(out_, used_).put('[');
    open_.push_back('[');
    first_ = true;
    return *this;
}

TextWriter& TextWriter::end_array() {
    if (open_.empty() || open_.back() != '[') throw std::logic_error("json text: no array to close");
    Sink(out_, used_).put(']');
    open_.pop_back();
    first_ = false;
    after_value();
    return *this;
}

TextWriter& TextWriter::key(std::string_view name) {
    if (open_.empty() || open_.back() != '{' || value_owed_) throw std::logic_error("json text: a key outside an object");
    if (!first_) Sink(out_, used_).put(',');
    first_ = false;
    quoted(name);
    Sink(out_, used_).put(':');
    value_owed_ = true;
    return *this;
}

TextWriter& TextWriter::string(std::string_view text) {
    before_value();
    quoted(text);
    after_value();
    return *this;
}

TextWriter& TextWriter::member(std::string_view name, std::string_view text) {
    if (open_.empty() || open_.back() != '{' || value_owed_) throw std::logic_error("json text: a key outside an object");
    Sink sink(out_, used_);
    if (plain(name) && plain(text)) [[likely]] {
        // ,"name":"text"
        const std::size_t comma = first_ ? 0 : 1;
        char* at = sink.room(comma + name.size() + text.size() + 5);
        if (comma) *at++ = ',';
        *at++ = '"';
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        *at++ = '"';
        *at++ = ':';
        *at++ = '"';
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '"';
        used_ += comma + name.size() + text.size() + 5;
        first_ = false;
        return *this;
    }
    return key(name).string(text);
}

TextWriter& TextWriter::null() {
    before_value();
    Sink(out_, used_).put("null");
    after_value();
    return *this;
}

TextWriter& TextWriter::value(const Value& v) {
    before_value();
    // The writer starts at the end of the text so far and leaves the string
    // holding exactly what is written.
    out_.resize(used_);
    Writer(out_).value(v);
    used_ = out_.size();
    after_value();
    return *this;
}

Text TextWriter::finish() && {
    if (!complete_) throw std::logic_error("json text: unfinished");
    out_.resize(used_);
    return Text(std::move(out_));
}

std::string dump(const Value& value) {
    std::string out;
    Writer(out).value(value);
    return out;
}

std::string dump_body(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Value sorted_members(const Value& value) {
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& item : value) out.push_back(sorted_members(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const Value*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value out = Value::object();
    for (const auto& [name, member] : members) out[name] = sorted_members(*member);
    return out;
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", dump(value));
        case Value::value_t::string: return fmt::format("string {}", dump(value));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

JsonError of_wrong_kind(std::string what) {
    JsonError e{std::move(what)};
    e.wrong_kind = true;
    return e;
}

}  // namespace

JsonError invalid_type(const Value& value, std::string_view expected) {
    return of_wrong_kind(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return of_wrong_kind(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

Parsed<std::size_t> read_unit_variant(const Value& value, std::span<const std::string_view> names) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
        if (!value.begin().value().is_null()) return std::unexpected(invalid_type(value.begin().value(), "unit"));
    } else {
        return std::unexpected(invalid_type(value, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names));
}

JsonError missing_field(std::string_view name) {
    JsonError e{fmt::format("missing field `{}`", name)};
    e.missing = true;
    e.member = name;
    return e;
}

Parsed<bool> read_bool(const Value& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Parsed<std::string> read_string(const Value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Parsed<std::int64_t> read_integer(const Value& value, std::int64_t min, std::int64_t max, std::string_view type) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (max >= 0 && v <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v);
        return std::unexpected(of_wrong_kind(fmt::format("invalid value: integer `{}`, expected {}", v, type)));
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= min && v <= max) return v;
        return std::unexpected(of_wrong_kind(fmt::format("invalid value: integer `{}`, expected {}", v, type)));
    }
    return std::unexpected(invalid_type(value, type));
}

Parsed<std::uint64_t> read_u64(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return std::unexpected(
            of_wrong_kind(fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>())));
    return std::unexpected(invalid_type(value, "u64"));
}

Parsed<double> read_f64(const Value& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

Parsed<float> read_f32(const Value& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
    // A number past what a float holds would be made one by a cast whose
    // result is undefined, and written back as nothing.
    const double v = value.get<double>();
    if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max())))
        return std::unexpected(of_wrong_kind(fmt::format("invalid value: number `{}`, expected f32", v)));
    return static_cast<float>(v);
}

Parsed<std::vector<std::string>> read_string_list(const Value& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

namespace {
template <class V, class F>
Parsed<std::map<std::string, V>> read_map(const Value& value, F read) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, V> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto v = read(it.value());
        if (!v) return std::unexpected(v.error());
        out.emplace(it.key(), std::move(*v));
    }
    return out;
}
}  // namespace

Parsed<std::map<std::string, bool>> read_bool_map(const Value& value) { return read_map<bool>(value, read_bool); }

Parsed<std::map<std::string, std::string>> read_string_map(const Value& value) {
    return read_map<std::string>(value, read_string);
}

Value f32_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

Value string_list_json(const std::vector<std::string>& list) {
    Value array = Value::array();
    for (const auto& s : list) array.push_back(s);
    return array;
}

Parsed<RecordReader> RecordReader::open(const Value& value, std::string_view record_name) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", record_name)));
    return RecordReader(&value);
}

Parsed<const Value*> required_member(const Value& object, std::string_view name) {
    if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
    auto it = object.find(name);
    if (it == object.end()) return std::unexpected(missing_field(name));
    return &*it;
}

namespace {

Parsed<std::string> as_string(const Value& v) { return read_string(v); }
Parsed<bool> as_bool(const Value& v) { return read_bool(v); }
Parsed<std::int64_t> as_i64(const Value& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::unexpected(invalid_type(v, "i64"));
}
Parsed<std::uint64_t> as_u64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::unexpected(invalid_type(v, "u64"));
}
Parsed<double> as_f64(const Value& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected(invalid_type(v, "f64"));
}

template <class T, class F>
Parsed<T> required(const Value& object, std::string_view name, F convert) {
    auto member = required_member(object, name);
    if (!member) return std::unexpected(member.error());
    return convert(**member);
}

template <class T, class F>
Parsed<std::optional<T>> optional(const Value& object, std::string_view name, F convert) {
    if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = convert(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

}  // namespace

Parsed<std::string> required_string(const Value& o, std::string_view n) { return required<std::string>(o, n, as_string); }
Parsed<bool> required_bool(const Value& o, std::string_view n) { return required<bool>(o, n, as_bool); }
Parsed<std::int64_t> required_i64(const Value& o, std::string_view n) { return required<std::int64_t>(o, n, as_i64); }
Parsed<std::uint64_t> required_u64(const Value& o, std::string_view n) { return required<std::uint64_t>(o, n, as_u64); }
Parsed<double> required_f64(const Value& o, std::string_view n) { return required<double>(o, n, as_f64); }
Parsed<std::optional<std::string>> optional_string(const Value& o, std::string_view n) { return optional<std::string>(o, n, as_string); }
Parsed<std::optional<bool>> optional_bool(const Value& o, std::string_view n) { return optional<bool>(o, n, as_bool); }
Parsed<std::optional<std::int64_t>> optional_i64(const Value& o, std::string_view n) { return optional<std::int64_t>(o, n, as_i64); }
Parsed<std::optional<std::uint64_t>> optional_u64(const Value& o, std::string_view n) { return optional<std::uint64_t>(o, n, as_u64); }
Parsed<std::optional<double>> optional_f64(const Value& o, std::string_view n) { return optional<double>(o, n, as_f64); }

}  // namespace tolvar::json
