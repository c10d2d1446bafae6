#include "commands/agent.h"

#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "ipc/failure.h"
#include "startup/state.h"

namespace tolvar::commands::agent {

namespace cs = tolvar::chat::service;
namespace view = tolvar::chat;

Result<> set_leaf(db::Connection& conn, std::string_view thread_id, std::optional<std::string_view> leaf) {
    if (leaf) return tolvar::chat::MessageStore(conn).set_active_leaf(thread_id, *leaf);
    if (auto ran = conn.execute("UPDATE thread SET active_leaf_id = NULL WHERE id = ?1", thread_id); !ran)
        return std::unexpected(CoreError::from_sqlite(ran.error()));
    return {};
}

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

CoreError refused(std::string reason) { return CoreError(errors::InvalidChatOperation{std::move(reason)}); }

// The replaced question's parent becomes the leaf, so the task is stored
// beside it; answers the leaf to restore.
Result<std::optional<std::string>> step_aside(db::Connection& conn, const std::string& thread_id,
                                              const std::string& replaces) {
    auto question = TRY(tolvar::chat::MessageStore(conn).get(replaces));
    if (question.thread_id != thread_id || question.role != tolvar::chat::Role::user)
        return std::unexpected(refused("only a question of this chat can be replaced"));
    auto thread = TRY(tolvar::chat::ThreadStore(conn).get(thread_id));
    const auto previous = thread.active_leaf_id;
    TRY(set_leaf(conn, thread_id,
                 question.parent_id ? std::optional<std::string_view>(*question.parent_id) : std::nullopt));
    return previous;
}

Result<cs::SentIds> start_task(cs::ChatService& service, db::ChatDb& db, const cs::SendRequest& request,
                               const std::optional<std::string>& replaces, const cs::SharedSink& sink) {
    if (!replaces) return service.send_message(request, sink, true, false, std::nullopt);
    if (service.thread_is_streaming(request.thread_id))
        return std::unexpected(refused("this chat is still writing a reply; stop it first"));
    auto previous = TRY(db.with_conn_mut([&](db::Connection& conn) { return step_aside(conn, request.thread_id, *replaces); }));
    auto sent = service.send_message(request, sink, true, false, std::nullopt);
    if (!sent) {
        TRY(db.with_conn_mut([&](db::Connection& conn) {
            return set_leaf(conn, request.thread_id,
                            previous ? std::optional<std::string_view>(*previous) : std::nullopt);
        }));
        return std::unexpected(std::move(sent).error());
    }
    TRY(db.with_conn_mut([&](db::Connection& conn) {
        return tolvar::chat::MessageStore(conn).delete_subtree(request.thread_id, *replaces);
    }));
    return sent;
}

Outcome start(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto request = TRY(chat::read_message_args(in));
    request.pages = TRY(in.optional_record<std::vector<view::PageSource>>("pageSources", view::read_page_sources))
                        .value_or(std::vector<view::PageSource>{});
    auto replaces = TRY(in.optional_arg<std::string>("replaces"));
    request.instruction = TRY(in.optional_arg<std::string>("instruction"));
    auto channel = TRY(in.channel("onEvent"));
    if (auto refusal = chat::write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto sink = std::make_shared<chat::ChannelSink>(std::move(channel));
    auto sent = in.run_blocking([service = app->chat, db = store->db, request = std::move(request),
                                 replaces = std::move(replaces), sink = std::move(sink)]() -> Result<cs::SentIds> {
        return start_task(*service, *db, request, replaces, sink);
    });
    if (!sent) return core_failure(CoreError(errors::ModelOperation{"the task ended unexpectedly"}));
    if (!*sent) return core_failure(std::move(*sent).error());
    return chat::to_json(chat::TurnIds{(*sent)->message_id, (*sent)->user_message_id});
}

Outcome stop(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("messageId"));
    app->chat->stop(message_id);
    answer::end_if_idle(*app->chat);
    return json::Value(nullptr);
}

}  // namespace

void register_agent_commands(ipc::BodyRegistry& registry) {
    registry.add("agent_start", start, ipc::CommandFailure(CoreError(errors::ModelOperation{"the task ended unexpectedly"})));
    registry.add("agent_stop", stop);
}

}  // namespace tolvar::commands::agent
