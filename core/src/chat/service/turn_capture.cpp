/*
 * Offers things worth remembering from a user's message, once before the answer by fixed rules and
 * once after it by a local model. instant_card and after_turn_work each read their facts in one
 * database step, check that memory is allowed, and then send events. propose_from_user_turn does
 * the model part and also serves the two Remember modes. The job links the stages:
 * proposals_offered keeps a turn from offering twice, and saved_fact lets offer_proposals hold
 * back a proposal that says the same again. Neither entry point returns an error to its caller.
 */
#include "chat/service/turn_capture.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"
#include "chat/memory_bridge.h"
#include "chat/promise.h"
#include "chat/remember_intent.h"
#include "chat/thread_store.h"
#include "chat/message_store.h"
#include "chat/service/one_shot.h"
#include "chat/service/reply_steps.h"
#include "inference/extraction.h"
#include "memory/candidates.h"
#include "settings/store.h"
#include "chat/service/claims.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

// Cuts one final s, so "dogs" and "dog" meet; a lone "s" stays. "glass" becomes "glas", which does
// no harm as long as both sides of a comparison are cut the same way.
std::string fact_stem(std::string_view word) {
    if (word.size() > 1 && word.back() == 's') word.remove_suffix(1);
    return std::string(word);
}

// std::ranges::includes needs both lists in ascending order; on unsorted lists its answer means
// nothing.
bool fact_includes_all(const std::vector<std::string>& sorted_outer, const std::vector<std::string>& sorted_inner) {
    return std::ranges::includes(sorted_outer, sorted_inner);
}

bool fact_starts_upper(std::string_view word) {
    std::size_t at = 0;
    char32_t c = utf8::next_lossy(word, at);
    // A letter counts as upper case when lowering it changes its bytes, so letters of scripts
    // without case, such as Arabic, do not count.
    return text::is_alphabetic(c) && text::lower_char(c) != word.substr(0, at);
}

}  // namespace

std::string normalize_words(std::string_view text) {
    std::string out;
    for (const auto& word : alnum_words(text::lower(text))) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Compares with growing tolerance: containment of the content words first, then a look for a new
// name, then a count of shared stems. True means the proposal is treated as a repeat.
bool repeats_saved_fact(std::string_view proposal, std::string_view saved, std::string_view source) {
    const auto wa = memory_bridge::content_words(proposal);
    const auto wb = memory_bridge::content_words(saved);
    // An empty list is contained in any other and would make everything a repeat, so texts without
    // content words are compared whole.
    if (wa.empty() || wb.empty()) return normalize_words(proposal) == normalize_words(saved);
    if (fact_includes_all(wb, wa) || fact_includes_all(wa, wb)) return true;

    std::set<std::string> known;
    for (const auto& w : memory_bridge::content_words(source)) known.insert(fact_stem(w));
    for (const auto& w : wb) known.insert(fact_stem(w));
    std::vector<std::string> stems;
    for (const auto& w : wa) stems.push_back(fact_stem(w));

    // A name the proposal brings that neither the fact nor its source has.
    for (const auto& word : alnum_words(proposal)) {
        if (!fact_starts_upper(word)) continue;
        auto s = fact_stem(text::lower(word));
        // Requiring the stem among the content words skips a capital that merely opens a sentence
        // on a word content_words drops.
        if (std::ranges::find(stems, s) != stems.end() && !known.contains(s)) return false;
    }
    std::size_t matches = std::ranges::count_if(stems, [&](const std::string& s) { return known.contains(s); });
    // Half or more known stems make a repeat: with 3 stems, 2 known give 4 >= 3 and 1 known gives
    // 2 < 3. Doubling avoids the rounding of an integer division.
    return 2 * matches >= stems.size();
}

Result<std::vector<ProposalView>> propose_from_user_turn(Inner& in, std::string_view source, std::string_view text,
                                                         TurnCaptureMode mode, std::optional<MemoryKind> kind,
                                                         const std::optional<std::string>& local_model,
                                                         std::optional<StopToken> token) {
    using Views = std::vector<ProposalView>;
    StopToken stop;
    if (token) {
        stop = std::move(*token);
    } else {
        std::lock_guard lock(in.helper_token_mutex);
        stop = in.helper_token;
    }
    if (is_stopped(stop)) return Views{};
    if (!in.engine) return std::unexpected(CoreError(errors::ModelUnavailable{}));
    // Keeps the model loaded until the capture has its answer.
    auto hold = in.engine->hold();
    auto ready = in.engine->peek();
    if (!ready) {
        // After a turn a model is loaded only when the reply came from a local one. An engine that
        // is ready already is used whatever local_model names.
        if (mode == TurnCaptureMode::after_turn && !local_model) return Views{};
        auto made = in.engine->ensure_ready(mode == TurnCaptureMode::after_turn ? local_model : std::nullopt);
        if (!made) return std::unexpected(made.error());
        ready = std::move(*made);
    }
    // Loading can take long, and a stop may have come meanwhile.
    if (is_stopped(stop)) return Views{};
    auto shot = TRY(OneShot::on_local(in, ready->model, inference::extraction_json_schema(), 400, stop));
    if (!in.capture) return std::unexpected(CoreError::storage("memory proposals need the data folder"));
    // The lambda refers to shot on this stack frame, so the runner must not be kept after this
    // function returns.
    const inference::ModelRunner runner = [&shot](std::string_view system, std::string_view user) {
        return shot(system, user);
    };
    switch (mode) {
        case TurnCaptureMode::after_turn: return in.capture->propose(source, text, ready->model, runner);
        case TurnCaptureMode::chat_message:
            return in.capture->run_capture("chat message " + std::string(source), source, text, std::nullopt,
                                           ready->model, runner, true);
        default:
            return in.capture->run_capture("typed in Remember " + std::string(source), source, text, kind,
                                           ready->model, runner, true);
    }
}

namespace {

struct InstantCardFacts {
    bool allowed = false;
    settings::Language language = settings::Language::system;
    Message user;
};

Result<InstantCardFacts> load_instant_card_facts(db::Connection& conn, const ReplyJob& job) {
    InstantCardFacts out;
    auto thread = TRY(ThreadStore(conn).get(job.thread_id));
    out.allowed = true;
    if (thread.model_ref) {
        const std::string_view ref = *thread.model_ref;
        const auto slash = ref.find('/');
        // A reference such as "link:desk/m1" bars the card. It needs text on both sides of the
        // slash, so "link:desk" alone does not count.
        if (slash != std::string_view::npos && slash + 1 < ref.size() && slash > 0 && ref.starts_with("link:"))
            out.allowed = false;
    }
    out.language = TRY(settings::SettingsStore(conn).language());
    out.user = TRY(MessageStore(conn).get(job.user_message_id));
    return out;
}

std::uint8_t instant_language(settings::Language language) {
    using settings::Language;
    using capture::InstantLanguage;
    switch (language) {
        case Language::system: return static_cast<std::uint8_t>(InstantLanguage::by_script);
        case Language::en: return static_cast<std::uint8_t>(InstantLanguage::english);
        case Language::ar: return static_cast<std::uint8_t>(InstantLanguage::arabic);
        default: return 3;  // no rules for it
    }
}

}  // namespace

void instant_card(Inner& in, const ReplyJob& job, Emitter& emitter, bool memory_allowed, bool to_paired_computer) {
    // These tests need no database and come first. Any value in proposals_offered ends the card,
    // false included, whereas after_turn_work reads false as not offered.
    if (to_paired_computer || !memory_allowed || job.private_ || job.proposals_offered.get().has_value() || !in.capture) return;
    if (remember_intent::first_in_sentences(job.text).intent.kind != remember_intent::SentenceIntent::Kind::no_request) return;
    auto facts = run_step<InstantCardFacts>(*in.db, [&](db::Connection& conn) { return load_instant_card_facts(conn, job); });
    if (!facts || !facts->allowed) return;
    auto card = in.capture->propose_instant(facts->user.id, facts->user.content, instant_language(facts->language));
    if (!card || card->proposals.empty()) return;
    std::vector<json::Value> views;
    for (const auto& view : card->proposals) views.push_back(to_json(view));
    emitter.send(events::Proposals{facts->user.id, std::move(views)});
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(in.seams.clock->now() - job.started_at);
    app_log::write(app_log::Category::Memory,
                   fmt::format("instant memory card in {} ms ({}, {})", elapsed.count(),
                               card->category.value_or("fact"), card->language.value_or("")));
}

namespace {

struct AfterTurnFacts {
    std::string finish;
    // Set only for a reply whose model reference parses and names neither a cloud: nor a link:
    // provider; without it propose_from_user_turn loads no model after a turn.
    std::optional<std::string> local_model;
    bool capture_allowed = false;
    std::string user_text;
};

Result<AfterTurnFacts> load_after_turn_facts(db::Connection& conn, const ReplyJob& job) {
    AfterTurnFacts out;
    auto reply = TRY(MessageStore(conn).get(job.message_id));
    auto basics = TRY(load_turn_basics(conn, job.thread_id));
    auto user = TRY(MessageStore(conn).get(job.user_message_id));
    out.finish = reply.finish.value_or("");
    if (reply.model_ref)
        if (auto ref = ModelRefView::parse(*reply.model_ref))
            if (!ref->provider.starts_with("cloud:") && !ref->provider.starts_with("link:")) out.local_model = ref->model;
    const bool linked = basics.thread.model_ref && basics.thread.model_ref->starts_with("link:");
    // The chat setting and the assistant must both allow memory; without an assistant the setting
    // decides alone.
    out.capture_allowed = !linked && basics.privacy.memory_in_chats &&
                          (!basics.assistant || basics.assistant->memory_enabled);
    out.user_text = std::move(user.content);
    return out;
}

}  // namespace

namespace {

void offer_proposals(Inner& in, const ReplyJob& job, const AfterTurnFacts& facts, const SharedSink& sink) {
    auto proposals = propose_from_user_turn(in, job.user_message_id, facts.user_text, TurnCaptureMode::after_turn,
                                            std::nullopt, facts.local_model, job.background);
    if (!proposals) return;
    std::vector<ProposalView> shown;
    const auto saved = job.saved_fact.get();
    for (const auto& view : *proposals) {
        if (saved && repeats_saved_fact(view.content, saved->text, saved->taken_from)) {
            // The decision is recorded on the candidate, not just hidden from view. If that step
            // fails it is reported, and the proposal still stays out of the list.
            auto held = run_step<memory::CandidateOutcome>(*in.db, [&](db::Connection& conn) {
                return memory::decide_candidate(conn, view.candidate_id, memory::CandidateDecision::hold_back,
                                                std::nullopt, std::nullopt);
            });
            report_step_failure("dismiss a proposal that repeats the saved fact", held);
            continue;
        }
        shown.push_back(view);
    }
    // When the setting cannot be read the mode counts as ask, so a failed read does not lead to
    // automatic saving.
    const bool automatic = run_step<settings::MemoryCaptureMode>(*in.db, [](db::Connection& conn) {
                               return settings::SettingsStore(conn).memory_capture();
                           }).value_or(settings::MemoryCaptureMode::ask) == settings::MemoryCaptureMode::automatic;
    // The list auto_save returns replaces the one it was given, so the event carries what came
    // back. This happens even without a sink.
    if (automatic && in.capture) shown = in.capture->auto_save(std::move(shown));
    std::vector<json::Value> kept;
    for (const auto& view : shown) kept.push_back(to_json(view));
    if (!kept.empty() && sink) sink->send(events::Proposals{job.user_message_id, std::move(kept)});
}

}  // namespace

void after_turn_work(Inner& in, const ReplyJob& job, const SharedSink& sink) {
    if (job.private_) return;
    auto facts = run_step<AfterTurnFacts>(*in.db, [&](db::Connection& conn) { return load_after_turn_facts(conn, job); });
    // Any finish other than "stop" skips the work, a missing one included, since
    // load_after_turn_facts turns that into "".
    if (!facts || !facts->capture_allowed || facts->finish != "stop" || is_stopped(job.background)) return;
    if (!job.proposals_offered.get().value_or(false)) offer_proposals(in, job, *facts, sink);
    // Whether or not the proposals ran; a failure or an empty list sends nothing.
    if (is_stopped(job.background)) return;
    auto suggestions = promise::propose_commitments(in, job.user_message_id, facts->user_text, job.background);
    report_step_failure("propose commitments", suggestions);
    if (suggestions && !suggestions->empty() && sink) {
        std::vector<json::Value> shown;
        for (const auto& view : *suggestions) shown.push_back(commitment_suggestions::to_json(view));
        sink->send(events::CommitmentSuggestions{job.user_message_id, std::move(shown)});
    }
}

}  // namespace tolvar::chat::service
