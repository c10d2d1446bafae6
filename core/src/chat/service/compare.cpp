#include "chat/service/compare.h"

#include <array>

#include "chat/rows.h"
#include "chat/thread_store.h"
#include "chat/service/service.h"
#include "chat/view.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

constexpr auto close_wait = std::chrono::seconds(30);
constexpr auto close_poll = std::chrono::milliseconds(10);

constexpr std::array system_models{"system-phi-silica", "system-gemini-nano", "system-gemini-nano-fast",
                                   "system-apple-intelligence"};

CoreError not_a_pair() { return chat::rows::refused("these two replies are not a comparison"); }

struct ComparedTurn {
    Message user;
    Message left;
    Message right;
};

struct ComparePair {
    Message kept;
    std::optional<Message> discarded;  // absent when already deleted
};

}  // namespace

CompareResource compare_resource(const ModelRefView& ref) {
    if (ref.provider == "local") {
        for (std::string_view id : system_models)
            if (ref.model == id) return {CompareResourceKind::system_model, {}};
        return {CompareResourceKind::local_engine, {}};
    }
    if (ref.provider.size() >= 5 && ref.provider.starts_with("link:"))
        return {CompareResourceKind::linked_device, ref.provider};
    return {};
}

bool can_run_in_parallel(const ModelRefView& left, const ModelRefView& right) {
    const auto a = compare_resource(left);
    const auto b = compare_resource(right);
    if (a.kind == CompareResourceKind::none || b.kind == CompareResourceKind::none) return false;
    if (a.kind != b.kind) return true;
    return a.kind == CompareResourceKind::linked_device && a.device != b.device;
}

Result<CompareStarted> ChatService::compare_send(const SendRequest& request, const ModelRefView& left,
                                                 const ModelRefView& right, SharedSink left_sink,
                                                 SharedSink right_sink) {
    if (utf8::trim(request.text).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(rows::within(request.text, max_message_chars));
    if (left == right) return std::unexpected(chat::rows::refused("pick two different models to compare"));
    auto& in = *inner_;
    TRY(route_for(in, left));
    TRY(route_for(in, right));
    TRY(ensure_not_busy(request.thread_id));

    // One transaction, as for a plain send: a failure leaves no question
    // with placeholders that no reply thread will ever finish.
    auto turn = TRY(run_step<ComparedTurn>(*in.db, [&](db::Connection& conn) -> Result<ComparedTurn> {
        auto savepoint = db::Savepoint::begin(conn, "compare_turn");
        if (!savepoint) return std::unexpected(CoreError::from_sqlite(savepoint.error()));
        // Looked up under the connection, as for a plain send.
        auto checked = TRY(check_attachments(in, request.attachment_ids));
        auto thread = TRY(ThreadStore(conn).get(request.thread_id));
        if (thread.title.empty()) TRY(ThreadStore(conn).rename(request.thread_id, fallback_title(request.text)));
        MessageStore messages(conn);
        NewMessage question;
        question.content = request.text;
        question.attachments_json = checked.json;
        std::optional<std::string_view> parent;
        if (thread.active_leaf_id) parent = *thread.active_leaf_id;
        ComparedTurn stored;
        stored.user = TRY(messages.append_step(request.thread_id, parent, question));
        // The left reply is stored first, so it is the first sibling; the right one ends as the active leaf.
        stored.left = TRY(messages.append_step(request.thread_id, stored.user.id, NewMessage::empty()));
        stored.right = TRY(messages.append_step(request.thread_id, stored.user.id, NewMessage::empty()));
        TRY(messages.mark_compare_answer(stored.left.id));
        TRY(messages.mark_compare_answer(stored.right.id));
        if (auto r = savepoint->commit(); !r) return std::unexpected(CoreError::from_sqlite(r.error()));
        return stored;
    }));

    const bool parallel = can_run_in_parallel(left, right);
    auto left_job = TRY(
        prepare_reply(turn.user.id, turn.left, request.text, request.params, std::nullopt, left, std::nullopt, std::nullopt));
    auto right_job = prepare_reply(turn.user.id, turn.right, request.text, request.params, std::nullopt, right,
                                   std::nullopt, std::nullopt);
    if (!right_job) {
        // The chat went away between the two: the left side never starts either.
        in.end_stream(left_job->message_id);
        return std::unexpected(std::move(right_job).error());
    }
    if (parallel) {
        spawn_jobs(Batch{{std::move(left_job), std::move(left_sink)}});
        spawn_jobs(Batch{{std::move(*right_job), std::move(right_sink)}});
    } else {
        spawn_jobs(Batch{{std::move(left_job), std::move(left_sink)}, {std::move(*right_job), std::move(right_sink)}});
    }
    return CompareStarted{turn.user.id, turn.left.id, turn.right.id, parallel};
}

Result<std::vector<MessageView>> ChatService::compare_keep(std::string_view keep_id, std::string_view discard_id) {
    if (keep_id == discard_id) return std::unexpected(not_a_pair());
    auto& in = *inner_;
    auto pair = TRY(run_step<ComparePair>(*in.db, [&](db::Connection& conn) -> Result<ComparePair> {
        MessageStore messages(conn);
        ComparePair out{TRY(messages.get(keep_id)), std::nullopt};
        if (out.kept.role != Role::assistant || !TRY(messages.is_compare_answer(keep_id)))
            return std::unexpected(not_a_pair());
        auto discarded = messages.get(discard_id);
        if (!discarded) {
            if (!discarded.error().is<errors::UnknownMessage>()) return std::unexpected(std::move(discarded.error()));
            return out;
        }
        if (!TRY(messages.is_compare_answer(discard_id))) return std::unexpected(not_a_pair());
        out.discarded = std::move(*discarded);
        return out;
    }));
    const auto& kept = pair.kept;
    if (!kept.parent_id) return std::unexpected(not_a_pair());
    if (const auto& other = pair.discarded;
        other && (other->role != Role::assistant || other->thread_id != kept.thread_id || other->parent_id != kept.parent_id))
        return std::unexpected(not_a_pair());
    if (thread_is_streaming(kept.thread_id))
        return std::unexpected(chat::rows::refused("this chat is still writing a reply; stop it first"));

    return run_step<std::vector<MessageView>>(*in.db, [&](db::Connection& conn) -> Result<std::vector<MessageView>> {
        MessageStore messages(conn);
        if (pair.discarded) TRY(messages.delete_subtree(kept.thread_id, pair.discarded->id));
        auto leaf = TRY(messages.leaf_under(kept.id));
        TRY(messages.set_active_leaf(kept.thread_id, leaf));
        return active_branch_views(conn, kept.thread_id);
    });
}

Result<std::vector<MessageView>> ChatService::compare_close(std::string_view thread_id,
                                                            std::string_view user_message_id) {
    auto& in = *inner_;
    auto replies = TRY(run_step<std::vector<std::string>>(*in.db, [&](db::Connection& conn) -> Result<std::vector<std::string>> {
        MessageStore messages(conn);
        auto question = TRY(messages.get(user_message_id));
        if (question.thread_id != thread_id || question.role != Role::user) return std::unexpected(not_a_pair());
        std::string at = TRY(messages.leaf_under(user_message_id));
        if (at == question.id) return std::vector<std::string>{};
        // Walk up to the reply on the newest path, then take it with its siblings.
        while (true) {
            auto row = TRY(messages.get(at));
            if (row.parent_id == question.id) break;
            if (!row.parent_id) return std::vector<std::string>{};
            at = *row.parent_id;
        }
        std::vector<std::string> ids;
        for (auto& sibling : TRY(messages.siblings(at))) ids.push_back(std::move(sibling.id));
        return ids;
    }));

    {
        std::lock_guard lock(in.streams_mutex);
        for (const auto& id : replies)
            if (auto it = in.streams.find(id); it != in.streams.end()) service::stop(it->second.stop);
    }
    // No lock is held between looks: the reply threads need the registry and the store to end.
    const auto& clock = *in.seams.clock;
    const auto deadline = clock.now() + close_wait;
    while (thread_is_streaming(thread_id) && clock.now() < deadline) clock.sleep_for(close_poll);

    return run_step<std::vector<MessageView>>(*in.db, [&](db::Connection& conn) -> Result<std::vector<MessageView>> {
        MessageStore messages(conn);
        std::vector<Message> read;
        for (const auto& id : replies)
            if (auto row = messages.get(id)) read.push_back(std::move(*row));
        for (const auto& row : read)
            if (row.content.empty() && TRY(messages.is_compare_answer(row.id)))
                TRY(messages.delete_subtree(thread_id, row.id));
        std::optional<std::string> leaf;
        for (auto it = read.rbegin(); it != read.rend(); ++it)
            if (!it->content.empty()) {
                leaf = TRY(messages.leaf_under(it->id));
                break;
            }
        TRY(messages.set_active_leaf(thread_id, leaf ? std::string_view(*leaf) : user_message_id));
        return active_branch_views(conn, thread_id);
    });
}

}  // namespace tolvar::chat::service
