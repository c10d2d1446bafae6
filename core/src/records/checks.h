// The one check of a record before it is stored, whoever wrote it: the app
// itself, another device through sync, an archive being restored, an
// imported export. Each
// record kind has its rules here, column by column, so a column checked on
// one path is checked on all of them.
//
// The checks read only the record; what it points at (its thread, its
// memory) is for the writer to look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_error.h"

namespace tolvar::records {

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
inline constexpr std::size_t max_prompt_chars = 100'000;           // an assistant's instructions
inline constexpr std::size_t max_tools_json_bytes = 16 * 1024;
inline constexpr std::size_t max_passage_chars = 100'000;

// A column of the record as text, or nothing when it is absent or no text.
using Column = std::function<std::optional<std::string_view>(std::string_view column)>;

// Why the record of `table` is not stored here, or nothing when it is.
// `now_ms` is this device's time: a date more than a day past it (the
// clock skew sync allows) is refused, since no record is made in the future.
std::optional<std::string> refusal(std::string_view table, const Column& column, std::int64_t now_ms);

// The same, of a record given as its columns' texts.
using Fields = std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>;
std::optional<std::string> refusal(std::string_view table, Fields fields, std::int64_t now_ms);

// The same check in a local writer's terms: a text past its bound is the
// TooLong the person's screens say with its figures, a parameter out of
// range the editor's own refusal; any other refusal is what `refuse` makes
// of the column and the reason.
using Refuse = std::function<CoreError(std::string_view column, std::string reason)>;
Result<> check(std::string_view table, Fields fields, std::int64_t now_ms, const Refuse& refuse);

inline std::optional<std::string_view> field(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// The ISO text of a time in milliseconds since 1970, as the store writes it.
std::string iso_time(std::int64_t ms);

// The refusal of a setting's stored value: its JSON text run through the
// rules of the setting's own writer.
std::optional<std::string> setting_refusal(std::string_view key, std::string_view value_json);

}  // namespace tolvar::records
