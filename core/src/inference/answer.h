// Grounded and general answers on the local model: one non-streamed request
// with a fixed system prompt, either from given memory items only (citing
// them) or from general knowledge knowing nothing of the person.
//
// One rule: one question at a time in the whole process, and a grounded
// answer may cite only the ids it was given; one unknown citation voids it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "engine/client.h"
#include "engine/gate.h"
#include "providers/types.h"

namespace tolvar::inference {

inline constexpr std::string_view grounded_system_prompt =
    "You are Tolvar, an on-device assistant. Answer ONLY using the memory items listed below. Cite the source id "
    "(like [mem-003]) for any fact you state. If the question is not answered by these memory items, reply exactly: "
    "\"That is not in your memories.\" Do not guess, estimate, or use outside knowledge. If the memory items "
    "disagree, state each one with its source id and say that they disagree.";
inline constexpr std::string_view general_system_prompt =
    "You are Tolvar, an on-device assistant. Answer from general knowledge only. You know nothing about the person "
    "asking, and you must never state or guess any fact, name, date or place about them or about anyone their "
    "memories might involve. Never claim to remember anything about them. If the question can only be answered "
    "with knowledge of them, reply exactly: \"That is something only your own memories could tell you.\"";
inline constexpr std::string_view prompt_too_large_text =
    "Your question matched more than one answer can use at once — try a shorter or more specific question";
inline constexpr std::string_view unsupported_answer_text = "I couldn't find support for an answer in your memories";
inline constexpr std::uint32_t answer_tokens = 150;
inline constexpr std::uint32_t prompt_token_cap = 3'946;

struct LocalAnswer {
    std::string text;
    std::vector<std::string> cited_ids;
    friend bool operator==(const LocalAnswer&, const LocalAnswer&) = default;
};

// Items are "{id}\t{text}"; only the first tab splits.
Result<LocalAnswer> answer(std::string_view question, const std::vector<std::string>& items);
Result<LocalAnswer> answer_general(std::string_view question);
// Stops the question now being answered, if any.
void cancel_in_flight();

// --- The pieces, shared with the commands that ask.

// The one registered stop pair; dropping the guard frees the slot only if
// it still holds this guard's registration.
class InFlightGuard {
public:
    explicit InFlightGuard(std::uint64_t ticket) : ticket_(ticket) {}
    InFlightGuard(InFlightGuard&& other) noexcept : ticket_(std::exchange(other.ticket_, 0)) {}
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    ~InFlightGuard();

private:
    std::uint64_t ticket_;
};
// Nothing when another question holds the slot.
std::optional<InFlightGuard> begin_in_flight(providers::CancelPair stop);

// A ready local engine for one request, held until it is dropped.
struct ReadyInference {
    std::shared_ptr<providers::ChatProvider> provider;
    std::function<Result<std::uint32_t>(std::string_view system, std::string_view user)> count_tokens;
    std::string model;
    std::uint32_t ctx = 0;
    std::unique_ptr<tolvar::engine::GateHold> hold;
};
Result<ReadyInference> ready_inference_engine(const providers::CancelPair& stop);

// The tokens of [system, user] after the engine's chat template.
Result<std::uint32_t> count_prompt_tokens(const tolvar::engine::LlamaClient& client, std::string_view system,
                                          std::string_view user);
// The room the prompt may use: min(ctx − 150, 3,946), 0 below 150.
std::uint32_t prompt_room(std::uint32_t ctx);
Result<std::string> run_answer_request(ReadyInference& ready, std::string_view system, std::string_view user,
                                       const providers::CancelPair& stop);
// The bracketed citations in order, each once; nothing when one of them is
// not a valid id (or there are no valid ids to cite).
std::optional<std::vector<std::string>> cited_memory_ids(std::string_view answer, const std::vector<std::string>& ids);

#if TOLVAR_TEST_HOOKS
namespace test_hooks {
// Stands in for ready_inference_engine (a scripted engine); none restores it.
void set_ready_source(std::function<Result<ReadyInference>(const providers::CancelPair&)> source);
}  // namespace test_hooks
#endif

}  // namespace tolvar::inference
