#include "commands/chat.h"

#include "chat_app/chat_app.h"
#include "chat/view.h"
#include "ipc/failure.h"
#include "quick_ask/ask_sink.h"
#include "startup/state.h"

namespace tolvar::commands::chat {

namespace cs = tolvar::chat::service;
namespace view = tolvar::chat;

void ChannelSink::send(cs::ChatEvent event) {
    // The count first: a page that is gone must not leave an answer counted.
    tracker_.observe(event);
    (void)channel_.send(cs::to_json(event));
}

json::Value to_json(const TurnIds& ids) {
    return json::Value{{"messageId", ids.message_id}, {"userMessageId", ids.user_message_id}};
}

Result<QuickAnswer> quick_ask_body(cs::ChatService& service, const std::string& text, const ipc::Channel& channel,
                                   std::optional<std::string> remembered,
                                   const std::function<void(const std::string&)>& on_chat) {
    auto new_chat = [&]() -> Result<std::string> {
        auto thread = TRY(service.thread_create(std::nullopt, std::nullopt, false));
        return thread.id;
    };
    auto send_to = [&](const std::string& thread_id) {
        on_chat(thread_id);
        cs::SendRequest request;
        request.thread_id = thread_id;
        request.text = text;
        return service.send_message(request, std::make_shared<quick_ask::AskSink>(channel), false, false, std::nullopt);
    };
    std::optional<std::string> created;
    if (!remembered) created = TRY(new_chat());
    auto sent = send_to(remembered ? *remembered : *created);
    // The remembered chat was deleted meanwhile: once more in a new one.
    if (!sent && remembered && sent.error().is<errors::UnknownThread>()) {
        created = TRY(new_chat());
        sent = send_to(*created);
    }
    if (!sent) return std::unexpected(std::move(sent).error());
    return QuickAnswer{TurnIds{sent->message_id, sent->user_message_id}, std::move(created)};
}

CoreError ended_unexpectedly() { return errors::InvalidChatOperation{"the operation ended unexpectedly"}; }

std::optional<CoreError> write_refusal(const startup::Startup& startup, startup::Store& store) {
    if (auto refusal = startup.write_readiness(store)) return startup::write_blocked(*refusal);
    return std::nullopt;
}

ipc::Expected<cs::SendRequest> read_message_args(const ipc::Invocation& in) {
    cs::SendRequest request;
    request.thread_id = TRY(in.arg<std::string>("threadId"));
    request.text = TRY(in.arg<std::string>("text"));
    request.attachment_ids = TRY(in.arg<std::vector<std::string>>("attachmentIds"));
    return request;
}

ipc::Expected<cs::SendRequest> read_send_request(const ipc::Invocation& in) {
    auto request = TRY(read_message_args(in));
    request.params = TRY(in.optional_record<view::GenerationParamsView>("params", view::read_generation_params_view));
    request.search_web = TRY(in.optional_arg<bool>("searchWeb")).value_or(false);
    request.pages = TRY(in.optional_record<std::vector<view::PageSource>>("pageSources", view::read_page_sources))
                        .value_or(std::vector<view::PageSource>{});
    return request;
}

json::Value views_json(const std::vector<view::MessageView>& views) {
    json::Value out = json::Value::array();
    for (const auto& v : views) out.push_back(view::to_json(v));
    return out;
}

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

template <class Blocking>
Outcome answer_turn(Blocking&& sent) {
    if (!sent) return core_failure(ended_unexpectedly());
    if (!*sent) return core_failure(std::move(*sent).error());
    return to_json(TurnIds{(*sent)->message_id, (*sent)->user_message_id});
}

Outcome send(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto request = TRY(read_send_request(in));
    const bool web_offline = TRY(in.optional_arg<bool>("webOffline")).value_or(false);
    request.instruction = TRY(in.optional_arg<std::string>("instruction"));
    request.thinking = TRY(in.optional_arg<bool>("thinking"));
    auto override_ref = TRY(in.optional_record<std::optional<view::ModelRefView>>(
        "modelOverride", view::read_optional_model_ref));
    auto channel = TRY(in.channel("onEvent"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto sink = std::make_shared<ChannelSink>(std::move(channel));
    std::optional<view::ModelRefView> model_override = override_ref ? *override_ref : std::nullopt;
    return answer_turn(in.run_blocking(
        [service = app->chat, request = std::move(request), sink = std::move(sink), web_offline, model_override] {
            return service->send_message(request, sink, false, web_offline, model_override);
        }));
}

Outcome edit(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("messageId"));
    auto text = TRY(in.arg<std::string>("text"));
    auto channel = TRY(in.channel("onEvent"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto sink = std::make_shared<ChannelSink>(std::move(channel));
    return answer_turn(in.run_blocking(
        [service = app->chat, message_id = std::move(message_id), text = std::move(text), sink = std::move(sink)] {
            return service->edit(message_id, text, std::nullopt, sink);
        }));
}

Outcome regenerate(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("messageId"));
    const bool on_device = TRY(in.optional_arg<bool>("onDevice")).value_or(false);
    const auto thinking = TRY(in.optional_arg<bool>("thinking"));
    auto channel = TRY(in.channel("onEvent"));
    if (auto refusal = write_refusal(*startup, *store)) return core_failure(std::move(*refusal));
    auto sink = std::make_shared<ChannelSink>(std::move(channel));
    return answer_turn(
        in.run_blocking([service = app->chat, message_id = std::move(message_id), on_device, thinking,
                         sink = std::move(sink)]() -> Result<cs::SentIds> {
            if (on_device) return service->regenerate_on_device(message_id, std::nullopt, sink);
            return service->regenerate_with_thinking(message_id, std::nullopt, thinking, sink);
        }));
}

Outcome stop(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("messageId"));
    app->chat->stop(message_id);
    // A stopped reply sends its own end; this only repairs a count that an
    // answer which never ended left behind.
    answer::end_if_idle(*app->chat);
    return json::Value(nullptr);
}

Outcome switch_branch(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("messageId"));
    const auto direction = TRY(in.arg<std::int32_t>("direction"));
    auto views = app->chat->switch_branch(message_id, direction);
    if (!views) return core_failure(std::move(views).error());
    return views_json(*views);
}

Outcome messages(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    // With a limit, one page: the newest messages above `before`.
    std::optional<cs::MessagePage> page;
    if (auto limit = TRY(in.optional_arg<std::uint32_t>("limit")))
        page = cs::MessagePage{*limit, TRY(in.optional_arg<std::string>("before"))};
    return answer_views(in.run_blocking([service = app->chat, thread_id = std::move(thread_id), page = std::move(page)] {
        return service->messages(thread_id, page);
    }));
}

}  // namespace

void register_chat_turn_commands(ipc::BodyRegistry& registry) {
    const ipc::CommandFailure unexpected(ended_unexpectedly());
    registry.add("chat_send", send, unexpected);
    registry.add("chat_edit", edit, unexpected);
    registry.add("chat_regenerate", regenerate, unexpected);
    registry.add("chat_stop", stop);
    registry.add("chat_switch_branch", switch_branch);
    registry.add("chat_messages", messages, unexpected);
}

}  // namespace tolvar::commands::chat
