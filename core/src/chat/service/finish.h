// Ending a turn: the reply's final numbers and finish are stored, untrue
// claims about remembering leave the answer, the registry lets the chat go,
// `done` is sent, the chat's prompt cache is kept when still valid, and a
// new chat may get a title written by the model.
//
// One rule: `done` is the last event of a reply and is sent only after the
// reply has left the registry; nothing after it can fail the turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat/service/service.h"
#include "chat/stream_batcher.h"
#include "engine/gate.h"
#include "providers/types.h"

namespace tolvar::chat::service {

// What happened to a remember request of the turn: the saved sentence, or a
// word ("asks", or the reason of a rememberNotSaved).
struct RememberOutcome {
    std::optional<std::string> saved;
    std::optional<std::string> word;
};

struct TurnState {
    std::optional<StreamBatcher> batcher;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    float tps = 0;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> load_ms;
};

struct TitleContext {
    std::string user_text;
    std::string reply_text;
    providers::SharedProvider provider;
    std::optional<std::string> model;
    bool make_title = false;
};

struct SlotContext {
    bool keep = false;
    engine::ReadyEngine ready;
};

struct TurnEnd {
    std::string finish;
    std::optional<TurnState> state;
    std::optional<TitleContext> title;
    std::string found_title;
    std::optional<RememberOutcome> remember;
    std::optional<SlotContext> slot;
};

std::expected<void, Failure> finish_turn(Inner& inner, ReplyJob& job, Emitter& emitter, TurnEnd end);

RememberOutcome remember_not_saved(ReplyJob& job, Emitter& emitter, std::string_view reason,
                                   std::optional<std::string> detail);

// The answer after the memory-claim filters and the remember sentence.
std::string filtered_answer(std::string_view text, const std::optional<RememberOutcome>& remember,
                            std::size_t memory_refs);

}  // namespace tolvar::chat::service
