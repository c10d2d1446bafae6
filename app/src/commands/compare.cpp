/*
 * Runs the two-model comparison commands on the blocking pool and turns their results into answers
 * for the page. Sending wraps each side's channel in a sink, and both sinks share one group that
 * stands for the whole comparison. The replies travel through those sinks, while the command
 * itself answers with the message ids. Keeping and closing hand their results to answer_views, and
 * closing also repairs the running-answer count. All three commands ask for a write refusal before
 * any work starts.
 */
#include "commands/compare.h"

#include "answer/answer.h"
#include "chat_app/chat_app.h"
#include "chat/model_ref.h"
#include "chat/view.h"
#include "commands/chat.h"
#include "ipc/failure.h"
#include "startup/state.h"

namespace tolvar::ipc {

// A required model reference: null is refused, not read as "none".
template <>
struct Decode<tolvar::chat::ModelRefView> {
    // The null check has to come first: the last line dereferences both the result and the
    // optional inside it, and an optional read as "none" would hold nothing to move out. A
    // malformed reference keeps the reader's own error.
    static Parsed<tolvar::chat::ModelRefView> from(const json::Value& v) {
        if (v.is_null()) return std::unexpected(json::invalid_type(v, "struct ModelRefView"));
        auto read = tolvar::chat::read_optional_model_ref(v);
        if (!read) return std::unexpected(read.error());
        return std::move(**read);
    }
};

}  // namespace tolvar::ipc

namespace tolvar::commands::chat {

namespace cs = tolvar::chat::service;

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using tolvar::chat::ModelRefView;

Outcome compare_send(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto request = TRY(read_message_args(in));
    auto left = TRY(in.arg<ModelRefView>("left"));
    auto right = TRY(in.arg<ModelRefView>("right"));
    auto left_channel = TRY(in.channel("leftEvents"));
    auto right_channel = TRY(in.channel("rightEvents"));
    // This must stay above start_group, so that a refused write returns before any comparison has
    // been counted.
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));

    // The comparison is one answer from here on; its sides never count themselves.
    auto group = answer::start_group();
    std::shared_ptr<cs::ChatEventSink> left_sink = std::make_shared<ChannelSink>(std::move(left_channel), group);
    std::shared_ptr<cs::ChatEventSink> right_sink = std::make_shared<ChannelSink>(std::move(right_channel), group);
    // From here only the two sinks hold the group. Kept until the function returned, this handle
    // would delay the release that a refusal makes inside the closure.
    group.reset();
    // The sinks are moved in, so no copy stays behind in this frame, and the closure is mutable
    // because it resets them itself.
    auto started = in.run_blocking([service = app->chat, request = std::move(request), left = std::move(left),
                                    right = std::move(right), left_sink = std::move(left_sink),
                                    right_sink = std::move(right_sink)]() mutable {
        auto outcome = service->compare_send(request, left, right, left_sink, right_sink);
        // After a refusal these were the last references: the comparison's count is released here.
        left_sink.reset();
        right_sink.reset();
        return outcome;
    });
    if (!started) return core_failure(ended_unexpectedly());
    if (!*started) return core_failure(std::move(*started).error());
    const auto& ids = **started;
    return json::Value{{"userMessageId", ids.user_message_id},
                       {"leftMessageId", ids.left_message_id},
                       {"rightMessageId", ids.right_message_id},
                       {"parallel", ids.parallel}};
}

Outcome compare_keep(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto keep_id = TRY(in.arg<std::string>("keepId"));
    // Both ids are plain strings: swapped in the service call below they would still compile, and
    // the wrong answer would be kept.
    auto discard_id = TRY(in.arg<std::string>("discardId"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    return answer_views(in.run_blocking([service = app->chat, keep_id = std::move(keep_id),
                                         discard_id = std::move(discard_id)] {
        return service->compare_keep(keep_id, discard_id);
    }));
}

Outcome compare_close(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto user_message_id = TRY(in.arg<std::string>("userMessageId"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    return answer_views(in.run_blocking([service = app->chat, thread_id = std::move(thread_id),
                                         user_message_id = std::move(user_message_id)] {
        // The result is held while the count is repaired, so the repair runs whether or not
        // closing succeeded and does not change the answer. It has to follow the close, since
        // before it the sides may still be running.
        auto closed = service->compare_close(thread_id, user_message_id);
        // Both sides were told to stop: a count they left behind is repaired.
        answer::end_if_idle(*service);
        return closed;
    }));
}

}  // namespace

void register_chat_compare_commands(ipc::BodyRegistry& registry) {
    const ipc::CommandFailure unexpected(ended_unexpectedly());
    registry.add("chat_compare_send", compare_send, unexpected);
    registry.add("chat_compare_keep", compare_keep, unexpected);
    registry.add("chat_compare_close", compare_close, unexpected);
}

}  // namespace tolvar::commands::chat
