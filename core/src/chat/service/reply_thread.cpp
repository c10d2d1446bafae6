/*
 * Runs a batch of replies one after another and sees to it that each one's stream is ended,
 * however the reply went. run_job drives a single reply and turns a failure, returned or thrown,
 * into stored state and an Error event. After the last job the first one stands for the whole
 * batch: its flags decide on the after-turn work, and its thread id on a deferred delete. The
 * deferred deletes and the grants in Inner are guarded by a mutex each, held for one call only.
 */
#include "chat/service/reply_thread.h"

#include <fmt/format.h>

#include "chat/rows.h"
#include "chat/thread_store.h"
#include "utf8.h"

namespace tolvar::chat::service {

Result<> store_reply_failure(db::Connection& conn, std::string_view message_id, const Failure& failure) {
    MessageStore messages(conn);
    // A failed reply claims no memories, unless it kept words written from
    // them: those refs are how a later Forget finds and removes the words.
    if (utf8::trim(TRY(messages.get(message_id)).content).empty()) TRY(messages.set_memory_refs(message_id, "[]"));
    if (failure.continuable) {
        TRY(messages.set_notice(message_id, std::pair{std::string(failure.code), failure.text}));
    } else {
        // A failure that cannot be continued gives way to a notice the reply already has, except
        // "web_offline". A reply noted as "house_asleep" keeps that notice, while one with none or
        // "web_offline" gets the failure's code and at most 1000 characters of its text.
        auto message = TRY(messages.get(message_id));
        if (!message.notice_kind || *message.notice_kind == "web_offline")
            TRY(messages.set_notice(message_id, std::pair{std::string(failure.code),
                                                          std::string(utf8::first_chars(failure.text, 1000))}));
    }
    TRY(messages.finish(message_id, FinishStats{"error"}));
    TRY(rows::execute(conn, "DELETE FROM memory_usage WHERE message_id = ?1", message_id));
    return {};
}

namespace {

void run_job(Inner& in, ReplyJob& job, const SharedSink& sink) {
    auto emitter = Emitter::start(sink, in.seams.clock, *in.seams.threads);
    emitter->send(events::Started{job.message_id, job.user_message_id});
    std::expected<void, Failure> outcome;
    try {
        outcome = in.worker->run_reply(in, job, *emitter);
    } catch (...) {
        // An exception joins the path of a returned failure here, so the reply is still marked and
        // the Error event still sent.
        outcome = std::unexpected(Failure::internal());
    }
    if (!outcome) {
        const auto& failure = outcome.error();
        log_line(fmt::format("reply {} failed ({}): {}", job.message_id, failure.code, failure.text));
        report_step_failure("mark the reply failed", unit_step(*in.db, [&](db::Connection& conn) {
                                return store_reply_failure(conn, job.message_id, failure);
                            }));
        // Ended before the event goes out, so whoever reacts to the Error finds the stream already
        // gone. The calls below repeat this for the same id, so end_stream must accept one that
        // has ended.
        in.end_stream(job.message_id);
        emitter->send(events::Error{std::string(failure.code), failure.text});
    }
    // Checked after a success too: a reply the worker completed is still stored as "error" when
    // the ticker broke.
    if (emitter->stop()) {
        log_line("the stream ticker panicked; failing the reply");
        report_step_failure("mark the reply failed after a ticker panic",
                            unit_step(*in.db, [&](db::Connection& conn) {
                                return MessageStore(conn).finish(job.message_id, FinishStats{"error"});
                            }));
        in.end_stream(job.message_id);
        auto internal = Failure::internal();
        emitter->send(events::Error{std::string(internal.code), internal.text});
    }
    in.end_stream(job.message_id);
}

void delete_if_deferred(Inner& in, const std::string& thread_id) {
    bool pending = false;
    {
        std::lock_guard lock(in.deferred_deletes_mutex);
        // Erasing is also the test: the count tells whether the thread was marked, and the mark is
        // taken under the same lock, so two callers cannot both act on it.
        pending = in.deferred_deletes.erase(thread_id) > 0;
    }
    if (!pending || in.thread_has_stream(thread_id)) return;
    {
        std::lock_guard lock(in.grants_mutex);
        in.grants.forget_thread(thread_id);
    }
    auto paths = run_step<std::vector<UntrustedAttachmentPath>>(
        *in.db, [&](db::Connection& conn) { return ThreadStore(conn).delete_thread(thread_id); });
    report_step_failure("delete the private chat left mid-reply", paths);
    // Files are removed only after the delete succeeded; until then stored rows may still point to
    // them.
    if (paths) remove_unused_files(in, *paths);
}

}  // namespace

void run_reply_thread(Batch batch, std::shared_ptr<CountedReply> counted, std::shared_ptr<Inner> inner) {
    auto& in = *inner;
    for (auto& [job, sink] : batch) {
        try {
            run_job(in, *job, sink);
        } catch (...) {
            // Only the sink or the store could throw here; the reply must not stay registered.
            in.end_stream(job->message_id);
        }
    }
    if (!batch.empty()) {
        const auto& [first, sink] = batch.front();
        // Runs once per batch, and a failed reply does not prevent it; a private chat or a stopped
        // background does.
        if (!first->private_ && !is_stopped(first->background)) {
            try {
                in.worker->after_turn(in, *first, sink);
            } catch (...) {
                log_line("the after-turn work stopped unexpectedly");
            }
        }
        // Must follow the loop: while a job of this thread still had its stream, the delete would
        // be passed over.
        delete_if_deferred(in, first->thread_id);
    }
    // The names first and sink refer into the batch, so it is cleared only after their last use;
    // the jobs and sinks go before counted is released.
    batch.clear();
    counted.reset();
}

}  // namespace tolvar::chat::service
