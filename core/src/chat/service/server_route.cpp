/*
 * Answers one chat turn on a configured cloud provider, from the checks that may refuse it to the
 * finished message in the store. reply_on_server reads the provider's state, gathers consent and
 * memories, builds a prompt for the fixed window, streams the reply through a ReplySink and hands
 * the result to finish_turn. Database work runs in short steps, so the connection is not held
 * while the person is asked or the reply streams. A stop is looked for twice before sending; after
 * that the provider watches the same token. Refusals leave as a Failure, with the text the person
 * reads and a code.
 */
#include "chat/service/server_route.h"

#include <fmt/format.h>

#include "chat/cloud.h"
#include "chat/message_store.h"
#include "chat/prompt.h"
#include "chat/service/context_engine.h"
#include "chat/service/finish.h"
#include "chat/service/remember_turn.h"
#include "chat/service/worker.h"
#include "memory/records.h"
#include "models/thinking.h"
#include "settings/codec.h"
#include "settings/store.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

// The true in the last field marks a failure that may be answered on this device instead.
Failure continuable(std::string text, std::string_view code) { return Failure{std::move(text), code, true}; }

// What the server may be told of the person: a profile too short to say
// anything is never offered; a server trusted for good, or a chat that has
// answered already, is not asked again.
Result<bool> profile_consent(Inner& in, const ReplyJob& job, std::string_view id, std::string_view label) {
    // When no profile is available the step below returns early, so the list of servers is not
    // read and always stays false.
    struct Known {
        bool available = false;
        bool always = false;
    };
    auto known = run_step<Known>(*in.db, [&](db::Connection& conn) -> Result<Known> {
        Known out;
        out.available = TRY(memory_bridge::profile_available(conn, 300));
        if (!out.available) return out;
        auto ids = TRY(settings::SettingsStore(conn).cloud_profile_ok());
        out.always = std::ranges::find(ids, id) != ids.end();
        return out;
    });
    if (!known) return std::unexpected(known.error());
    if (!known->available) return false;
    // A lasting yes wins over the answer remembered for this chat. If the person declined in chat
    // A and later chose allow_always for the same server in chat B, the next turn in chat A
    // returns true here and never reaches the stored no.
    if (known->always) return true;
    {
        std::lock_guard lock(in.profile_answers_mutex);
        if (auto it = in.profile_answers.find(job.thread_id); it != in.profile_answers.end()) return it->second;
    }
    // The question may wait for the person: no lock is held across it.
    const auto answer = in.cloud->asker ? in.cloud->asker->ask_profile(label, job.thread_id) : ProfileAnswer::decline;
    // The lasting answer is written before the chat's own is remembered. If the write fails the
    // turn ends with that error and the map holds no answer, so a later turn can ask again.
    if (answer == ProfileAnswer::allow_always) {
        auto kept = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            TRY(settings::SettingsStore(conn).set_cloud_profile_ok(id, true));
            return std::monostate{};
        });
        if (!kept) return std::unexpected(kept.error());
    }
    // Anything but decline is a yes for this chat. A no is remembered as well, including the one
    // used when there is no asker.
    const bool yes = answer != ProfileAnswer::decline;
    std::lock_guard lock(in.profile_answers_mutex);
    in.profile_answers.insert_or_assign(job.thread_id, yes);
    return yes;
}

std::optional<std::string> effort_word(std::optional<settings::ReasoningEffort> effort) {
    if (!effort) return std::nullopt;
    return std::string(settings::text_of(*effort));
}

// The names of the files attached to a message, in their order.
std::vector<std::string> attachment_names(const json::Value& list) {
    // Entries that are not objects, or whose name is missing or not a string, are skipped, so the
    // result can be shorter than the list: a named file, a number and an object without a name
    // give one name.
    std::vector<std::string> names;
    for (const auto& item : list)
        if (item.is_object())
            if (auto name = item.find("name"); name != item.end() && name->is_string())
                names.push_back(name->get<std::string>());
    return names;
}

// What this request carries, as sizes and fingerprints: the gated transport
// keeps it with the request's ledger row, so the person can see what went.
// The instructions' size and fingerprint are the provider's to write, of the
// text as it leaves.
std::shared_ptr<const send_manifest::Manifest> manifest_of(const ReplyJob& job, const ModelRefView& model,
                                                           const memory_bridge::MemoryContext& memory,
                                                           bool profile_sent, const BuiltContext& built) {
    auto m = std::make_shared<send_manifest::Manifest>();
    m->message_id = job.message_id;
    m->provider_id = model.provider;
    m->model = model.model;
    // Consent alone is not enough: a yes without a profile block leaves the profile fields at
    // their defaults, because nothing of the profile went out.
    if (profile_sent && memory.profile_block) {
        m->profile_sent = true;
        m->profile_bytes = memory.profile_block->size();
        m->profile_hash = memory::sha256_hex(*memory.profile_block);
    }
    m->private_held_back = memory.withheld_count;
    m->history_turn_ids = built.included_ids;
    m->history_tokens = built.tokens;
    m->withheld_turn_ids = built.withheld_ids;
    m->memories = memory.digests;
    return m;
}

// Joins two prompt parts with an empty line between them and treats a blank part as absent. "A"
// and "B" give both, a blank first part with "B" gives just "B", and two blank parts give none, so
// no empty preface is made. Parts that are kept are not trimmed.
std::optional<std::string> joined(const std::optional<std::string>& first, std::string_view second) {
    if (!first || utf8::trim(*first).empty()) {
        if (utf8::trim(second).empty()) return std::nullopt;
        return std::string(second);
    }
    if (utf8::trim(second).empty()) return *first;
    return fmt::format("{}\n\n{}", *first, second);
}

}  // namespace

// The prefix alone does not pass: "cloud:" has 6 characters and fails the size test, "cloud:x" has
// 7 and passes. For a model accepted here, the substr(6) in reply_on_server therefore leaves an id
// that is not empty.
bool answered_by_server(const ModelRefView& model) {
    return model.provider.size() > 6 && model.provider.starts_with("cloud:");
}

// Expects a model that answered_by_server accepts. The refusals are tried in a fixed order: no
// manager, Local only, provider not set up, provider unusable, model not listed, provider not
// loaded. The first that applies gives the person's message, and all of them come before any
// memory is read or anything is sent.
std::expected<void, Failure> reply_on_server(Inner& in, ReplyJob& job, Emitter& emitter, const TurnBasics& basics,
                                             const ModelRefView& model, bool memory_allowed,
                                             const std::optional<RememberOutcome>& remember) {
    if (!in.cloud || !in.cloud->manager)
        return std::unexpected(continuable("Cloud models are not available in this build.", "cloud_unavailable"));
    auto& manager = *in.cloud->manager;
    // With provider "cloud:ab" and model "m1", id is "ab" and reference is "cloud:ab/m1".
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
        // Falls back to the id, so the messages below can name the provider even when it has no
        // label.
        out.label = manager.label_of(conn, id).value_or(id);
        // Written before the refusals below, so a refused reply still records which model it was
        // meant for.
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
    // The stored state and the registry are separate sources: a provider can be set up and usable
    // in the settings and still have no loaded object to stream through.
    auto provider = in.providers->get(model.provider);
    if (!provider)
        return std::unexpected(continuable(
            fmt::format("{} is not loaded. Restart Tolvar, or continue on this device.", label), "cloud_unavailable"));

    // Memories, and the profile only with the person's yes for this server.
    bool profile_yes = false;
    // Stays empty when memory is not allowed; the steps that read it below run all the same and
    // find nothing in it.
    memory_bridge::MemoryContext memory;
    if (memory_allowed) {
        auto consent = profile_consent(in, job, id, label);
        if (!consent) return std::unexpected(Failure::from(consent.error()));
        // The answer has to be known before the memory block is built, because it decides whether
        // the profile is part of that block.
        profile_yes = *consent;
        const auto meaning = question_meaning(in, job.text);
        const auto origin = "chat message " + job.user_message_id;
        auto built = run_step<memory_bridge::MemoryContext>(*in.db, [&](db::Connection& conn) {
            return memory_bridge::memory_block(conn, job.text, memory_bridge::MemoryBudget{300, 600, 8},
                                               profile_yes ? memory_bridge::ProfileMode::on
                                                           : memory_bridge::ProfileMode::off,
                                               meaning, std::string_view(origin));
        });
        if (!built) return std::unexpected(Failure::from(built.error()));
        memory = std::move(*built);
    }
    // A failure to record the memories ends the turn here, before the conversation goes out.
    if (auto recorded = record_turn_memories(in, job, emitter, memory); !recorded)
        return std::unexpected(std::move(recorded.error()));

    // Gives none while the turn is live. Once the reply is stopped it clears the usage kept for
    // it, as its request never left, and finishes the turn as "cancelled". The outer optional
    // tells whether the turn ended, the inner result how finishing went.
    auto stopped_before_send = [&]() -> std::optional<std::expected<void, Failure>> {
        if (!is_stopped(job.stop)) return std::nullopt;
        report_step_failure("clear the usage of a cancelled reply",
                            run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                                TRY(clear_reply_usage(conn, job.message_id));
                                return std::monostate{};
                            }));
        TurnEnd end;
        end.finish = "cancelled";
        end.found_title = basics.thread.title;
        return finish_turn(in, job, emitter, std::move(end));
    };
    // First look: the question about the profile may have waited long enough for a stop to arrive.
    if (auto ended = stopped_before_send()) return std::move(*ended);

    // Attached files never go to a server; the person's message says so.
    auto noted = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
        const auto names = attachment_names(TRY(read_message_attachments(conn, job.user_message_id)));
        if (!names.empty())
            TRY(MessageStore(conn).set_notice(
                job.user_message_id, std::pair<std::string, std::string>{"file_not_sent",
                                                                         cloud::file_not_sent(label, names)}));
        return std::monostate{};
    });
    if (!noted) return std::unexpected(Failure::from(noted.error()));

    const auto params = merged_params(basics, job);
    // The same number goes to ContextBuilder and to the request, so the room planned for the
    // answer and the limit asked of the server agree.
    const std::uint32_t max_tokens = answer_tokens(params, true, server_window);
    // True while this turn has settled nothing about remembering: there is no outcome at all, or
    // one with nothing saved and either no word or the word "asks".
    const bool remember_open = !remember || (!remember->saved && (!remember->word || *remember->word == "asks"));
    // Set when the person asks about memory, memory is allowed and no stored memory matched. A
    // question about the person with a profile block at hand leaves it false, since the block
    // covers that question.
    const bool no_covering = remember_open && memory_allowed && !memory.matched_block &&
                             prompt::asks_about_memory(job.text) &&
                             !(prompt::asks_about_person(job.text) && memory.profile_block);
    const auto opening = turn_opening(in, basics, memory_allowed);
    prompt::TurnPromptInput prompt_input = turn_prompt_input(opening, model.model, true, job, memory, no_covering);
    auto turn = prompt::turn_prompt(prompt_input);
    // Has to run after turn_prompt has made both parts and before they are copied into
    // context_input; a later change would not reach the request.
    if (remember && remember->saved) apply_saved_memory(turn.system_prompt, turn.memory_preface, *remember->saved);

    ContextInput context_input;
    context_input.system_prompt = turn.system_prompt;
    // Page text follows the memory preface. Without a page the empty second part still goes
    // through joined, which turns a blank memory preface into none.
    if (auto page = job.page_text.get())
        context_input.preface = joined(turn.memory_preface, *page);
    else
        context_input.preface = joined(turn.memory_preface, "");

    // Counted without an engine, against the fixed window.
    EngineTokenizer tokenizer(nullptr);
    // Older history is summarised by the same provider and model that will answer. The summarizer
    // gets the reply's own stop token, so stopping the reply also reaches a summary under way.
    ProviderSummarizer summarizer(
        model.model,
        [p = *provider](providers::ChatRequest r, providers::StreamSink& sink, const StopToken& stop) {
            return p->stream(std::move(r), sink, stop);
        },
        job.stop, tokenizer, server_window);
    ContextBuilder builder(tokenizer, server_window, max_tokens, message_overhead_tokens);
    auto built = builder.build_for_thread(*in.db, job.thread_id, job.user_message_id, context_input, summarizer);
    if (!built) {
        // These two errors mean the conversation does not fit, so they get a message about its
        // length; any other error keeps its own text.
        if (built.error().is<errors::ContextTooSmall>() || built.error().is<errors::SummaryFailed>())
            return std::unexpected(continuable(
                fmt::format("This conversation is too long to send to {} in one request. Start a new chat, or "
                            "continue on this device.",
                            label),
                "conversation_too_long"));
        return std::unexpected(Failure::from(built.error()));
    }

    providers::ChatRequest request = chat_request(model.model, built->messages, job, params, max_tokens);
    {
        // A failed read counts as no choice made.
        models::thinking::ThinkingChoices switches;
        models::thinking::EffortChoices efforts;
        (void)run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            settings::SettingsStore store(conn);
            for (auto& [name, on] : TRY(store.model_thinking())) switches.emplace(name, on);
            for (auto& [name, effort] : TRY(store.model_thinking_effort())) efforts.emplace(name, effort);
            return std::monostate{};
        });
        request.reasoning_effort = effort_word(models::thinking::cloud_effort_for(model.model, efforts, switches));
    }
    // Second look: building the context may have spent a while on a summary.
    if (auto ended = stopped_before_send()) return std::move(*ended);

    ReplySink reply_sink(in.db, emitter, StreamBatcher(job.message_id, StreamBatcher::Clock::now()));
    providers::TurnExtras extras;
    extras.thread_id = job.thread_id;
    extras.profile_agreed = profile_yes;
    extras.send_manifest = manifest_of(job, model, memory, profile_yes, *built);
    auto streamed = (*provider)->stream_turn(std::move(request), std::move(extras), reply_sink, job.stop);
    // Words that already arrived are kept, if the sink still holds its batcher. A failure of that
    // store step is only logged, so the person is told about the stream error and not about the
    // store.
    if (!streamed) {
        if (auto batcher = reply_sink.take_batcher()) {
            report_step_failure("keep the partial text after a stream error",
                                unit_step(*in.db, [&](db::Connection& conn) {
                                    return flush_reply_as_error_and_redact(conn, std::move(*batcher), job.message_id);
                                }));
        }
        // A refused key is remembered beyond this turn, and the mark that the server answered is
        // withdrawn with it in the same step. Other stream errors leave both settings as they
        // were.
        if (streamed.error().is<providers::ProviderError::KeyRejected>()) {
            auto marked = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                TRY(settings::SettingsStore(conn).set_cloud_key_rejected(id, true));
                TRY(settings::SettingsStore(conn).set_cloud_answered(id, false));
                return std::monostate{};
            });
            report_step_failure("remember the refused token", marked);
        }
        // Moves the error out, so it must come after the KeyRejected test above.
        auto [text, code] = cloud::failure_of(std::move(streamed.error()), label);
        return std::unexpected(continuable(std::move(text), code));
    }
    // Blank text goes one of three ways: reasoning, if there is some, is stored as the answer and
    // the turn goes on; without reasoning the turn fails as "empty_reply"; a stopped reply skips
    // both and finishes normally, since an empty answer is no surprise there.
    if (utf8::trim(streamed->text).empty() && !is_stopped(job.stop)) {
        if (!utf8::trim(streamed->reasoning).empty()) {
            auto stored = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                TRY(store_reasoning_as_content(conn, job.message_id, streamed->reasoning));
                return std::monostate{};
            });
            if (!stored) return std::unexpected(Failure::from(stored.error()));
        } else {
            if (auto batcher = reply_sink.take_batcher()) {
                report_step_failure("finish a cloud reply that carried no words",
                                    unit_step(*in.db, [&](db::Connection& conn) {
                                        return flush_reply_as_error(conn, std::move(*batcher));
                                    }));
            }
            return std::unexpected(
                Failure{fmt::format("{} sent an empty reply. Try again, or choose another model.", label), "empty_reply", true});
        }
    }
    // The first answer pins the chat to this model, unless the model was chosen for this turn
    // only. The IS NULL test in the statement protects a choice made while the reply was
    // streaming: the update then matches no row, which is not an error.
    if (!job.model_override && !basics.thread.model_ref) {
        auto pinned = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            auto r = conn.execute("UPDATE thread SET model_ref = ?2 WHERE id = ?1 AND model_ref IS NULL",
                                  job.thread_id, reference);
            if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
            return std::monostate{};
        });
        if (!pinned) return std::unexpected(Failure::from(pinned.error()));
    }
    // The server answered: its card says so after a restart too.
    report_step_failure("remember that the server answered", unit_step(*in.db, [&](db::Connection& conn) {
                            return settings::SettingsStore(conn).set_cloud_answered(id, true);
                        }));
    TurnState state;
    state.batcher = reply_sink.take_batcher();
    if (streamed->usage) {
        state.prompt_tokens = streamed->usage->prompt;
        state.completion_tokens = streamed->usage->completion;
        state.tps = streamed->usage->tps;
        state.ttft_ms = streamed->usage->ttft_ms;
    }
    // Most servers send counts without a speed: the pieces' own clock gives it.
    if (state.tps <= 0) state.tps = reply_sink.pieces().rate(state.completion_tokens);
    using F = providers::FinishReason;
    TurnEnd end;
    // Only Length and Cancelled keep a word of their own; any other finish reason is stored as
    // "stop".
    end.finish = streamed->finish.is<F::Length>() ? "length" : streamed->finish.is<F::Cancelled>() ? "cancelled" : "stop";
    end.state = std::move(state);
    end.found_title = basics.thread.title;
    end.remember = remember;
    return finish_turn(in, job, emitter, std::move(end));
}

}  // namespace tolvar::chat::service
