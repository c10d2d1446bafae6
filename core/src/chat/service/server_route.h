// A turn answered by one of the person's own chat servers: the server must be
// set up, switched on, trusted with its token and list the model; the
// conversation goes out masked through the server's provider and streams
// into the stored message. Every failure may be answered on this device.
#pragma once

#include "chat/model_ref.h"
#include "chat/service/failure.h"
#include "chat/service/reply_steps.h"
#include "chat/service/finish.h"
#include "chat/service/service.h"
#include "chat/service/sinks.h"

namespace tolvar::chat::service {

// The window a server's turn is counted against: a server's own is not
// known, so the fixed one keeps every request within its reach.
inline constexpr std::uint32_t server_window = 32'768;
// The answer a server's turn keeps room for when the chat sets no limit.
inline constexpr std::uint32_t server_answer_tokens = 2'048;

// Whether a turn on this model is answered by one of the person's chat servers.
bool answered_by_server(const ModelRefView& model);

std::expected<void, Failure> reply_on_server(Inner& inner, ReplyJob& job, Emitter& emitter, const TurnBasics& basics,
                                             const ModelRefView& model, bool memory_allowed,
                                             const std::optional<RememberOutcome>& remember = std::nullopt);

}  // namespace tolvar::chat::service
