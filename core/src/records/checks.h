// The one check of a record before it is stored, whoever wrote it: the app
// itself, another device through sync, an archive being restored, an
// imported export. Each record kind keeps its table of rules beside itself,
// one rule for every column, and hands it here: a column checked on one path
// is checked on all of them, and no column takes anything.
//
// The checks read only the record; what it points at (its thread, its
// memory) is for the writer to look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core_error.h"

namespace tolvar::records {

// How far past this device's time a date or a change's stamp made elsewhere
// may be: the clock skew sync allows between devices. One bound for a
// session's rows, a backup's stamps and a record's dates, so what one door
// takes no other refuses.
inline constexpr std::int64_t max_ahead_ms = 86'400'000;
constexpr bool too_far_ahead(std::uint64_t ms, std::int64_t now_ms) {
    return ms > static_cast<std::uint64_t>(now_ms < 0 ? 0 : now_ms) + static_cast<std::uint64_t>(max_ahead_ms);
}
constexpr bool too_far_ahead(std::int64_t ms, std::int64_t now_ms) {
    return ms >= 0 && too_far_ahead(static_cast<std::uint64_t>(ms), now_ms);
}

// Bounds for columns the app's own writes never fill past a small size, set
// at what their readers take in one piece.
inline constexpr std::size_t max_reasoning_chars = 400'000;        // shown like the reply it goes with
inline constexpr std::size_t max_list_json_bytes = 256 * 1024;     // a message's attachments, memories, sources
inline constexpr std::size_t max_params_json_bytes = 4 * 1024;     // six numbers
inline constexpr std::size_t max_summary_chars = 1200;             // what the summariser keeps
inline constexpr std::size_t max_label_chars = 300;                // a model's name, an origin
inline constexpr std::size_t max_notice_chars = 2'000;
inline constexpr std::size_t max_memory_chars = 10'000;            // one memory, put in a prompt among others
inline constexpr std::size_t max_note_chars = 10'000;              // a reason, a commitment, a note, a value
inline constexpr std::size_t max_note_list_bytes = 256 * 1024;     // a commitment's notes with their stamps
inline constexpr std::size_t max_prompt_chars = 100'000;           // an assistant's instructions
inline constexpr std::size_t max_tools_json_bytes = 16 * 1024;
inline constexpr std::size_t max_passage_chars = 100'000;
inline constexpr std::size_t max_name_chars = 200;                 // a chat's title, an assistant, a person
inline constexpr std::size_t max_model_ref_chars = 300;            // which model a chat or an assistant uses
inline constexpr std::size_t max_word_chars = 64;                  // a built-in's name, a field's name
inline constexpr std::int64_t max_count = 2'147'483'647;           // tokens, positions, rows of a run
inline constexpr std::int64_t max_duration_ms = 2'147'483'647;     // a load or a wait, some weeks at most
inline constexpr double max_rate = 1'000'000;                      // tokens a second

// One column's value as a record carries it.
struct Cell {
    std::variant<std::monostate, std::int64_t, double, std::string_view> v;
    Cell() = default;
    Cell(std::nullptr_t) {}
    Cell(std::string_view s) : v(s) {}
    Cell(const char* s) : v(std::string_view(s)) {}
    Cell(const std::string& s) : v(std::string_view(s)) {}
    Cell(bool b) : v(std::int64_t{b ? 1 : 0}) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Cell(T i) : v(static_cast<std::int64_t>(i)) {}
    Cell(double d) : v(d) {}
    template <class T>
    Cell(const std::optional<T>& o) {
        if (o) *this = Cell(*o);
    }
    bool is_null() const { return v.index() == 0; }
    const std::string_view* text() const { return std::get_if<std::string_view>(&v); }
};

// A column of the record, or nothing when the record does not carry it.
using Column = std::function<std::optional<Cell>(std::string_view column)>;

// A record given as its columns.
using Fields = std::initializer_list<std::pair<std::string_view, Cell>>;

enum class Rule {
    Chars,      // a text of at most `max` characters
    Line,       // the same, with none of the characters a shown name never carries
    Paragraph,  // a text of at most `max` characters, lines and all, with none a shown paragraph never carries
    Word,       // 1..`max` of a-z, A-Z, 0-9, '_', '-', '.', ':'
    Id,         // a UUID, or a built-in record's word
    Date,       // a stored time (see parse_time) no later than a day from now
    Time,       // a stored time, which may lie ahead (when a fact stops holding)
    Int,        // an integer from `min` to `max`
    Real,       // a number from `min` to `max`
    Flag,       // 0 or 1
    OneOf,      // one of `set`
    Json,       // a JSON value of at most `max` bytes
    JsonArray,  // a JSON array of at most `max` bytes
    Strings,    // a JSON array of texts of at most `max` bytes
    Custom,     // what `custom` says, a text of at most `max` bytes
};

// A kind's own check of a column's text: its refusal, or nothing.
using CustomCheck = std::optional<CoreError> (*)(std::string_view value);
// The same, for a value that holds times of its own (a list whose entries
// carry stamps), which are held to the Date rule against `now_ms`.
using CustomCheckAt = std::optional<CoreError> (*)(std::string_view value, std::int64_t now_ms);

struct ColumnRule {
    std::string_view column;
    Rule rule;
    std::int64_t max = 0;
    std::int64_t min = 0;
    std::span<const std::string_view> set = {};
    CustomCheck custom = nullptr;
    // Whether a local writer gets `custom`'s refusal as it is (an editor's
    // own error) rather than the writer's refusal of the column.
    bool writer_error = false;
    double real_max = 0;
    // Used in place of `custom` when set.
    CustomCheckAt custom_at = nullptr;
};

// The whole record's check past its columns' (a key that must be its tag in
// lower case, a value read by its own setter): its reason, or nothing.
using RecordCheck = std::optional<std::string> (*)(const Column& column);

struct Table {
    std::string_view name;
    std::span<const ColumnRule> columns;
    RecordCheck record = nullptr;
    const ColumnRule* rule(std::string_view column) const;
};

// Why the record is not stored here, or nothing when it is. `now_ms` is this
// device's time: a date more than a day past it (the clock skew sync
// allows) is refused, since no record is made in the future.
std::optional<std::string> refusal(const Table& table, const Column& column, std::int64_t now_ms);
std::optional<std::string> refusal(const Table& table, Fields fields, std::int64_t now_ms);
// One column's value alone.
std::optional<std::string> refusal(const ColumnRule& rule, const Cell& value, std::int64_t now_ms);

// The same check in a local writer's terms: a text past its bound is the
// TooLong the person's screens say with its figures, an editor's refusal
// its own; any other refusal is what `refuse` makes of the column and the
// reason.
using Refuse = std::function<CoreError(std::string_view column, std::string reason)>;
Result<> check(const Table& table, Fields fields, std::int64_t now_ms, const Refuse& refuse);

inline std::optional<std::string_view> field(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// TooLong when the text has more than max characters.
Result<> within(std::string_view text, std::size_t max);

// The ISO text of a time in milliseconds since 1970, as the store writes it.
std::string iso_time(std::int64_t ms);
// The time of a stored time text in milliseconds since 1970: exactly the
// form iso_time writes (YYYY-MM-DDTHH:MM:SS.sssZ), nothing else.
std::optional<std::int64_t> parse_time(std::string_view text);

bool is_uuid(std::string_view text);

}  // namespace tolvar::records
