// The export file's own JSON reader and writer.
//
// The reader pulls records straight from the bytes, so a record-level refusal
// ("missing field `id`") carries the position where reading stopped; the
// shared tree reader has no position left once a record is decoded from it.
// Positions: line from 1, column in bytes along the line, 0 before its first.
//
// The writer prints the fixed pretty layout of the export file (two spaces a
// level, one member a line) into one growing buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::memory::exports {

template <class T = void>
using Read = json::Parsed<T>;

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Skips white space; the next byte, or -1 at the end.
    int peek();
    bool at_end() { return peek() < 0; }
    // Refusal at the byte just looked at (counted as read).
    json::JsonError peek_error(std::string what);
    // Refusal where reading stands.
    json::JsonError error(std::string what) const;
    // A record or file that lacks a member it requires, named by it.
    json::JsonError missing(std::string_view member) const;

    Read<std::string> string();
    Read<std::optional<std::string>> optional_string();
    Read<bool> boolean();
    // Any value, read and dropped.
    Read<> skip_value();
    // Any value stepped past with its texts unread: a record refused for a
    // text that is not Unicode still ends where its brackets say.
    Read<> pass_value();
    // "invalid type: {found}, expected {expected}", reading the scalar found.
    json::JsonError invalid_type(std::string_view expected);

    // Opens '{' or '[' (the caller has peeked it), counting the depth.
    Read<> open();
    void close() { --depth_; }
    // After an element or member: true at the closing byte (consumed), false at a comma.
    Read<bool> next_or_end(char close);
    // The key of the next member, then the colon after it.
    Read<std::string> key();
    Read<> colon();
    void consume() { ++pos_; }
    // Where reading stands, as a byte offset into the text.
    std::size_t offset() const { return pos_; }

private:
    Read<std::string> raw_string();
    Read<> skip_number();
    Read<> word(std::string_view w);
    json::JsonError error_at(std::string what, std::size_t index) const;
    json::JsonError bad_text(std::string what) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool passing_ = false;  // within pass_value
};

class PrettyWriter {
public:
    PrettyWriter() { out_.reserve(128); }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);
    void string(std::string_view text);
    void optional_string(const std::optional<std::string>& text);
    void boolean(bool value);
    std::string take() && { return std::move(out_); }

private:
    void open(char c);
    void close(char c);
    void element();  // the line break and indent before an array element
    void quoted(std::string_view text);
    void indent(std::size_t level);

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing in it yet
    bool keyed_ = false;       // a key was written; its value follows on the line
};

}  // namespace tolvar::memory::exports
