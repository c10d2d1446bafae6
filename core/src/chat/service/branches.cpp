// The message tree on the person's request: regenerate, continue on this
// device, edit, switch versions, and the shown path with its tidy-up of
// abandoned comparisons. The new reply of the first three runs through the
// same tail as a send (prepare_reply, then its own thread).
#include <algorithm>
#include <array>

#include "chat/message_store.h"
#include "chat/rows.h"
#include "chat/service/service.h"
#include "chat/thread_store.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

CoreError refused(std::string reason) { return errors::InvalidChatOperation{std::move(reason)}; }

constexpr std::string_view not_continuable = "only a reply that failed on a cloud model can be continued on this device";

// The failure codes of a chat server's reply that the model on this device
// may answer instead.
constexpr std::array<std::string_view, 14> continuable_codes{
    "offline",         "timeout",        "not_found",       "empty_reply",      "key_rejected",
    "rate_limited",    "server_error",   "consent_denied",  "request_refused",  "consent_expired",
    "network_blocked", "cloud_unavailable", "conversation_too_long", "network_ledger_unwritable"};

bool failed_on_chat_server(const Message& reply) {
    if (!reply.model_ref) return false;
    const std::string_view ref = *reply.model_ref;
    const auto slash = ref.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == ref.size()) return false;
    if (!ref.substr(0, slash).starts_with("cloud:")) return false;
    if (reply.role != Role::assistant) return false;
    const std::string code = reply.notice_kind.value_or("");
    return std::ranges::find(continuable_codes, std::string_view(code)) != continuable_codes.end();
}

struct Rows {
    Message user;
    Message reply;
};

// A new empty version of the reply beside the old one, answered anew.
Result<Rows> regenerate_rows(db::Connection& conn, const Message& reply) {
    TRY(ThreadStore(conn).get(reply.thread_id));
    if (!reply.parent_id) return std::unexpected(refused("this reply does not follow a message of yours"));
    MessageStore messages(conn);
    auto fresh = TRY(messages.regenerate(reply.thread_id, reply.id));
    auto user = TRY(messages.get(*reply.parent_id));
    return Rows{std::move(user), std::move(fresh)};
}

}  // namespace

// Removes the empty answers of a comparison nobody decided. An answer that
// failed keeps its row: its error finish or notice is all the person has
// to see why that side wrote nothing.
Result<> tidy_compare(db::Connection& conn, std::string_view thread_id) {
    // Only an empty, ended comparison answer is ever removed; a chat without
    // one (nearly every chat) is not walked.
    if (!TRY(rows::exists(conn,
                          "SELECT 1 FROM message WHERE thread_id = ?1 AND compare_answer = 1 AND content = '' AND "
                          "finish IS NOT NULL AND finish <> 'error' AND notice_kind IS NULL",
                          thread_id)))
        return {};
    MessageStore messages(conn);
    auto path = TRY(messages.active_path(thread_id));
    for (const auto& message : path) {
        if (message.role != Role::assistant) continue;
        auto siblings = TRY(messages.siblings(message.id));
        if (siblings.size() < 2) continue;
        bool any_stayed = false;
        bool path_cut = false;  // the shown answer itself went, and all below it
        for (const auto& sibling : siblings) {
            const bool keeps = !sibling.content.empty() || !sibling.finish || *sibling.finish == "error" ||
                               sibling.notice_kind.has_value();
            if (keeps || !TRY(messages.is_compare_answer(sibling.id))) {
                any_stayed = true;
                continue;
            }
            TRY(messages.delete_subtree(thread_id, sibling.id));
            path_cut = path_cut || sibling.id == message.id;
        }
        if (!any_stayed && message.parent_id) TRY(messages.set_active_leaf(thread_id, *message.parent_id));
        if (path_cut) break;
    }
    return {};
}

Result<SentIds> ChatService::start_one_reply(const Message& user, const Message& reply, std::string text,
                                             std::optional<GenerationParamsView> params,
                                             std::optional<std::pair<std::string, std::string>> on_device,
                                             std::optional<bool> thinking, SharedSink sink) {
    auto job = TRY(prepare_reply(user.id, reply, std::move(text), std::move(params), std::move(on_device), std::nullopt,
                                 thinking, std::nullopt));
    SentIds ids{job->message_id, job->user_message_id};
    Batch batch;
    batch.emplace_back(std::move(job), std::move(sink));
    spawn_jobs(std::move(batch));
    return ids;
}

Result<SentIds> ChatService::regenerate_with_thinking(std::string_view message_id,
                                                      std::optional<GenerationParamsView> params,
                                                      std::optional<bool> thinking, SharedSink sink) {
    // Thinking off is also how a reply that is still only thinking gets an
    // answer at once: that reply is stopped, and the busy check below waits
    // for it to end.
    if (thinking == false) stop(message_id);
    auto& in = *inner_;
    auto reply = TRY(run_step<Message>(*in.db, [&](db::Connection& conn) { return MessageStore(conn).get(message_id); }));
    TRY(ensure_not_busy(reply.thread_id));
    auto rows = TRY(run_step<Rows>(*in.db, [&](db::Connection& conn) { return regenerate_rows(conn, reply); }));
    return start_one_reply(rows.user, rows.reply, rows.user.content, std::move(params), std::nullopt, thinking,
                           std::move(sink));
}

Result<SentIds> ChatService::regenerate_on_device(std::string_view message_id,
                                                  std::optional<GenerationParamsView> params, SharedSink sink) {
    auto& in = *inner_;
    auto reply = TRY(run_step<Message>(*in.db, [&](db::Connection& conn) { return MessageStore(conn).get(message_id); }));
    if (!failed_on_chat_server(reply)) return std::unexpected(refused(std::string(not_continuable)));
    TRY(ensure_not_busy(reply.thread_id));
    auto rows = TRY(run_step<Rows>(*in.db, [&](db::Connection& conn) { return regenerate_rows(conn, reply); }));
    std::pair<std::string, std::string> on_device{reply.model_label.value_or("the cloud provider"),
                                                  reply.notice_kind.value_or("")};
    return start_one_reply(rows.user, rows.reply, rows.user.content, std::move(params), std::move(on_device),
                           std::nullopt, std::move(sink));
}

Result<SentIds> ChatService::edit(std::string_view message_id, std::string text,
                                  std::optional<GenerationParamsView> params, SharedSink sink) {
    auto& in = *inner_;
    auto original = TRY(run_step<Message>(*in.db, [&](db::Connection& conn) { return MessageStore(conn).get(message_id); }));
    // The busy refusal comes first, even for a message that is not editable.
    TRY(ensure_not_busy(original.thread_id));
    if (original.role != Role::user) return std::unexpected(refused("only your own messages can be edited"));
    auto rows = TRY(run_step<Rows>(*in.db, [&](db::Connection& conn) -> Result<Rows> {
        TRY(ThreadStore(conn).get(original.thread_id));
        MessageStore messages(conn);
        auto copy = TRY(messages.edit_as_new_branch(original.thread_id, original.id, text));
        auto placeholder = TRY(messages.append(original.thread_id, copy.id, NewMessage::empty()));
        return Rows{std::move(copy), std::move(placeholder)};
    }));
    // The saved prompt cache still holds the text edited away.
    clear_slots_of(original.thread_id);
    return start_one_reply(rows.user, rows.reply, std::move(text), std::move(params), std::nullopt, std::nullopt,
                           std::move(sink));
}

Result<std::vector<MessageView>> ChatService::switch_branch(std::string_view message_id, std::int32_t direction) {
    auto& in = *inner_;
    auto message = TRY(run_step<Message>(*in.db, [&](db::Connection& conn) { return MessageStore(conn).get(message_id); }));
    if (thread_is_streaming(message.thread_id))
        return std::unexpected(refused("this chat is still writing a reply; stop it first"));
    auto views = TRY(run_step<std::vector<MessageView>>(*in.db, [&](db::Connection& conn) -> Result<std::vector<MessageView>> {
        MessageStore messages(conn);
        auto siblings = TRY(messages.siblings(message.id));
        const auto found = std::ranges::find(siblings, message.id, &Message::id);
        const std::ptrdiff_t j = found == siblings.end() ? 0 : found - siblings.begin();
        const std::ptrdiff_t step = direction < 0 ? -1 : direction > 0 ? 1 : 0;
        const std::ptrdiff_t last = siblings.empty() ? 0 : static_cast<std::ptrdiff_t>(siblings.size()) - 1;
        const std::ptrdiff_t target = std::clamp<std::ptrdiff_t>(j + step, 0, last);
        if (target != j) TRY(messages.switch_to_version(message.thread_id, siblings[target].id));
        return active_branch_views(conn, message.thread_id);
    }));
    mark_missing_files(views);
    return views;
}

Result<std::vector<MessageView>> ChatService::messages(std::string_view thread_id, std::optional<MessagePage> page) {
    auto& in = *inner_;
    if (!thread_is_streaming(thread_id))
        TRY(run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            TRY(tidy_compare(conn, thread_id));
            return std::monostate{};
        }));
    auto views = TRY(run_step<std::vector<MessageView>>(*in.db, [&](db::Connection& conn) {
        if (!page) return active_branch_views(conn, thread_id);
        std::optional<std::string_view> before;
        if (page->before) before = *page->before;
        return branch_page_views(conn, thread_id, page->limit, before);
    }));
    mark_missing_files(views);
    return views;
}

void ChatService::mark_missing_files(std::vector<MessageView>& views) {
    auto& files = inner_->attachments;
    if (!files) return;
    for (auto& view : views)
        for (auto& a : view.attachments) a.missing = !files->get(a.id);
}

}  // namespace tolvar::chat::service
