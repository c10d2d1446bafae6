/*
 * Answers the quick-ask page's calls, with one QuickAskState carrying its chat from call to call.
 * The state command reads that chat back, the ask command runs a turn in it and stores a newly
 * created one, and the consent listener uses the same state to choose which questions reach the
 * page. Consent runs in a loop: consent_events subscribes a listener to the broker, and
 * consent_answer hands the page's decision back to that broker. Work sent through run_blocking
 * returns a result inside a result, so the outer failure is checked before the inner one.
 */
#include "quick_ask/commands.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "chat_app/chat_app.h"
#include "chat/view.h"
#include "commands/chat.h"
#include "commands/network.h"
#include "ipc/channel.h"
#include "network/broker.h"
#include "quick_ask/hotkey.h"
#include "quick_ask/terms.h"
#include "quick_ask/window.h"
#include "settings/store.h"
#include "startup/state.h"

namespace tolvar::quick_ask {

namespace {

using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

// Forwards to one quick-ask page the consent questions of its own chat; the
// main window's questions (a server's check, another chat's turn) stay there.
class AskConsent final : public network::ConsentListener {
public:
    AskConsent(ipc::Channel channel, std::shared_ptr<QuickAskState> ask) : channel_(std::move(channel)), ask_(std::move(ask)) {}
    bool send(network::ConsentRequest request) override {
        // A question of another chat, or one with no thread id, is reported as sent without
        // reaching the page.
        if (!ask_->owns(request.thread_id)) return true;
        return channel_.send(network::request_json(request));
    }
    // Not filtered by chat: the page can be told of a request id it was never shown and has to
    // ignore it.
    bool settled(const std::string& request_id) override { return channel_.send(network::settled_json(request_id)); }
    // Gone for either of two reasons, a newer subscription or a closed channel. The acquire load
    // pairs with the release store in replace(), which another thread may call.
    bool gone() const override { return replaced_.load(std::memory_order_acquire) || !channel_.open(); }
    // A newer subscription of the window takes this one's place.
    void replace() { replaced_.store(true, std::memory_order_release); }

private:
    ipc::Channel channel_;
    std::shared_ptr<QuickAskState> ask_;
    std::atomic<bool> replaced_{false};
};

// The quick-ask window's one consent subscription: each call replaces the
// one before, so a page that asks again and again holds one listener.
std::mutex subscription_mutex;
// Weak, so this pointer never keeps a listener alive; once the listener is destroyed, lock() gives
// null and there is nothing to replace. Guarded by subscription_mutex.
std::weak_ptr<AskConsent> subscription;

CoreError ask_ended() { return errors::ModelOperation{"the ask ended unexpectedly"}; }

// Gives the page what it needs to draw itself: the remembered chat with its messages, and whether
// there is no model to ask.
Outcome state_command(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto services = TRY(in.state<chat_app::ChatApp>("app"));
    auto ask = TRY(in.state<QuickAskState>("state"));
    auto thread = ask->thread();
    json::Value messages = json::Value::array();
    if (thread) {
        auto chat = services->chat;
        // The closure holds its own copies of the chat service pointer and the id. Messages are
        // used only if both the blocking run and the read inside it succeeded.
        auto listed = in.run_blocking([chat, id = *thread] { return chat->messages(id); });
        if (listed && *listed) {
            for (const auto& view : **listed) messages.push_back(chat::to_json(view));
        } else {
            // The chat was deleted in the main window (or could not be read).
            ask->set_thread(std::nullopt);
            // The local copy is cleared as well, so the answer pairs a null threadId with an empty
            // message list instead of naming a chat that is no longer remembered.
            thread.reset();
        }
    }
    // A closed store has no default model.
    std::optional<std::string> default_model;
    auto read = store->db->with_conn([&](db::Connection& conn) -> Result<> {
        default_model = TRY(settings::SettingsStore(conn).default_model());
        return {};
    });
    if (!read) return core_failure(std::move(read).error());
    auto models = services->models;
    // True means nothing usable was found: no model service, a failed listing and an empty listing
    // all count alike.
    auto none_installed = in.run_blocking([models] {
        if (!models) return true;
        auto installed = models->installed();
        return !installed || installed->empty();
    });
    // A blocking run that failed also counts as none installed, but a stored default model
    // outweighs all of these. With no installed model and a default set, noModel is false; with
    // neither, it is true.
    const bool no_model = (!none_installed || *none_installed) && !default_model;
    return json::Value{{"threadId", json::or_null(thread)},
                       {"messages", std::move(messages)},
                       {"noModel", no_model}};
}

// Runs one turn and returns its ids once the turn has ended. Terms and write readiness are both
// checked before the chat service is called, so a refused ask starts no turn.
Outcome ask_command(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto services = TRY(in.state<chat_app::ChatApp>("app"));
    auto ask = TRY(in.state<QuickAskState>("state"));
    auto text = TRY(in.arg<std::string>("text"));
    auto channel = TRY(in.channel("onEvent"));
    if (!terms_accepted_now(*store)) return core_failure(errors::WriteBlocked{"Accept the terms in Tolvar first."});
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto answered = in.run_blocking(
        [chat = services->chat, text = std::move(text), channel = std::move(channel), remembered = ask->thread(), ask] {
            // The callback fires while this command is still waiting. It makes owns() match the
            // turn's chat early; without it, a consent question raised in a brand-new chat would
            // be dropped by the listener, as set_thread comes only after the turn.
            return commands::chat::quick_ask_body(*chat, text, channel, remembered,
                                                  [ask](const std::string& id) { ask->set_asking(id); });
        });
    // Cleared before either failure check, so a failed ask does not leave its chat marked as being
    // asked.
    ask->set_asking(std::nullopt);
    if (!answered) return core_failure(ask_ended());
    if (!*answered) return core_failure(std::move(*answered).error());
    // Stored only after a successful turn. When the turn created no chat, the id remembered before
    // stays as it is.
    if ((*answered)->created) ask->set_thread((*answered)->created);
    return commands::chat::to_json((*answered)->ids);
}

Outcome stop_command(Invocation& in) {
    auto services = TRY(in.state<chat_app::ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("messageId"));
    // The page gets null whatever the stop found; nothing is reported back about the message.
    services->chat->stop(message_id);
    return json::Value(nullptr);
}

Outcome open_main_command(Invocation& in) {
    auto thread_id = TRY(in.optional_arg<std::string>("threadId"));
    open_main(thread_id);
    return json::Value(nullptr);
}

Outcome close_command(Invocation&) {
    hide_window();
    return json::Value(nullptr);
}

Outcome consent_events(Invocation& in) {
    auto services = TRY(in.state<chat_app::ChatApp>("app"));
    auto ask = TRY(in.state<QuickAskState>("state"));
    auto channel = TRY(in.channel("onEvent"));
    // Without a network service there is no broker to listen to, so the call succeeds with no
    // subscription made.
    if (!services->network) return json::Value(nullptr);
    auto listener = std::make_shared<AskConsent>(std::move(channel), ask);
    {
        std::lock_guard lock(subscription_mutex);
        // Marking the earlier listener and storing the new one happen under one lock; otherwise
        // two calls at once could both replace the same listener and leave two live ones.
        if (auto earlier = subscription.lock()) earlier->replace();
        subscription = listener;
    }
    // Hands over the strong reference held here, outside the lock; the static pointer keeps only a
    // weak one.
    services->network->broker()->subscribe(std::move(listener));
    return json::Value(nullptr);
}

Outcome consent_answer(Invocation& in) {
    auto services = TRY(in.state<chat_app::ChatApp>("app"));
    auto request_id = TRY(in.arg<std::string>("requestId"));
    auto decision_value = TRY(in.arg<ipc::AnyValue>("decision"));
    auto decision = network::decision_from_json(decision_value.value);
    // A malformed decision is refused as an invalid argument under the name "decision", before the
    // broker hears of it.
    if (!decision) return in.invalid_args("decision", decision.error().text());
    auto text = TRY(in.optional_arg<std::string>("text"));
    if (!services->network) return core_failure(errors::ModelOperation{"the consent answer ended unexpectedly"});
    auto broker = services->network->broker();
    // Captures copies, so the closure does not depend on this function's locals.
    auto answered = in.run_blocking([broker, request_id, d = *decision, text] { return broker->answer(request_id, d, text); });
    if (!answered) return core_failure(errors::ModelOperation{"the consent answer ended unexpectedly"});
    if (!*answered) return core_failure(std::move(*answered).error());
    return json::Value(nullptr);
}

Outcome prompts_get(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto stored = store->db->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).quick_prompts(); });
    if (!stored) return core_failure(std::move(stored).error());
    // Prompts that were never stored come back as null, which the page can tell from an empty
    // text.
    return json::or_null(*stored);
}

Outcome prompts_set(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto text = TRY(in.arg<std::string>("json"));
    // The text is passed on as it came; a refusal by the settings store becomes the command's
    // failure.
    auto stored = store->db->with_conn_mut([&](db::Connection& conn) { return settings::SettingsStore(conn).set_quick_prompts(text); });
    if (!stored) return core_failure(std::move(stored).error());
    return json::Value(nullptr);
}

}  // namespace

void register_quick_ask_commands(ipc::BodyRegistry& registry) {
    registry.add("quick_ask_state", state_command);
    // The extra argument carries the same words ask_command gives when its blocking run fails; the
    // consent answer below is registered in the same way.
    registry.add("quick_ask_ask", ask_command, ipc::CommandFailure(ask_ended()));
    registry.add("quick_ask_stop", stop_command);
    registry.add("quick_ask_open_main", open_main_command);
    registry.add("quick_ask_close", close_command);
    registry.add("quick_ask_consent_events", consent_events);
    registry.add("quick_ask_consent_answer", consent_answer,
                 ipc::CommandFailure(CoreError(errors::ModelOperation{"the consent answer ended unexpectedly"})));
    registry.add("quick_prompts_get", prompts_get);
    registry.add("quick_prompts_set", prompts_set);
}

}  // namespace tolvar::quick_ask
