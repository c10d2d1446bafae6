/*
 * Closes a reply in two stages. One database step stores the numbers, redacts or filters the
 * answer and reads back the view to send; if it fails, finish_turn returns before the stream is
 * ended or Done is sent. After that step come the engine's slot, the Done event and perhaps a
 * title, whose order depends on whether a title request will follow. The job's stop token is
 * checked again and again, since a stop can arrive between any two of these steps.
 */
#include "chat/service/finish.h"

#include <cmath>

#include "chat/message_store.h"
#include "chat/service/claims.h"
#include "chat/service/titles.h"
#include "chat/thread_store.h"
#include "chat/view.h"
#include "memory/answer_redaction.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {

std::string filtered_answer(std::string_view text, const std::optional<RememberOutcome>& remember,
                            std::size_t memory_refs) {
    // Promises to remember always go. Claims of having saved stay only if something was saved, and
    // claims of recall only if the answer has memory references.
    std::string out = strip_sentences(text, promises_to_remember);
    if (!(remember && remember->saved)) out = strip_sentences(out, claims_saved);
    if (memory_refs == 0) out = strip_sentences(out, claims_recall);
    if (remember && remember->word) {
        const auto& word = *remember->word;
        // For the word "private" a general admission is not enough: the answer must also contain
        // "private", in any letter case, or the sentence is still added.
        bool said = acknowledges_not_saved(out) && (word != "private" || text::lower(out).find("private") != std::string::npos);
        if (!said) {
            auto sentence = std::string(not_saved_sentence(word));
            // An answer reduced to nothing, "Okay." or "Understood." is replaced by the sentence.
            // Any other, such as "Paris is nice.", keeps its text after the sentence and a space.
            auto trimmed = utf8::trim(out);
            if (trimmed.empty() || trimmed == "Okay." || trimmed == "Understood.")
                out = sentence;
            else
                out = sentence + " " + std::string(trimmed);
        }
    }
    return out;
}

namespace {

// What the database step hands on: the view for Done, and whether the answer was redacted, which
// rules out keeping the slot or making a title.
struct Stored {
    MessageView view;
    bool redacted = false;
};

FinishStats finish_record(const TurnEnd& end) {
    FinishStats stats{end.finish};
    if (end.state) {
        stats.tokens_in = end.state->prompt_tokens;
        stats.tokens_out = end.state->completion_tokens;
        // A speed of zero or NaN is not recorded; the field keeps its default.
        if (end.state->tps > 0 && !std::isnan(end.state->tps)) stats.tps = end.state->tps;
        stats.ttft_ms = end.state->ttft_ms;
        stats.load_ms = end.state->load_ms;
    }
    return stats;
}

}  // namespace

std::expected<void, Failure> finish_turn(Inner& inner, ReplyJob& job, Emitter& emitter, TurnEnd end) {
    auto stats = finish_record(end);
    std::optional<StreamBatcher> batcher;
    // The exchange leaves end.state without a batcher, where a plain move would leave an engaged
    // but moved-from one.
    if (end.state) batcher = std::exchange(end.state->batcher, std::nullopt);
    auto stored = run_step<Stored>(*inner.db, [&](db::Connection& conn) -> Result<Stored> {
        MessageStore messages(conn);
        if (batcher)
            TRY(std::move(*batcher).finish(conn, stats, StreamBatcher::Clock::now()));
        else
            TRY(messages.finish(job.message_id, stats));
        // A reply still being written while a memory it used was forgotten
        // is saved after the Forget's sweep: it is redacted here.
        const bool redacted = TRY(memory::redact_answer(conn, job.message_id));
        // Only a reply that ended with "stop" is filtered, and redacted text is left alone. The
        // content is written back only if the filters changed it.
        if (end.finish == "stop" && !redacted) {
            auto message = TRY(messages.get(job.message_id));
            auto text = filtered_answer(message.content, end.remember, memory_ref_count(message.memory_refs_json));
            if (text != message.content) TRY(messages.set_content(job.message_id, text));
        }
        // Read again so that the view shows the text after redaction or filtering.
        auto message = TRY(messages.get(job.message_id));
        return Stored{TRY(MessageView::build(conn, message)), redacted};
    });
    if (!stored) return std::unexpected(Failure::from(stored.error()));
    // The cached prompt state may still hold the words just redacted, so both the hot slot mark
    // and the engine's slot for this chat are cleared under one lock.
    if (stored->redacted) {
        std::lock_guard slot(inner.slot_lock);
        inner.clear_hot_slot_for(job.thread_id);
        inner.engine->clear_slot_for_thread(job.thread_id);
    }

    const auto keep_slot = [&] {
        // A private chat's prompt cache never becomes a file: a slot file holds
        // the chat's words as token ids outside the store's encryption.
        if (!end.slot || !end.slot->keep || job.private_ || is_stopped(job.stop)) return;
        std::lock_guard slot(inner.slot_lock);
        // The stop is checked anew because waiting for the lock may have taken time.
        if (!is_stopped(job.stop) && inner.hot_slot_matches(job.thread_id, end.slot->ready)) {
            auto running = inner.engine->peek();
            // If the engine now runs another model or window, say 8192 instead of 4096, the mark
            // is stale: it is cleared and nothing is saved.
            if (running && running->model == end.slot->ready.model && running->ctx == end.slot->ready.ctx) {
                auto chat_exists = run_step<bool>(*inner.db, [&](db::Connection& conn) -> Result<bool> {
                    return ThreadStore(conn).get(job.thread_id).has_value();
                });
                // A chat deleted meanwhile, or a failed lookup, counts as absent, so no slot is
                // saved for it.
                if (chat_exists.value_or(false) && !is_stopped(job.stop))
                    inner.engine->save_slot(end.slot->ready.model, job.thread_id);
            } else {
                inner.clear_hot_slot();
            }
        }
    };
    // A title is made only while the chat still has the one fallback_title derives from the user's
    // text. This runs twice, before and after Done, to notice a stop in between.
    const auto makes_title = [&] {
        return !is_stopped(job.stop) && end.finish == "stop" && end.title && end.title->model && end.title->make_title &&
               fallback_title(end.title->user_text) == end.found_title && !utf8::trim(end.title->reply_text).empty();
    };
    // The title request takes the engine's only slot, and a message sent on
    // `done` may check the hot slot before that request is made. So the
    // chat's cache is saved and the slot marked empty before `done`: that
    // message restores the cache instead of trusting a slot the title
    // request overwrites, and reading its whole prompt again.
    const bool title_follows = !stored->redacted && makes_title();
    if (title_follows) {
        keep_slot();
        std::lock_guard slot(inner.slot_lock);
        inner.clear_hot_slot();
    }

    inner.end_stream(job.message_id);
    emitter.send(events::Done{stored->view.finish, stored->view});
    if (stored->redacted) return {};

    // Without a title request nothing competes for the slot, so the save can wait until Done has
    // gone out.
    if (!title_follows) keep_slot();

    if (title_follows && makes_title()) {
        if (auto title = title_prompt(*end.title->provider, *end.title->model, end.title->user_text, job.stop)) {
            auto renamed = run_step<bool>(*inner.db, [&](db::Connection& conn) -> Result<bool> {
                ThreadStore threads(conn);
                auto thread = TRY(threads.get(job.thread_id));
                // The title is compared again because the chat may have been renamed during the
                // request. A changed title, or a generated one already taken, returns false, which
                // is no error.
                if (thread.title != end.found_title || TRY(threads.title_taken(*title, job.thread_id))) return false;
                TRY(threads.rename(job.thread_id, *title));
                return true;
            });
            report_step_failure("store the generated title", renamed);
        }
    }
    return {};
}

RememberOutcome remember_not_saved(ReplyJob& job, Emitter& emitter, std::string_view reason,
                                   std::optional<std::string> detail) {
    // The flag is set before the event goes out. The returned outcome has a word but nothing
    // saved, so filtered_answer given it strips claims of saving and makes sure the answer admits
    // it.
    if (reason == "secret") job.proposals_offered.set(true);
    emitter.send(events::RememberNotSaved{job.user_message_id, std::string(reason), std::move(detail)});
    return RememberOutcome{std::nullopt, std::string(reason)};
}

}  // namespace tolvar::chat::service
