#include "chat/service/paired_route.h"

#include <fmt/format.h>

#include "chat/message_store.h"
#include "chat/remote_files.h"
#include "chat/service/finish.h"
#include "chat/service/reply_steps.h"
#include "settings/store.h"

namespace tolvar::chat::service {

namespace {

std::string_view static_code(const std::string& code) {
    if (code == "unreachable") return "unreachable";
    if (code == "link_refused") return "link_refused";
    // A question the computer refused keeps that kind (remote::is_question_kind).
    for (std::string_view kind :
         {"context", "message_too_long", "instructions_too_long", "pictures_too_large", "picture_refused", "pictures_too_slow"})
        if (code == kind) return kind;
    return "link";
}

}  // namespace

void RemoteReplySink::token(std::string_view piece) {
    inner_.event(providers::StreamEvent{providers::StreamEvent::Text{std::string(piece)}});
}

void RemoteReplySink::memories(std::uint32_t used, std::uint32_t available) {
    emitter_.send(events::Memories{used, available, false, {}});
}

std::expected<void, Failure> reply_on_paired_computer(Inner& in, ReplyJob& job, Emitter& emitter,
                                                      const Thread& thread, const ModelRefView& model) {
    auto remote = in.remote.get();
    if (model.provider.size() < 5 || !model.provider.starts_with("link:") || !remote || !*remote)
        return std::unexpected(Failure{"Using your computer is not available in this build.", "link", false});
    const std::string peer = model.provider.substr(5);

    auto files = run_step<std::vector<StoredAttachment>>(*in.db, [&](db::Connection& conn) -> Result<std::vector<StoredAttachment>> {
        return stored_attachments(TRY(MessageStore(conn).get(job.user_message_id)).attachments_json);
    });
    if (!files) return std::unexpected(Failure::from(files.error()));
    std::vector<remote::RemoteFile> remote_list;
    if (in.attachments) remote_list = remote::remote_files(*in.attachments, *files);

    const std::string label = model.provider + "/" + model.model;
    auto recorded = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
        TRY(MessageStore(conn).set_model_ref(job.message_id, label));
        return std::monostate{};
    });
    if (!recorded) return std::unexpected(Failure::from(recorded.error()));

    if (is_stopped(job.stop)) {
        TurnEnd end;
        end.finish = "cancelled";
        end.found_title = thread.title;
        return finish_turn(in, job, emitter, std::move(end));
    }

    std::optional<bool> thinking = job.thinking;
    if (!thinking) {
        auto marks = (*remote)->marks(peer, model.model);
        if (marks && marks->can_think) {
            auto stored = run_step<std::map<std::string, bool>>(
                *in.db, [](db::Connection& conn) { return settings::SettingsStore(conn).model_thinking(); });
            auto it = stored ? stored->find(label) : decltype(stored->end()){};
            thinking = stored && it != stored->end() ? it->second : marks->thinks_by_default;
        }
    }

    std::string text = job.text;
    if (auto page = job.page_text.get()) text = fmt::format("{}\n\n{}", *page, text);
    text = join_with_instruction(text, job.instruction);

    ReplySink reply_sink(in.db, emitter, StreamBatcher(job.message_id, StreamBatcher::Clock::now()));
    RemoteReplySink sink(reply_sink, emitter);
    remote::RemoteRequest request{peer, job.thread_id, std::move(text), model.model, std::move(remote_list), thinking};
    auto finished = (*remote)->stream(request, job.stop, sink);
    if (!finished) {
        if (auto batcher = reply_sink.take_batcher()) {
            report_step_failure("keep the partial text after a remote reply failed",
                                unit_step(*in.db, [&](db::Connection& conn) {
                                    return flush_reply_as_error(conn, std::move(*batcher));
                                }));
        }
        auto [code, message] = std::move(finished.error()).kind_and_message();
        return std::unexpected(Failure{std::move(message), static_code(code), false});
    }

    if (!job.model_override && !thread.model_ref) {
        auto pinned = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            auto r = conn.execute("UPDATE thread SET model_ref = ?2 WHERE id = ?1 AND model_ref IS NULL",
                                  job.thread_id, label);
            if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
            return std::monostate{};
        });
        if (!pinned) return std::unexpected(Failure::from(pinned.error()));
    }
    TurnState state;
    state.completion_tokens = finished->tokens;
    state.batcher = reply_sink.take_batcher();
    TurnEnd end;
    end.finish = finished->finish;
    end.state = std::move(state);
    end.found_title = thread.title;
    return finish_turn(in, job, emitter, std::move(end));
}

}  // namespace tolvar::chat::service
