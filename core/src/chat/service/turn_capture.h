// Memory around a turn: whether an after-turn proposal only repeats the fact
// a remember request of the same turn already saved, and the normal form
// such texts are compared in when they carry no content words.
//
// One rule: pure functions of their texts; a capitalised word of the
// proposal that neither the saved fact nor its source has makes it new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/proposal_view.h"
#include "chat/service/emitter.h"
#include "chat/service/service.h"

namespace tolvar::chat::service {

// Lower-cased, its letter-and-digit words joined by single spaces.
std::string normalize_words(std::string_view text);
// source is the text the saved fact was taken from.
bool repeats_saved_fact(std::string_view proposal, std::string_view saved, std::string_view source);

enum class TurnCaptureMode : std::uint8_t { after_turn = 0, chat_message = 1, typed_in_remember = 2 };

// The local model reads one text of the person and the capture turns its
// answer into proposals. After a turn it loads no model unless the reply
// named a local one; the Remember modes make the engine ready. A stopped
// token (the service's helper token when none is given) gives none.
Result<std::vector<ProposalView>> propose_from_user_turn(Inner& inner, std::string_view source, std::string_view text,
                                                         TurnCaptureMode mode, std::optional<MemoryKind> kind,
                                                         const std::optional<std::string>& local_model,
                                                         std::optional<StopToken> token);

// The rules' card before the answer is routed: at most one `proposals`
// event through the emitter and its log line; none for a private,
// paired-device or memory-off turn, a remember request, or a turn that
// already offered proposals. Never reports a failure.
void instant_card(Inner& inner, const ReplyJob& job, Emitter& emitter, bool memory_allowed, bool to_paired_computer);

// The work after a finished reply: the model's proposals (unless the turn
// already offered some; a repeat of the fact the turn saved is held back),
// then the commitment suggestions, the background token checked before
// each. None of it in a private or paired-device chat or with memory off.
void after_turn_work(Inner& inner, const ReplyJob& job, const SharedSink& sink);

}  // namespace tolvar::chat::service
