// The tokens of strict JSON, for a reader that decodes a text straight into
// its own records instead of building a Value first. parse() reads through
// it too, so both accept and refuse exactly the same tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json.h"

namespace tolvar::json {

// Each read starts at the token's first character; a failure leaves
// the position where the fault is and answers parse()'s error.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // A whole number that fits is kept as one: negative ones as signed,
    // others as unsigned; the rest become a double.
    using Number = std::variant<std::int64_t, std::uint64_t, double>;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    std::string_view text() const { return text_; }
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    // At the opening quote. The view is of the text itself when the string
    // has no escape, else of `scratch`.
    Parsed<std::string_view> string(std::string& scratch);
    Parsed<Number> number();
    // true, false or null, spelled out as `word`.
    Parsed<std::monostate> word(std::string_view word);

    JsonError error_at(std::string what, std::size_t at) const;
    std::unexpected<JsonError> fail(std::string what) const { return std::unexpected(error_at(std::move(what), pos_)); }
    std::unexpected<JsonError> bad_text(std::string what) const {
        auto e = error_at(std::move(what), pos_);
        e.bad_text = true;
        return std::unexpected(std::move(e));
    }

private:
    Parsed<unsigned> hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace tolvar::json
