#include "chat/service/remember_turn.h"

#include <fmt/format.h>

#include <system_error>

#include "at_rest/protected_files.h"
#include "chat/bring.h"
#include "chat/capture.h"
#include "chat/memory_capture.h"
#include "chat/message_store.h"
#include "chat/proposal_view.h"
#include "chat/remember_intent.h"
#include "chat/remember_rewrite.h"
#include "chat/sensitive.h"
#include "chat/service/claims.h"
#include "chat/service/one_shot.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "failure_injection.h"
#include "memory/records.h"
#include "memory/remember.h"
#include "privacy/tier1.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

namespace fs = std::filesystem;
using SaveKind = RememberSaveOutcome::Kind;

constexpr std::string_view remember_secret_words[] = {"password", "passwords", "passphrase", "passphrases", "pin", "pins"};
constexpr std::string_view remember_secret_phrases[] = {" api key ", " api keys ", " secret key ", " secret keys "};
constexpr std::string_view remember_link_label = "link the saved memory to its chat message";

RememberSaveOutcome not_saved_outcome(std::string reason) {
    RememberSaveOutcome out;
    out.kind = SaveKind::not_saved;
    out.reason = std::move(reason);
    return out;
}

RememberSaveOutcome failed_outcome(std::string detail) {
    RememberSaveOutcome out;
    out.kind = SaveKind::failed;
    out.detail = std::move(detail);
    return out;
}

Result<RememberSaveOutcome> save_requested(db::Connection& conn, std::string_view user_message_id, std::string_view sentence) {
    for (std::size_t n = 0; n < remember_tries; ++n) {
        const auto request_id = fmt::format("chat-remember-{}-{}", user_message_id, n);
        auto saved = memory::remember_replacing(conn, sentence, MemoryKind::assertion, request_id);
        if (!saved) {
            const auto& e = saved.error();
            if (e.is<errors::Tier1Rejected>()) return not_saved_outcome("secret");
            if (e.is<errors::EmptyContent>()) return not_saved_outcome("empty");
            if (e.is<errors::TooLong>()) return not_saved_outcome("too_long");
            if (const auto* same = e.as<errors::Duplicate>()) {
                RememberSaveOutcome out;
                out.kind = SaveKind::saved;
                out.memory_id = same->memory_id;
                out.already_saved = true;
                return out;
            }
            return failed_outcome(e.message());
        }
        auto active = conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM memory WHERE id = ?1 AND status = 'active')", saved->memory_id);
        if (!active) return failed_outcome(CoreError(active.error()).message());
        if (active->value_or(false)) {
            RememberSaveOutcome out;
            out.kind = SaveKind::saved;
            out.memory_id = saved->memory_id;
            out.replaced = saved->replaced;
            return out;
        }
    }
    return failed_outcome("too many earlier saves of this message");
}

// The rows that say where a fresh memory came from, in one transaction; any
// failure, COMMIT included, removes the stored copy again.
Result<> link_memory_rows(db::Connection& conn, std::string_view document_id, std::string_view version_id,
                   std::string_view user_message_id, std::string_view sentence) {
    const std::string uuid(db::uuid_v4_sql), now(db::now_sql);
    auto tx = TRY(db::Tx::immediate(conn));
    TRY(conn.execute("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                     "ingested_at) VALUES (?1, ?2, ?3, 'personal', 'personal', 'ingested', " + now + ")",
                     document_id, memory::sha256_hex(sentence), fmt::format("chat message {}", user_message_id)));
    auto run = TRY(conn.query_value<std::string>(
        "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status, ended_at, "
        "candidates_written, quarantined_written, dropped_count) VALUES (" + uuid + ", ?1, 'chat-remember-1', "
        "'rules', " + now + ", 'completed', " + now + ", 1, 0, 0) RETURNING id",
        document_id));
    if (!run) return std::unexpected(CoreError::storage("the run insert answered no id"));
    auto candidate = TRY(conn.query_value<std::string>(
        "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
        "accepted_content, released_from_candidate_id, state, resolved_by, resolved_at, kind) VALUES (" + uuid +
        ", ?1, ?2, ?3, ?4, ?4, NULL, 'accepted', 'user', " + now + ", 'assertion') RETURNING id",
        *run, document_id, fmt::format("0:{}", sentence.size()), sentence));
    if (!candidate) return std::unexpected(CoreError::storage("the candidate insert answered no id"));
    TRY(conn.execute("UPDATE memory_version SET origin_kind = 'extraction', origin_ref = ?1 WHERE id = ?2",
                     *candidate, version_id));
    TRY(tx.commit());
    return {};
}

Result<> link_memory(db::Connection& conn, std::string_view memory_id, std::string_view user_message_id,
              std::string_view sentence, const fs::path& folder) {
    auto version = TRY(conn.query_value<std::string>(
        "SELECT id FROM memory_version WHERE memory_id = ?1 AND origin_kind = 'user_entry' AND "
        "supersedes_version_id IS NULL",
        memory_id));
    if (!version) return {};
    auto document_id = TRY(conn.query_value<std::string>("SELECT " + std::string(db::uuid_v4_sql)));
    if (!document_id) return std::unexpected(CoreError::storage("no id came back"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The copy may be the only readable trace of the fact; only its owner may list it.
    if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(CoreError::storage("creating the source-documents folder: " + ec.message()));
    const auto path = folder / *document_id;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sentence.data());
    if (auto written = at_rest::write_protected_synced(path, {bytes, sentence.size()}); !written)
        return std::unexpected(CoreError::storage("writing the stored copy: " + written.error().message));
    auto linked = link_memory_rows(conn, *document_id, *version, user_message_id, sentence);
    if (!linked) {
        fs::remove(path, ec);
        return linked;
    }
    return {};
}

// The newest earlier user message on the path that keeps something more
// than a bare remember request.
std::optional<std::string> remember_previous_user_text(Inner& in, const ReplyJob& job) {
    auto path = run_step<std::vector<Message>>(
        *in.db, [&](db::Connection& conn) { return MessageStore(conn).path_to(job.user_message_id); });
    if (!path) return std::nullopt;
    bool before = false;
    for (auto it = path->rbegin(); it != path->rend(); ++it) {
        if (it->id == job.user_message_id) {
            before = true;
            continue;
        }
        if (!before || it->role != Role::user) continue;
        if (remember_intent::extract(it->content)) return it->content;
    }
    return std::nullopt;
}

// The fact a request names, or the statements before it, or the one of
// the message before; empty when there is none.
std::string remember_fact_of(Inner& in, const ReplyJob& job, const remember_intent::FoundIntent& found) {
    if (found.intent.kind == remember_intent::SentenceIntent::Kind::fact)
        return std::string(utf8::trim(found.intent.fact));
    std::string joined;
    auto spans = capture::sentence_spans(job.text);
    for (std::size_t i = 0; i < found.sentence_index && i < spans.size(); ++i) {
        auto sentence = std::string_view(job.text).substr(spans[i].first, spans[i].second - spans[i].first);
        if (remember_intent::parse_sentence(sentence).kind != remember_intent::SentenceIntent::Kind::no_request)
            continue;
        auto trimmed = utf8::trim(sentence);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    if (!joined.empty()) return joined;
    if (auto previous = remember_previous_user_text(in, job))
        if (auto extracted = remember_intent::extract(*previous)) return std::string(utf8::trim(*extracted));
    return {};
}

RememberOutcome send_saved_card(ReplyJob& job, Emitter& emitter, const RememberSaveOutcome& saved,
                           const std::string& sentence, const std::string& fact) {
    job.saved_fact.set(SavedFact{sentence, fact});
    ProposalView card;
    card.candidate_id = "chat-remember-" + saved.memory_id;
    card.user_message_id = job.user_message_id;
    card.content = sentence;
    card.kind = MemoryKind::assertion;
    card.sensitive = sensitive::classify(sentence).has_value();
    card.memory_id = saved.memory_id;
    card.requested = true;
    card.already = saved.already_saved;
    card.replaced = saved.replaced;
    emitter.send(events::Proposals{job.user_message_id, {to_json(card)}});
    return RememberOutcome{sentence, std::nullopt};
}

}  // namespace

Result<RememberSaveOutcome> remember_in_turn(db::Connection& conn, std::string_view user_message_id,
                                             std::string_view said, const fs::path& source_documents) {
    // Taken from the chat by the app, not typed as a memory: what could
    // reorder or hide its words is removed, not refused.
    const std::string sentence = utf8::shown(said, utf8::Form::paragraph);
    auto outcome = TRY(save_requested(conn, user_message_id, sentence));
    if (outcome.kind == SaveKind::saved && !outcome.already_saved) {
        // The saved memory may travel before its link is written: a test
        // syncs here.
        failure_injection::gate_at("chat::service::remember::before_link");
        auto linked = link_memory(conn, outcome.memory_id, user_message_id, sentence, source_documents);
        report_step_failure(remember_link_label, linked);
    }
    return outcome;
}

bool names_a_secret(std::string_view fact) {
    auto words = alnum_words(text::lower(fact));
    for (const auto& w : words)
        for (auto secret : remember_secret_words)
            if (w == secret) return true;
    std::string joined = " ";
    for (const auto& w : words) joined += w + " ";
    for (auto phrase : remember_secret_phrases)
        if (joined.find(phrase) != std::string::npos) return true;
    return false;
}

std::optional<RememberOutcome> handle_remember_request(Inner& in, ReplyJob& job, Emitter& emitter,
                                                       bool memory_allowed) {
    const auto found = remember_intent::first_in_sentences(job.text);
    if (found.intent.kind == remember_intent::SentenceIntent::Kind::no_request) return std::nullopt;
    if (job.private_) return remember_not_saved(job, emitter, "private", std::nullopt);
    if (!memory_allowed) return remember_not_saved(job, emitter, "off", std::nullopt);

    const auto fact = remember_fact_of(in, job, found);
    if (fact.empty()) return remember_not_saved(job, emitter, "unclear", std::nullopt);
    if (tier1::scan(fact) || names_a_secret(fact)) return remember_not_saved(job, emitter, "secret", std::nullopt);
    if (utf8::char_count(fact) > memory::max_remember_chars)
        return remember_not_saved(job, emitter, "too_long", std::nullopt);

    std::string sentence;
    {
        std::optional<OneShot> rewrite;
        if (auto ready = in.engine ? in.engine->peek() : std::nullopt)
            if (auto prepared = OneShot::on_local_with_helper_token(in, ready->model, remember_rewrite::rewrite_schema(), 80))
                rewrite.emplace(std::move(*prepared));
        sentence = remember_rewrite::rewrite_fact(fact, rewrite ? &*rewrite : nullptr);
    }

    auto known = run_step<std::optional<bring::KnownMatch>>(
        *in.db, [&](db::Connection& conn) { return bring::known_match(conn, sentence); });
    if (!known) return remember_not_saved(job, emitter, "write_failed", known.error().message());
    if (*known && (*known)->relation == bring::Relation::conflict) {
        // The sentence itself is the proposal behind Replace / Keep both; no
        // model reads it, so the answer is not kept waiting.
        std::optional<Result<std::vector<ProposalView>>> asked;
        if (in.capture) {
            auto ready = in.engine ? in.engine->peek() : std::nullopt;
            asked.emplace(in.capture->propose_requested(job.user_message_id, sentence, ready ? ready->model : "",
                                                        capture::answer_nothing()));
        }
        if (!asked || !*asked || (*asked)->empty())
            return remember_not_saved(job, emitter, "write_failed",
                                      std::string("the Replace / Keep both question could not be prepared"));
        std::vector<json::Value> list;
        for (auto& view : **asked) {
            view.requested = true;
            list.push_back(to_json(view));
        }
        job.proposals_offered.set(true);
        emitter.send(events::Proposals{job.user_message_id, std::move(list)});
        return RememberOutcome{std::nullopt, std::string("asks")};
    }

    std::optional<Result<RememberSaveOutcome>> saved;
    auto ran = in.db->with_conn_mut([&](db::Connection& conn) -> Result<> {
        saved.emplace(remember_in_turn(conn, job.user_message_id, sentence, in.source_documents));
        return {};
    });
    if (!saved) return remember_not_saved(job, emitter, "write_failed",
                                          (ran ? CoreError(errors::StoreUnavailable{}) : ran.error()).message());
    if (!*saved) return remember_not_saved(job, emitter, "write_failed", saved->error().message());
    const auto& outcome = **saved;
    switch (outcome.kind) {
        case SaveKind::saved: return send_saved_card(job, emitter, outcome, sentence, fact);
        case SaveKind::not_saved: return remember_not_saved(job, emitter, outcome.reason, std::nullopt);
        case SaveKind::failed: break;
    }
    return remember_not_saved(job, emitter, "write_failed", outcome.detail);
}

void apply_saved_memory(std::optional<std::string>& system_text, std::optional<std::string>& context_text,
                        std::string_view sentence) {
    auto without = [&](std::optional<std::string>& text) {
        if (!text) return;
        std::string kept;
        bool first = true;
        std::string_view rest = *text;
        while (true) {
            auto cut = rest.find('\n');
            auto line = rest.substr(0, cut);
            if (line.find(sentence) == std::string_view::npos) {
                if (!first) kept += '\n';
                kept += line;
                first = false;
            }
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        if (utf8::trim(kept).empty())
            text.reset();
        else
            text = std::move(kept);
    };
    without(system_text);
    without(context_text);
    constexpr std::string_view note = "The app saved a memory for this message.";
    context_text = context_text ? fmt::format("{}\n\n{}", note, *context_text) : std::string(note);
}

}  // namespace tolvar::chat::service
