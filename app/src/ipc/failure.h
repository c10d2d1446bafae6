// What a command can fail with, and how each failure crosses to the page.
//
// A CoreError becomes an object with `kind` and the variant's fields, all
// members sorted by name; a text failure becomes a JSON string; a command's
// own failure record goes out as its object, also sorted. No failure is ever
// turned into a sentence here: the page words its own messages.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core_error.h"
#include "json.h"

namespace tolvar::ipc {

// A failure whose wire form is a JSON string (framework refusals, decoding
// failures, commands whose error type is text).
struct TextFailure {
    std::string text;
};

// A command's own failure record, already in its JSON form.
struct RecordFailure {
    json::Value value;
};

using CommandFailure = std::variant<CoreError, TextFailure, RecordFailure>;

template <class T>
using Expected = std::expected<T, CommandFailure>;

inline std::unexpected<CommandFailure> text_failure(std::string text) {
    return std::unexpected(CommandFailure(TextFailure{std::move(text)}));
}
// A body's CoreError as its command failure.
inline std::unexpected<CommandFailure> core_failure(CoreError error) {
    return std::unexpected(CommandFailure(std::move(error)));
}

// The command error object of a CoreError.
json::Value encode_core_error(const CoreError& error);

// The value the page's call is rejected with.
json::Value encode_failure(const CommandFailure& failure);

}  // namespace tolvar::ipc
