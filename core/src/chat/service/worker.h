// The reply worker and its local route: one reply job, from the stored
// user message to the finished or failed answer of a model on this device.
// It chooses the model, takes chat priority, makes the engine ready, brings
// in memories, builds the prompt and the context within the window,
// restores the chat's prompt cache, streams through the reply sinks and
// ends the turn.
//
// One rule: chat priority is released on every path out of a turn, and no
// service lock is held while the engine or the store works except
// `slot_lock` around the slot's restore and save.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "chat/context.h"
#include "chat/memory_bridge.h"
#include "chat/opening.h"
#include "chat/prompt.h"
#include "chat/service/emitter.h"
#include "chat/service/failure.h"
#include "chat/service/reply_steps.h"
#include "chat/service/service.h"
#include "memory/retrieval.h"

namespace tolvar::chat::service {

struct TurnBudget {
    std::int64_t memories = 0;
    std::int64_t documents = 0;
};

// Memories min(n/6, 600); passages min(n/8, max(0, min(n/4, 900) − memories), 300), none below 1024.
TurnBudget turn_budget(std::int64_t n_ctx);
// The answer limit when nothing sets one: n_ctx / 4, kept within 64 to 1024.
std::uint32_t default_max_tokens(std::uint32_t n_ctx);

// The turn's sampling: the thread's parameters over the assistant's, the
// send's over both, field by field.
GenerationParamsView merged_params(const TurnBasics& basics, const ReplyJob& job);
// The same without a send's own: what the chat's next question asks.
GenerationParamsView stored_params(const TurnBasics& basics);
// The answer's share of the window a turn keeps back: the chat's own answer
// limit, else a chat server's 2,048 tokens or default_max_tokens of the
// engine's window; never more than half the window (or that standard room,
// when larger), so a length set past the window still leaves the question
// its room. The meter takes it off the window as the turn does.
std::uint32_t answer_tokens(const GenerationParamsView& params, bool chat_server, std::uint32_t window);
// What the chat stands on: its assistant's instructions, the memory switch
// and the follow-up setting, read as the warm-up and the assistants preview
// read them.
opening::Opening turn_opening(Inner& in, const TurnBasics& basics, bool memory_allowed);
// The turn prompt's input both routes share: the opening in the model's
// style (or a chat server's), then the question and the memory blocks. Its
// views point into opening, job and memory, which must outlive it.
prompt::TurnPromptInput turn_prompt_input(const opening::Opening& opening, std::string_view model, bool chat_server,
                                          const ReplyJob& job, const memory_bridge::MemoryContext& memory,
                                          bool no_covering);
// The built conversation as the request both routes send: the turn's
// instruction joined to a closing question, the sampling and answer limit.
providers::ChatRequest chat_request(std::string model, const std::vector<PromptMessage>& messages, const ReplyJob& job,
                                    const GenerationParamsView& params, std::uint32_t max_tokens);
// The question's vector by the memory-search model, when that model is
// installed; none otherwise, and the turn searches by words alone.
std::optional<memory::MeaningQuery> question_meaning(Inner& in, std::string_view question);
// Stores which memories the reply used and announces them, when the turn
// has a profile or found any memory.
std::expected<void, Failure> record_turn_memories(Inner& in, const ReplyJob& job, Emitter& emitter,
                                                  const memory_bridge::MemoryContext& memory);

// A round's tool answers fitted into `room` tokens of the window as files
// are: each to its share of what those before it left, one past its share
// cut to the start that fits with a line saying the rest did not fit.
void fit_tool_answers(std::span<providers::ChatMessage> answers, const Tokenizer& tokenizer, std::uint64_t room);

class LocalReplyWorker final : public ReplyWorker {
public:
    std::expected<void, Failure> run_reply(Inner& inner, ReplyJob& job, Emitter& emitter) override;
    void after_turn(Inner& inner, const ReplyJob& job, const SharedSink& sink) override;
};

}  // namespace tolvar::chat::service
