// What a local turn makes of the files of the person's messages: for a
// model that sees pictures, at most four pictures go with the request as
// pictures (this message's first, then those of earlier questions on the
// path, newest first); every other file becomes a text part, and so does a
// picture for a model that does not see: its words when the text reader
// finds some, else the sentence that it was not sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/attachments.h"
#include "chat/context.h"
#include "core_error.h"
#include "engine/gate.h"
#include "providers/types.h"

namespace tolvar::chat::service {

struct Inner;

inline constexpr std::size_t pictures_per_request = 4;
// The window a picture takes when the engine did not say what its projector
// spends on one.
inline constexpr std::uint64_t unmeasured_picture_tokens = 1024;

// The window the costliest picture takes from the conversation with the
// loaded projector: the bound for a picture whose own cost is not known.
std::uint64_t picture_tokens(std::uint32_t engine_said);

// What each picture takes of the window when it is sent: what its own size
// costs with the loaded projector, as the engine counts it, or the
// costliest picture's share when the engine cannot say; nothing for one the
// model would not be handed (too large, refused, unreadable), which goes as
// a sentence or not at all.
std::vector<std::optional<std::uint64_t>> picture_costs(Attachments* files, const engine::ReadyEngine& ready,
                                                        const std::vector<StoredAttachment>& pictures);

// What a turn keeps back from its history: the answer's tokens and its
// pictures' share of the window.
std::uint64_t turn_reserve(std::uint32_t max_tokens, std::uint64_t picture_window);

// The pictures a turn on the user message sends as pictures, chosen as
// turn_files chooses them (for a reader that has no attachment store), in the
// request's order: the question's own, then the earlier questions', newest
// first; most is pictures_in_request of what the engine holds.
Result<std::vector<StoredAttachment>> turn_pictures(db::Connection& conn, std::string_view user_message_id,
                                                    bool sees_pictures, std::size_t most = pictures_per_request);
// The same for a question not yet stored: one with the files `own`, asked
// below `parent_id` (none for a chat's first question).
Result<std::vector<StoredAttachment>> next_turn_pictures(db::Connection& conn,
                                                         const std::optional<std::string>& parent_id,
                                                         const std::vector<StoredAttachment>& own, bool sees_pictures,
                                                         std::size_t most = pictures_per_request);
// The most pictures one request carries: pictures_per_request, or fewer
// when the engine says its memory bound holds fewer of its projector's.
std::size_t pictures_in_request(std::uint32_t engine_holds);

struct TurnFiles {
    std::vector<ContextAttachment> texts;
    // The pictures of each user message, by its id.
    std::map<std::string, std::vector<providers::ImagePart>, std::less<>> pictures;
    // Their attachments, in the same order.
    std::map<std::string, std::vector<StoredAttachment>, std::less<>> picture_files;
    std::size_t picture_count = 0;
    // The attachments of the pictures the request carries, in its order.
    std::vector<StoredAttachment> sent;
    // What became of this message's pictures that were not sent as pictures.
    std::vector<AttachmentFit> notes;
    // The earlier questions' pictures in the request, newest question first.
    std::vector<std::pair<std::string, StoredAttachment>> earlier;
    // The names of those that gave way for room, oldest first: this
    // question's Details says so, while their own questions keep theirs.
    std::vector<std::string> gave_way;
    // What each picture given takes of the window, by its attachment id
    // (price_pictures); one not priced takes the costliest's share.
    std::map<std::string, std::uint64_t, std::less<>> cost;
    std::uint64_t costliest = unmeasured_picture_tokens;
};

// Prices the pictures the turn gives, with picture_costs.
void price_pictures(Inner& in, const engine::ReadyEngine& ready, TurnFiles& files);
// The window the pictures the request still carries take.
std::uint64_t pictures_window(const TurnFiles& files);

// The text part of a picture given to a model that does not see as the
// words read from it, and of one too large to be read.
inline constexpr std::string_view picture_words_heading =
    "The current model cannot see images, so the picture was not sent. The words read from it:";
inline constexpr std::string_view picture_too_large_text =
    "The picture is larger than Tolvar reads, so it was not sent. Say so if asked about it.";
inline constexpr std::string_view picture_refused_text =
    "The model could not read this picture before, so it was not sent. Say so if asked about it.";

// The text a picture of the question goes as when the model is not handed
// it: for a model that does not see, the words read from it when the text
// reader finds some, else the sentence that it was not sent; for one that
// sees, why it was not sent. `kind` is what its Details says. The turn and
// the meter both count it.
std::string unsent_picture_text(Attachments& files, const StoredAttachment& picture, bool sees_pictures,
                                FitKind& kind);

// The files of the user message (and, for a model that sees, the pictures
// of earlier questions, at most `most` pictures in all); the text reader
// runs with no lock held.
Result<TurnFiles> turn_files(Inner& in, std::string_view user_message_id, bool sees_pictures,
                             std::size_t most = pictures_per_request);

// Leaves the oldest earlier question's last picture out of the request;
// false when none is left.
bool leave_out_oldest_picture(TurnFiles& files);

// Each kept question's pictures on its message of the request, whose last
// messages are the builder's kept ones (`included_ids`, in order); the
// pictures of a question folded into the summary stay out.
void attach_pictures(providers::ChatRequest& request, const std::vector<std::string>& included_ids,
                     TurnFiles& files);

// Whether the engine refused the request as larger than its context.
bool refused_as_too_long(const providers::ProviderError& error);
// The fewest tokens a text holds that the engine refused as past its window
// before counting it (more than the window it names); nothing for any other error.
std::optional<std::uint64_t> least_tokens_past_window(const providers::ProviderError& error);
// The error type the engine gives a request whose pictures would take more
// of its memory than it allows the pictures of one request.
inline constexpr std::string_view pictures_memory_error = "pictures_memory_error";
// Whether the engine refused the request for that.
bool refused_for_picture_memory(const providers::ProviderError& error);
// The error type the engine gives a request whose pictures it did not read
// by its deadline (HTTP 408): the pictures were slow, none of them wrong.
inline constexpr std::string_view pictures_timeout_error = "pictures_timeout_error";
// Whether the engine ended the request for that.
bool refused_as_late(const providers::ProviderError& error);
// Whether the request's pictures can be what the engine refused it for: too
// long for its context, or too much for its memory. Fewer pictures may pass.
bool refused_for_pictures(const providers::ProviderError& error);
// The same refusal as the window's kind, with the engine's own counts of the
// request and of the window; nullopt for any other failure.
std::optional<CoreError> length_refusal(const providers::ProviderError& error);

// Takes the earlier questions' pictures off a request, the question's own
// kept (they are on its last user message); the names of those taken off,
// oldest question first, also added to `gave_way`. Empty when the request had none.
std::vector<std::string> leave_out_earlier_pictures(providers::ChatRequest& request, TurnFiles& files);

// The attachment of the one picture the engine refused in a failed request
// (its place comes in the error's "picture"), if the failure was that.
std::optional<StoredAttachment> refused_picture(const providers::ProviderError& error, const TurnFiles& files);

}  // namespace tolvar::chat::service
