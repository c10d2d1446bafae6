#include "chat/service/waiting.h"

#include "chat/message_store.h"
#include "chat/rows.h"
#include "chat/service/service.h"
#include "chat/thread_store.h"
#include "utf8.h"

namespace tolvar::chat::service {

json::Value to_json(const WaitingView& view) {
    return json::Value{{"threadId", view.thread_id}, {"userMessageId", view.user_message_id}};
}

namespace {

CoreError from_sqlite(const db::SqlResult<>& failed) { return CoreError::from_sqlite(failed.error()); }

void drop_entries(Inner& in, std::string_view message_id) {
    std::lock_guard lock(in.waiting_mutex);
    std::erase_if(in.waiting, [&](const WaitingEntry& e) { return e.message_id == message_id; });
}

std::optional<WaitingEntry> take_entry(Inner& in, std::string_view message_id) {
    std::lock_guard lock(in.waiting_mutex);
    auto it = std::ranges::find_if(in.waiting, [&](const WaitingEntry& e) { return e.message_id == message_id; });
    if (it == in.waiting.end()) return std::nullopt;
    WaitingEntry entry = std::move(*it);
    in.waiting.erase(it);
    return entry;
}

// The chat's model reference; a failed read counts as none.
std::optional<std::string> thread_model_ref(Inner& in, std::string_view thread_id) {
    auto ref = run_step<std::optional<std::string>>(*in.db, [&](db::Connection& conn) -> Result<std::optional<std::string>> {
        auto thread = TRY(ThreadStore(conn).get(thread_id));
        return chat_model_ref(conn, thread);
    });
    return ref ? *ref : std::nullopt;
}

// Clears the mark only while it is set, then stores the reply placeholder;
// none when the message was withdrawn or taken meanwhile.
Result<std::optional<Message>> claim(db::ChatDb& db, const Message& user) {
    return run_step<std::optional<Message>>(db, [&](db::Connection& conn) -> Result<std::optional<Message>> {
        auto savepoint = db::Savepoint::begin(conn, "claim_waiting");
        if (!savepoint) return std::unexpected(CoreError::from_sqlite(savepoint.error()));
        MessageStore messages(conn);
        if (!TRY(messages.clear_waiting(user.id))) return std::nullopt;
        // A failed placeholder rolls the claim back: the mark stays.
        auto reply = TRY(messages.append_step(user.thread_id, user.id, NewMessage::empty()));
        if (auto r = savepoint->commit(); !r) return std::unexpected(from_sqlite(r));
        return reply;
    });
}

}  // namespace

Result<WaitingView> ChatService::send_waiting(const SendRequest& request, SharedSink sink) {
    if (utf8::trim(request.text).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(rows::within(request.text, max_message_chars));
    TRY(ensure_not_busy(request.thread_id));
    auto& in = *inner_;
    // One transaction: a park that fails stores nothing, so no question is
    // left behind that neither waits nor has an answer.
    return run_step<WaitingView>(*in.db, [&](db::Connection& conn) -> Result<WaitingView> {
        auto savepoint = db::Savepoint::begin(conn, "park_waiting");
        if (!savepoint) return std::unexpected(CoreError::from_sqlite(savepoint.error()));
        auto checked = TRY(check_attachments(in, request.attachment_ids));
        auto thread = TRY(ThreadStore(conn).get(request.thread_id));
        TRY(ensure_not_waiting(conn, request.thread_id));
        if (thread.title.empty()) TRY(ThreadStore(conn).rename(request.thread_id, fallback_title(request.text)));
        NewMessage user;
        user.content = request.text;
        user.attachments_json = checked.json;
        std::optional<std::string_view> parent;
        if (thread.active_leaf_id) parent = *thread.active_leaf_id;
        MessageStore messages(conn);
        auto stored = TRY(messages.append_step(request.thread_id, parent, user));
        {
            std::lock_guard lock(in.waiting_mutex);
            in.waiting.push_back(WaitingEntry{stored.id, request.text, request.pages, request.params,
                                              request.instruction, sink, request.search_web, request.thinking});
        }
        auto marked = messages.mark_waiting(stored.id);
        if (marked) {
            if (auto r = savepoint->commit(); !r) marked = std::unexpected(from_sqlite(r));
        }
        if (!marked) {
            drop_entries(in, stored.id);
            return std::unexpected(std::move(marked).error());
        }
        return WaitingView{request.thread_id, stored.id};
    });
}

Result<std::size_t> ChatService::flush_waiting(const IsReady& is_ready) {
    auto& in = *inner_;
    // Two flushes at once could each take one of two parked messages of the
    // same chat before either reply is registered, and write two answers
    // into one chat together.
    std::lock_guard flushing(in.flush_mutex);
    auto parked = TRY(run_step<std::vector<Message>>(*in.db, [](db::Connection& conn) {
        return MessageStore(conn).waiting();
    }));
    Batch batch;
    std::optional<CoreError> failed;
    for (const auto& user : parked) {
        // Preparing a reply registers its stream, so a second parked message
        // of a chat just taken is skipped here too.
        if (thread_is_streaming(user.thread_id)) continue;
        if (!is_ready(thread_model_ref(in, user.thread_id))) continue;
        auto claimed = claim(*in.db, user);
        if (!claimed) {
            failed = std::move(claimed).error();
            break;
        }
        if (!*claimed) continue;
        auto entry = take_entry(in, user.id);
        if (!entry) {
            // Parked before a restart: the stored text, no options.
            WaitingEntry fallback;
            fallback.text = user.content;
            auto background = in.background_sink.get();
            fallback.sink = background ? *background : std::make_shared<waiting::NoSink>();
            entry = std::move(fallback);
        }
        auto prepared = prepare_reply(user.id, **claimed, std::move(entry->text), std::move(entry->params), std::nullopt,
                                      std::nullopt, entry->thinking, std::move(entry->instruction));
        // Refused only for a chat being deleted, whose rows are going with it.
        if (!prepared) continue;
        auto job = std::move(*prepared);
        job->pages = std::move(entry->pages);
        job->search_web = entry->search_web;
        batch.emplace_back(std::move(job), std::move(entry->sink));
    }
    const std::size_t started = batch.size();
    if (!batch.empty()) spawn_jobs(std::move(batch));
    if (failed) return std::unexpected(std::move(*failed));
    return started;
}

Result<bool> ChatService::waiting_remove(std::string_view message_id) {
    auto& in = *inner_;
    auto removed = run_step<bool>(*in.db, [&](db::Connection& conn) -> Result<bool> {
        MessageStore messages(conn);
        auto message = messages.get(message_id);
        if (!message || message->finish != "waiting") return false;
        if (!TRY(messages.clear_waiting(message_id))) return false;
        if (auto deleted = messages.delete_subtree(message->thread_id, message_id); !deleted) {
            // Not withdrawn after all: the question keeps waiting rather
            // than staying without mark and without answer.
            (void)messages.mark_waiting(message_id);
            return std::unexpected(std::move(deleted).error());
        }
        return true;
    });
    drop_entries(in, message_id);
    return removed;
}

Result<std::vector<WaitingView>> ChatService::waiting_messages() {
    return run_step<std::vector<WaitingView>>(*inner_->db, [](db::Connection& conn) -> Result<std::vector<WaitingView>> {
        auto parked = TRY(MessageStore(conn).waiting());
        std::vector<WaitingView> views;
        views.reserve(parked.size());
        for (auto& m : parked) views.push_back(WaitingView{std::move(m.thread_id), std::move(m.id)});
        return views;
    });
}

}  // namespace tolvar::chat::service
