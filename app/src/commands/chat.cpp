#include "commands/chat.h"

#include "chat_app/chat_app.h"
#include "chat/view.h"
#include "ipc/failure.h"
#include "startup/state.h"

namespace tolvar::commands::chat {

namespace cs = tolvar::chat::service;

void ChannelSink::send(cs::ChatEvent event) { (void)channel_.send(cs::to_json(event)); }

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

CoreError ended_unexpectedly() { return errors::InvalidChatOperation{"the operation ended unexpectedly"}; }

json::Parsed<std::vector<tolvar::chat::PageSource>> read_pages(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<tolvar::chat::PageSource> pages;
    for (const auto& item : value) {
        if (!item.is_object()) return std::unexpected(json::invalid_type(item, "struct PageSource"));
        tolvar::chat::PageSource page;
        page.url = TRY(json::required_string(item, "url"));
        page.title = TRY(json::required_string(item, "title"));
        page.text = TRY(json::required_string(item, "text"));
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace

ipc::Expected<cs::SendRequest> read_send_request(ipc::Invocation& in) {
    cs::SendRequest request;
    request.thread_id = TRY(in.arg<std::string>("threadId"));
    request.text = TRY(in.arg<std::string>("text"));
    request.attachment_ids = TRY(in.arg<std::vector<std::string>>("attachmentIds"));
    request.params = TRY(in.optional_record<tolvar::chat::GenerationParamsView>(
        "params", tolvar::chat::read_generation_params_view));
    request.search_web = TRY(in.optional_arg<bool>("searchWeb")).value_or(false);
    request.pages = TRY(in.optional_record<std::vector<tolvar::chat::PageSource>>("pageSources", read_pages))
                        .value_or(std::vector<tolvar::chat::PageSource>{});
    return request;
}

namespace {

Outcome send(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    cs::SendRequest request = TRY(read_send_request(in));
    const bool web_offline = TRY(in.optional_arg<bool>("webOffline")).value_or(false);
    request.instruction = TRY(in.optional_arg<std::string>("instruction"));
    request.thinking = TRY(in.optional_arg<bool>("thinking"));
    auto override_ref = TRY(in.optional_record<std::optional<tolvar::chat::ModelRefView>>(
        "modelOverride", tolvar::chat::read_optional_model_ref));
    auto channel = TRY(in.channel("onEvent"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto sink = std::make_shared<ChannelSink>(std::move(channel));
    auto service = app->chat;
    std::optional<tolvar::chat::ModelRefView> model_override = override_ref ? *override_ref : std::nullopt;
    auto sent = in.run_blocking([service, request, sink, web_offline, model_override] {
        return service->send_message(request, sink, false, web_offline, model_override);
    });
    if (!sent) return core_failure(ended_unexpectedly());
    if (!*sent) return core_failure(std::move(*sent).error());
    return json::Value{{"messageId", (*sent)->message_id}, {"userMessageId", (*sent)->user_message_id}};
}

}  // namespace

void register_chat_turn_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_send", send, ipc::CommandFailure(ended_unexpectedly()));
}

}  // namespace tolvar::commands::chat
