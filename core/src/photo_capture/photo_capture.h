// photo_capture: what the recognised text of a photo is (a person's card or
// a receipt to pay), read by fixed rules only, and the pending promise a
// receipt becomes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "chat/proposal_view.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "formats/picture_kind.h"
#include "json.h"
#include "ledger/suggestions.h"

namespace tolvar::photo_capture {

struct Person {
    std::string content;
    friend bool operator==(const Person&, const Person&) = default;
};
struct Promise {
    std::string what;
    std::string to_whom;
    std::string due_date;
    std::string sentence;
    friend bool operator==(const Promise&, const Promise&) = default;
};
using Reading = std::variant<Person, Promise>;

struct PhotoError {
    enum class Kind : std::uint8_t {
        model_cannot_see_pictures,
        no_name,
        no_amount_or_date,
        declined,
        no_words,
        unreadable,
        model_missing,
        unsupported_platform,
        // As the text reader says them (ocr::limit_refusal, ocr::reading_refusal).
        too_many_pixels,
        too_much_work,
        too_slow,
        too_busy,
        reader_stopped,
        damaged,
        reader_missing,
        unreadable_kind,
        failed,
    };
    Kind kind = Kind::failed;
    std::string message;  // failed only
    // unreadable_kind only: the picture's kind, named as the text reader names it.
    formats::PictureKind picture_kind = formats::PictureKind::none;

    static PhotoError from(const CoreError& error) { return {Kind::failed, error.message()}; }
    friend bool operator==(const PhotoError&, const PhotoError&) = default;
};
std::string_view kind_word(PhotoError::Kind kind);
// {"kind": …}, with "message" for failed, and for the text reader's own
// refusals the record every other door answers (a "limit", a "reason").
json::Value to_json(const PhotoError& error);

// What a photo became: a memory proposal about a person, or a pending
// promise to pay.
struct PhotoCapture {
    std::variant<chat::ProposalView, commitment_suggestions::CommitmentSuggestionView> proposal;
};
// {"proposal": "person" | "promise", then the view's own keys}.
json::Value to_json(const PhotoCapture& capture);

// Why a picture reader gave no text; the codes follow the order of the
// PhotoError kinds they become (no_words onwards).
enum class ReadFailure : std::uint8_t {
    no_words = 0, unreadable = 1, model_missing = 2, unsupported_platform = 3,
    too_many_pixels = 4, too_much_work = 5, too_slow = 6, too_busy = 7, reader_stopped = 8, damaged = 9, reader_missing = 10,
    unreadable_kind = 11
};
// `picture` is what was read: a kind refused is named from its bytes.
PhotoError from_read_failure(ReadFailure failure, std::span<const std::uint8_t> picture);
// Photo bytes to their recognised text, trimmed and not empty.
using PictureReader = std::function<std::expected<std::string, ReadFailure>(std::span<const std::uint8_t>)>;

// Every photo promise of a message shares this ordinal: one per message.
inline constexpr std::int32_t photo_ordinal = 1'000'000;

// today: "YYYY-MM-DD", its year the default of a date without one.
std::expected<Reading, PhotoError> interpret(std::string_view text, std::string_view today);

// The pending suggestion of the message's photo slot, or nothing once the
// person decided it.
Result<std::optional<commitment_suggestions::CommitmentSuggestionView>> propose_promise(db::Connection& conn,
                                                                                        std::string_view message_id,
                                                                                        const Promise& promise);

}  // namespace tolvar::photo_capture
