// chat_attach, chat_attachment_delete and chat_context_usage.
#include "chat/attachments.h"
#include "chat/service/scaffold.h"
#include "chat/thread_store.h"
#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "commands/threads.h"
#include "content_uri/picked.h"
#include "ipc/failure.h"
#include "startup/state.h"

namespace tolvar::commands::chat {

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

CoreError reading_ended() { return errors::InvalidChatOperation{"reading the file ended unexpectedly"}; }

Outcome attach(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    // The file is stored apart from any chat; a chat named must exist.
    auto thread_id = TRY(in.optional_arg<std::string>("threadId"));
    auto path = TRY(in.arg<std::string>("path"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto service = app->chat;
    auto db = store->db;
    auto stored = in.run_blocking([service, db, thread_id, path]() -> Result<tolvar::chat::AttachmentFileView> {
        if (thread_id)
            TRY(tolvar::chat::service::run_step<tolvar::chat::Thread>(
                *db, [&](db::Connection& conn) { return tolvar::chat::ThreadStore(conn).get(*thread_id); }));
        if (content_uri::is_content_uri(path))
            return std::unexpected(CoreError(errors::InvalidChatOperation{"This file cannot be opened here."}));
        return service->attach(path);
    });
    if (!stored) return core_failure(reading_ended());
    if (!*stored) return core_failure(std::move(*stored).error());
    return tolvar::chat::to_json(**stored);
}

// A question too long for the model, kept as a text file to attach instead.
Outcome attach_text(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto name = TRY(in.arg<std::string>("name"));
    auto text = TRY(in.arg<std::string>("text"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto service = app->chat;
    auto stored = in.run_blocking([service, name, text] { return service->attach_text(name, text); });
    if (!stored) return core_failure(reading_ended());
    if (!*stored) return core_failure(std::move(*stored).error());
    return tolvar::chat::to_json(**stored);
}

Outcome attachment_delete(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    if (auto done = app->chat->attachment_delete(id); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

Outcome context_usage(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    // No thread: a new chat, whose meter still shows the engine's window.
    auto thread_id = TRY(in.optional_arg<std::string>("threadId")).value_or(std::string());
    auto draft = TRY(in.arg<std::string>("draft"));
    auto files = TRY(in.optional_arg<std::vector<std::string>>("attachmentIds")).value_or(std::vector<std::string>{});
    auto service = app->chat;
    auto usage = in.run_blocking([service, thread_id, draft, files] { return service->context_usage(thread_id, draft, files); });
    if (!usage) return core_failure(ended_unexpectedly());
    if (!*usage) return core_failure(std::move(*usage).error());
    return json::Value{{"used", (*usage)->used}, {"limit", (*usage)->limit}, {"budget", (*usage)->budget},
                       {"history", (*usage)->history},
                       {"pictures", (*usage)->pictures},
                       {"summarisable", (*usage)->summarisable}};
}

}  // namespace

void register_attachment_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_attach", attach, ipc::CommandFailure(reading_ended()));
    registry.add("chat_attach_text", attach_text, ipc::CommandFailure(reading_ended()));
    registry.add("chat_attachment_delete", attachment_delete);
    registry.add("chat_context_usage", context_usage, ipc::CommandFailure(ended_unexpectedly()));
}

}  // namespace tolvar::commands::chat
