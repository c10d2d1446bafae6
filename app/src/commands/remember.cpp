// The chat's Remember commands: a typed fact, one of the person's messages,
// and the proposals still waiting in a chat; each answers proposal cards.
#include "chat/proposal_view.h"
#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "commands/threads.h"
#include "memory/home.h"
#include "memory/records.h"
#include "startup/state.h"

namespace tolvar::commands::chat {
namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;

template <class Blocking>
Outcome answer_proposals(Blocking&& views) {
    if (!views) return core_failure(ended_unexpectedly());
    if (!*views) return core_failure(std::move(*views).error());
    return tolvar::chat::to_json(**views);
}

Outcome remember_text(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto text = TRY(in.arg<std::string>("text"));
    auto kind = TRY(in.optional_record<MemoryKind>("kind", tolvar::memory::read_memory_kind));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto service = app->chat;
    return answer_proposals(in.run_blocking([service, text, kind] { return service->remember_text(text, kind); }));
}

Outcome remember_message(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("messageId"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto service = app->chat;
    return answer_proposals(in.run_blocking([service, id] { return service->remember_message(id); }));
}

Outcome proposals(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto service = app->chat;
    return answer_proposals(in.run_blocking([service, thread_id] { return service->proposals(thread_id); }));
}

// A paste from another AI app; the text goes on untrimmed, since its length
// limit counts what was pasted.
Outcome bring_memories(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto text = TRY(in.arg<std::string>("text"));
    auto source = TRY(in.record<tolvar::memory::SourceApp>("source", tolvar::memory::home::read_source_app));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto service = app->chat;
    auto preview = in.run_blocking([service, text, source] { return service->bring_memories(text, source); });
    if (!preview) return core_failure(ended_unexpectedly());
    if (!*preview) return core_failure(std::move(*preview).error());
    return tolvar::chat::bring::to_json(**preview);
}

}  // namespace

void register_remember_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_remember_text", remember_text, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_remember_message", remember_message, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_proposals", proposals, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_bring_memories", bring_memories, ipc::CommandFailure(ended_unexpectedly()));
}

}  // namespace tolvar::commands::chat
