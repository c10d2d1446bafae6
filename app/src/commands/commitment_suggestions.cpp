// The chat's commitment suggestion commands: list a chat's pending ones,
// approve one into the ledger (as shown or edited) or dismiss it.
#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "commands/threads.h"
#include "ledger/suggestions.h"
#include "startup/state.h"

namespace tolvar::commands::chat {
namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;

// Unwraps the two layers a pool call returns. An empty outer layer means the work ended without an
// answer and becomes the ended_unexpectedly failure; an inner error is the service's own and is
// passed on. encode runs only when both hold, so it needs no error path.
template <class Blocking, class Encode>
Outcome suggestion_answer(Blocking&& result, Encode&& encode) {
    if (!result) return core_failure(ended_unexpectedly());
    if (!*result) return core_failure(std::move(*result).error());
    return encode(**result);
}

Outcome list_suggestions(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    // The closure captures this handle and the thread id by value, so it refers to nothing in this
    // frame.
    auto service = app->chat;
    return suggestion_answer(in.run_blocking([service, thread_id] { return service->pending_commitment_suggestions(thread_id); }),
                  [](const auto& views) { return json::Value(commitment_suggestions::to_json(views)); });
}

Outcome approve_suggestion(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("suggestionId"));
    auto what = TRY(in.arg<std::string>("what"));
    auto to_whom = TRY(in.arg<std::string>("toWhom"));
    auto due_date = TRY(in.arg<std::string>("dueDate"));
    // Checked after the arguments are read and before the pool is used: a missing argument is
    // reported as such even when writing is refused, and a refusal never reaches the service.
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto service = app->chat;
    // The three edited texts go to the service just as the page sent them; nothing here trims them
    // or checks the date.
    return suggestion_answer(in.run_blocking([service, id, what, to_whom, due_date] {
                      return service->approve_commitment_suggestion(id, what, to_whom, due_date);
                  }),
                  [](const std::string& commitment_id) { return json::Value(commitment_id); });
}

Outcome dismiss_suggestion(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("suggestionId"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto service = app->chat;
    // The monostate gives suggestion_answer an inner value to dereference and hand to encode. The
    // TRY inside returns the service's error from the closure, not from the command.
    auto done = in.run_blocking([service, id]() -> Result<std::monostate> {
        TRY(service->dismiss_commitment_suggestion(id));
        return std::monostate{};
    });
    return suggestion_answer(std::move(done), [](std::monostate) { return json::Value(nullptr); });
}

}  // namespace

void register_commitment_suggestion_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_commitment_suggestions", list_suggestions, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_commitment_approve", approve_suggestion, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_commitment_dismiss", dismiss_suggestion, ipc::CommandFailure(ended_unexpectedly()));
}

}  // namespace tolvar::commands::chat
