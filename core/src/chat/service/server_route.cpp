#include "chat/service/server_route.h"

#include <fmt/format.h>

#include "chat/message_store.h"
#include "chat/service/finish.h"
#include "settings/store.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

Failure continuable(std::string text, std::string_view code) { return Failure{std::move(text), code, true}; }

providers::Role wire_role(Role role) {
    switch (role) {
        case Role::system: return providers::Role::system;
        case Role::assistant: return providers::Role::assistant;
        default: return providers::Role::user;
    }
}

}  // namespace

std::expected<void, Failure> reply_on_server(Inner& in, ReplyJob& job, Emitter& emitter, const TurnBasics& basics,
                                             const ModelRefView& model,
                                             const std::optional<RememberOutcome>& remember) {
    if (!in.cloud || !in.cloud->manager)
        return std::unexpected(continuable("Cloud models are not available in this build.", "cloud_unavailable"));
    auto& manager = *in.cloud->manager;
    const std::string id = model.provider.substr(6);
    const std::string reference = model.provider + "/" + model.model;
    struct Seen {
        bool local_only = false;
        std::string label;
        std::optional<tolvar::cloud::ProviderState> state;
    };
    auto seen = run_step<Seen>(*in.db, [&](db::Connection& conn) -> Result<Seen> {
        Seen out;
        out.local_only = TRY(settings::SettingsStore(conn).local_only());
        out.label = manager.label_of(conn, id).value_or(id);
        TRY(MessageStore(conn).set_model_ref(job.message_id, reference));
        out.state = TRY(manager.state(conn, id));
        return out;
    });
    if (!seen) return std::unexpected(Failure::from(seen.error()));
    const std::string& label = seen->label;
    if (seen->local_only)
        return std::unexpected(continuable(
            fmt::format("Local only is on, so nothing was sent to {}. Turn it off in Settings, or continue on this device.",
                        label),
            "network_blocked"));
    if (!seen->state)
        return std::unexpected(continuable("The cloud provider of this chat is not set up any more. Choose another "
                                           "model, or continue on this device.",
                                           "cloud_unavailable"));
    if (auto reason = seen->state->unusable_reason())
        return std::unexpected(
            continuable(fmt::format("{} Fix it in Settings, or continue on this device.", *reason), "cloud_unavailable"));
    if (std::ranges::find(seen->state->models, model.model) == seen->state->models.end())
        return std::unexpected(continuable(
            fmt::format("{} does not list the model {}. Choose another model.", label, model.model), "cloud_unavailable"));
    auto provider = in.providers->get(model.provider);
    if (!provider)
        return std::unexpected(continuable(
            fmt::format("{} is not loaded. Restart Tolvar, or continue on this device.", label), "cloud_unavailable"));

    if (is_stopped(job.stop)) {
        TurnEnd end;
        end.finish = "cancelled";
        end.found_title = basics.thread.title;
        return finish_turn(in, job, emitter, std::move(end));
    }

    // The branch up to the person's message; attached files never go to a server.
    auto path = run_step<std::vector<Message>>(
        *in.db, [&](db::Connection& conn) { return MessageStore(conn).path_to(job.user_message_id); });
    if (!path) return std::unexpected(Failure::from(path.error()));
    providers::ChatRequest request;
    request.model = model.model;
    if (basics.assistant && !utf8::trim(basics.assistant->instructions).empty())
        request.messages.push_back(providers::ChatMessage::make(
            providers::Role::system, std::string(utf8::trim(basics.assistant->instructions))));
    for (std::size_t i = 0; i < path->size(); ++i) {
        const auto& m = (*path)[i];
        if (m.role != Role::user && m.role != Role::assistant) continue;
        const bool last = i + 1 == path->size();
        std::string text = last ? join_with_instruction(job.text, job.instruction) : m.content;
        if (last)
            if (auto page = job.page_text.get()) text = fmt::format("{}\n\n{}", *page, text);
        if (!last && utf8::trim(text).empty()) continue;
        request.messages.push_back(providers::ChatMessage::make(wire_role(m.role), std::move(text)));
    }
    request.max_tokens = 2048;

    ReplySink reply_sink(in.db, emitter, StreamBatcher(job.message_id, StreamBatcher::Clock::now()));
    providers::TurnExtras extras;
    extras.thread_id = job.thread_id;
    auto streamed = (*provider)->stream_turn(std::move(request), std::move(extras), reply_sink, job.stop);
    if (!streamed) {
        if (auto batcher = reply_sink.take_batcher()) {
            auto kept = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                TRY(std::move(*batcher).finish(conn, FinishStats{"error"}, StreamBatcher::Clock::now()));
                return std::monostate{};
            });
            report_step_failure("keep the partial text after a stream error", kept);
        }
        if (streamed.error().is<providers::ProviderError::KeyRejected>()) {
            auto marked = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                TRY(settings::SettingsStore(conn).set_cloud_key_rejected(id, true));
                return std::monostate{};
            });
            report_step_failure("remember the refused token", marked);
        }
        auto failure = Failure::from(std::move(streamed.error()));
        failure.continuable = true;
        return std::unexpected(std::move(failure));
    }
    if (utf8::trim(streamed->text).empty() && !is_stopped(job.stop)) {
        if (!utf8::trim(streamed->reasoning).empty()) {
            auto stored = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                TRY(store_reasoning_as_content(conn, job.message_id, streamed->reasoning));
                return std::monostate{};
            });
            if (!stored) return std::unexpected(Failure::from(stored.error()));
        } else {
            return std::unexpected(
                Failure{fmt::format("{} sent an empty reply. Try again, or choose another model.", label), "empty_reply", true});
        }
    }
    if (!job.model_override && !basics.thread.model_ref) {
        auto pinned = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            auto r = conn.execute("UPDATE thread SET model_ref = ?2 WHERE id = ?1 AND model_ref IS NULL",
                                  job.thread_id, reference);
            if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
            return std::monostate{};
        });
        if (!pinned) return std::unexpected(Failure::from(pinned.error()));
    }
    TurnState state;
    state.batcher = reply_sink.take_batcher();
    if (streamed->usage) {
        state.prompt_tokens = streamed->usage->prompt;
        state.completion_tokens = streamed->usage->completion;
    }
    using F = providers::FinishReason;
    TurnEnd end;
    end.finish = streamed->finish.is<F::Length>() ? "length" : streamed->finish.is<F::Cancelled>() ? "cancelled" : "stop";
    end.state = std::move(state);
    end.found_title = basics.thread.title;
    end.remember = remember;
    return finish_turn(in, job, emitter, std::move(end));
}

}  // namespace tolvar::chat::service
