#include "commands/memory.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "chat/bring.h"
#include "chat/capture.h"
#include "chat_app/chat_app.h"
#include "content_uri/picked.h"
#include "inference/data_paths.h"
#include "inference/extraction.h"
#include "inference/qualified_model.h"
#include "memory/by_source.h"
#include "memory/candidates.h"
#include "memory/chunking.h"
#include "memory/cleanup.h"
#include "memory/corrections.h"
#include "memory/document_search.h"
#include "memory/documents.h"
#include "memory/forget.h"
#include "memory/forget_cleanup.h"
#include "memory/forget_preview.h"
#include "memory/forget_worker.h"
#include "memory/home.h"
#include "memory/ingest.h"
#include "memory/ledger_events.h"
#include "memory/provenance.h"
#include "memory/records.h"
#include "memory/remember.h"
#include "memory/retrieval.h"
#include "memory/today.h"
#include "memory/usage.h"
#include "memory/use_in_answers.h"
#include "pdf_text/page_reader.h"
#include "ocr/ocr.h"
#include "privacy/tier1.h"
#include "speech/service.h"
#include "startup/disk_space.h"
#include "startup/state.h"

namespace tolvar::commands::memory {

namespace {

namespace core = tolvar::memory;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

template <class T>
Outcome answer(Result<T> result, auto&& encode) {
    if (!result) return core_failure(std::move(result).error());
    return encode(*result);
}

json::Value version_or_null(const std::optional<std::string>& id) { return json::or_null(id); }

// ---- candidate review ----

Outcome candidates_for(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto document_id = TRY(in.arg<std::string>("documentId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::candidates_for(c, document_id); }),
                  [](const auto& list) { return core::to_json(list); });
}

Outcome decide_candidate(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto candidate_id = TRY(in.arg<std::string>("candidateId"));
    auto decision = TRY(in.record<core::CandidateDecision>("decision", core::read_candidate_decision));
    auto edited = TRY(in.optional_arg<std::string>("editedContent"));
    auto use = TRY(in.optional_arg<bool>("useInAnswers"));
    auto keep_both = TRY(in.optional_arg<bool>("keepBoth"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    if (keep_both == true && decision == core::CandidateDecision::accept) edited.reset(), use.reset();
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto decided = store->db->with_conn([&](db::Connection& c) -> Result<core::CandidateOutcome> {
        auto outcome = TRY(core::decide_candidate(c, candidate_id, decision, edited, use));
        // A rejected chat card may have retired its document: its copy goes
        // now; a failure here leaves it for the next call.
        if (decision == core::CandidateDecision::reject) (void)core::remove_purged_record_copies(c, paths);
        return outcome;
    });
    return answer(std::move(decided), [](const auto& o) { return version_or_null(o.version_id); });
}

Outcome accept_candidate(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto candidate_id = TRY(in.arg<std::string>("candidateId"));
    TRY(in.optional_arg<bool>("keepBoth"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto decided = store->db->with_conn([&](db::Connection& c) {
        return core::decide_candidate(c, candidate_id, core::CandidateDecision::accept, std::nullopt, std::nullopt);
    });
    return answer(std::move(decided), [](const core::CandidateOutcome& o) -> json::Value {
        if (!o.memory_id) return json::Value(nullptr);
        return core::to_json(core::MemoryOutcome{*o.memory_id, o.replaced, o.existing_memory_id.has_value()});
    });
}

Outcome release_candidate(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto candidate_id = TRY(in.arg<std::string>("candidateId"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::release_candidate(c, candidate_id); }),
                  [](const std::string& id) { return json::Value(id); });
}

Outcome keep_brought_version(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto candidate_id = TRY(in.arg<std::string>("candidateId"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    auto edited = TRY(in.optional_arg<std::string>("editedContent"));
    auto ended_at = TRY(in.optional_arg<std::string>("endedAt"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto kept = store->db->with_conn([&](db::Connection& c) {
        auto first = core::keep_brought_memory(c, candidate_id, memory_id, edited, true, ended_at);
        if (first) return first;
        const auto* refusal = first.error().as<errors::InvalidChatOperation>();
        if (!refusal || refusal->reason.find("was not brought from another app") == std::string::npos) return first;
        return core::keep_brought_memory(c, candidate_id, memory_id, edited, false, ended_at);
    });
    return answer(std::move(kept), [](const auto& id) { return version_or_null(id); });
}

Outcome acknowledge_review(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto document_id = TRY(in.arg<std::string>("documentId"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return answer(store->db->with_conn([&](db::Connection& c) -> Result<bool> {
                      TRY(core::acknowledge_review(c, document_id));
                      return true;
                  }),
                  [](bool) { return json::Value(nullptr); });
}

Outcome extraction_summary(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto document_id = TRY(in.arg<std::string>("documentId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::extraction_summary(c, document_id); }),
                  [](const auto& summary) { return core::to_json(summary); });
}

// ---- document ingestion ----

// The stop signals of one ingestion: its own token, registered while it
// runs, and the erase generation it started under.
class IngestWatch {
public:
    explicit IngestWatch(Startup& startup)
        : stops_(startup.ingest_stops), token_(stops_->begin()), generation_(startup.erase_count),
          started_at_(generation_->load()) {}
    ~IngestWatch() { stops_->end(token_); }
    IngestWatch(const IngestWatch&) = delete;
    IngestWatch& operator=(const IngestWatch&) = delete;

    const providers::CancelToken& token() const { return token_; }
    bool stopped() const { return token_.is_cancelled(); }
    bool erased_meanwhile() const { return generation_->load() != started_at_; }

private:
    std::shared_ptr<startup::IngestStops> stops_;
    providers::CancelToken token_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::uint64_t started_at_;
};

constexpr std::string_view extractor_version = "t13-inference-1";

Result<core::IngestOutcome> run_ingestion(core::IngestRequest request, const std::optional<std::string>& file_path,
                                          const ipc::Channel& progress, Store& store, const inference::DataPaths& paths,
                                          const IngestWatch& watch, const std::shared_ptr<speech::SpeechService>& speech) {
    if (file_path && request.file_bytes.empty()) TRY(content_uri::pick_document(request, *file_path));

    // A page the page cannot see is no reason to stop: a failed send is ignored.
    auto send = [&](const core::IngestProgress& event) { (void)progress.send(core::to_json(event)); };
    const pdf_text::PageProgress pages = [&](std::uint32_t page, std::uint32_t count) {
        send({page, count, core::IngestProgressUnit::Page});
    };
    // Asking to stop ends a scan between two of its pages.
    const core::OcrReader ocr = [reader = ocr::page_reader(paths.root), &watch](std::span<const std::uint8_t> pdf,
                                                                               const pdf_text::PageProgress& on_page,
                                                                               pdf_text::Deadline deadline) {
        return pdf_text::read_pages(reader, pdf, on_page, [&watch] { return watch.stopped(); }, deadline);
    };
    // Audio documents are transcribed on this computer; without the speech
    // service (no data folder) every recording is refused as before.
    core::AudioTranscriber transcriber = core::no_transcriber();
    if (speech)
        transcriber = [speech](std::span<const std::uint8_t> audio) { return speech->transcribe_audio_bytes(audio); };
    startup::disk_space::RealSpaceProbe space;
    auto prepared = TRY(core::prepare_ingestion_shared(*store.db, paths, request, space, transcriber, ocr, pages));
    if (auto* duplicate = std::get_if<core::Duplicate>(&prepared)) return core::IngestOutcome(*duplicate);
    auto& ready = std::get<core::PreparedIngestion>(prepared);

    const providers::CancelPair stop{watch.token(), std::nullopt};
    auto extracted = core::chunking::extract_in_chunks(
        ready.extraction.text,
        [&](std::string_view window) { return inference::extract_stoppable(window, stop); },
        [&] { return watch.stopped(); }, send);
    if (!extracted && !extracted.error().is<errors::Cancelled>())
        fmt::print(stderr, "memory ingest: extraction failed: {}\n", extracted.error().message());

    auto committed = store.db->with_conn([&](db::Connection& c) -> Result<core::Ingested> {
        if (watch.erased_meanwhile()) return std::unexpected(CoreError(errors::StoreUnavailable{}));
        return core::ingest_document(c, ready, std::nullopt, extracted, true);
    });
    return core::IngestOutcome(TRY(std::move(committed)));
}

Outcome ingest_document(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto request = TRY(in.record<core::IngestRequest>("request", core::read_ingest_request));
    auto progress = TRY(in.channel("onProgress"));
    auto file_path = TRY(in.optional_arg<std::string>("filePath"));

    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto open = store->db->with_conn([](db::Connection&) -> Result<bool> { return true; });
    if (!open) return core_failure(std::move(open).error());
    if (inference::model_state() != inference::ModelState::ready) return core_failure(errors::ModelUnavailable{});
    auto identity = inference::answering_model_identity();
    if (!identity) return core_failure(errors::ModelUnavailable{});
    request.extractor_version = extractor_version;
    request.model_id = fmt::format("{}@sha256:{}", identity->name, identity->sha256);
    const auto paths = inference::DataPaths::under(startup->data_dir());

    auto watch = std::make_shared<IngestWatch>(*startup);
    auto speech = in.try_state<speech::SpeechService>();
    auto done = in.run_blocking([request = std::move(request), file_path, progress, store, paths, watch, speech]() mutable {
        return run_ingestion(std::move(request), file_path, progress, *store, paths, *watch, speech);
    });
    if (!done) return core_failure(CoreError::storage("the ingestion task ended unexpectedly"));
    return answer(std::move(*done), [](const core::IngestOutcome& o) { return core::to_json(o); });
}

Outcome ingest_cancel(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    startup->ingest_stops->cancel_running();
    return json::Value(nullptr);
}

// ---- Forget ----

Outcome forget_preview(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto kind = TRY(in.record<core::EntityKind>("entityKind", core::read_entity_kind));
    auto id = TRY(in.arg<std::string>("entityId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::forget_preview(c, kind, id); }),
                  [](const core::ForgetPreview& p) { return core::to_json(p); });
}

Outcome forget(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto kind = TRY(in.record<core::EntityKind>("entityKind", core::read_entity_kind));
    auto id = TRY(in.arg<std::string>("entityId"));
    auto app = in.try_state<chat_app::ChatApp>();
    std::shared_ptr<tolvar::chat::service::ChatService> chat = app ? app->chat : nullptr;
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto db = store->db;
    auto done = in.run_blocking([&] { return core::forget_purge(*db, paths, kind, id); });
    if (!done) return core_failure(CoreError::storage("the forget task ended unexpectedly"));
    if (!*done) return core_failure(std::move(*done).error());
    if (kind == core::EntityKind::source_document) startup->drop_extraction_run(id);
    // The clean-up goes on while chats do; VACUUM waits for the replies streaming to end.
    core::CleanupOptions options;
    if (chat) options.replies_streaming = [chat] { return chat->any_reply_running(); };
    core::clean_up_in_background(db, paths, kind, id, **done, std::move(options));
    return json::Value((*done)->record_id);
}

Outcome forget_source(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto key = TRY(in.arg<std::string>("source"));
    auto app = core::parse_source_app(key);
    if (!app) {
        static constexpr std::array<std::string_view, 5> keys{"chatgpt", "claude", "gemini", "copilot", "other"};
        return in.invalid_args("source", json::unknown_variant(key, keys).text());
    }
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto db = store->db;
    auto chat_app = in.try_state<chat_app::ChatApp>();
    core::CleanupOptions options;
    if (chat_app && chat_app->chat) options.replies_streaming = [chat = chat_app->chat] { return chat->any_reply_running(); };
    auto done = in.run_blocking([&] { return core::by_source::forget_source(*db, paths, *app, options); });
    if (!done) return core_failure(CoreError::storage("the forget task ended unexpectedly"));
    return answer(std::move(*done), [](const core::by_source::ForgetSourceResult& r) { return core::by_source::to_json(r); });
}

}  // namespace

void register_memory_home_commands(ipc::BodyRegistry& registry);

void register_memory_commands(ipc::BodyRegistry& registry) {
    // Candidate review.
    registry.add("memory_candidates_for", candidates_for);
    registry.add("memory_decide_candidate", decide_candidate);
    registry.add("memory_accept_candidate", accept_candidate);
    registry.add("memory_release_candidate", release_candidate);
    registry.add("memory_keep_brought_version", keep_brought_version);
    registry.add("memory_acknowledge_review", acknowledge_review);
    registry.add("memory_extraction_summary", extraction_summary);
    // Documents into candidates.
    registry.add("memory_ingest_document", ingest_document);
    registry.add("memory_ingest_cancel", ingest_cancel);
    // Forget.
    registry.add("memory_forget_preview", forget_preview);
    registry.add("memory_forget", forget);
    registry.add("memory_forget_source", forget_source);
    register_memory_home_commands(registry);
}


// ---- remember, correct and the checks before saving ----

namespace {

json::Value list_json(const auto& items) {
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(core::to_json(item));
    return out;
}

Outcome remember(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto content = TRY(in.arg<std::string>("content"));
    auto kind = TRY(in.record<MemoryKind>("kind", core::read_memory_kind));
    auto request_id = TRY(in.arg<std::string>("requestId"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::remember(c, content, kind, request_id); }),
                  [](const std::string& id) { return json::Value(id); });
}

Outcome correct(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    auto content = TRY(in.arg<std::string>("content"));
    auto kind = TRY(in.record<MemoryKind>("kind", core::read_memory_kind));
    auto effective_from = TRY(in.arg<std::string>("effectiveFrom"));
    auto reason = TRY(in.optional_arg<std::string>("reason"));
    auto request_id = TRY(in.arg<std::string>("requestId"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    const std::optional<std::string_view> why = reason ? std::optional<std::string_view>(*reason) : std::nullopt;
    return answer(store->db->with_conn([&](db::Connection& c) {
                      return core::correct(c, memory_id, content, kind, effective_from, why, request_id);
                  }),
                  [](const std::string& id) { return json::Value(id); });
}

Outcome keep_edited_version(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    auto content = TRY(in.arg<std::string>("content"));
    auto request_id = TRY(in.arg<std::string>("requestId"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return answer(store->db->with_conn(
                      [&](db::Connection& c) { return core::keep_edited_version(c, memory_id, content, request_id); }),
                  [](const core::MemoryOutcome& o) { return core::to_json(o); });
}

Outcome undo_replacement(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::undo_replacement(c, memory_id); }),
                  [](const std::string& id) { return json::Value(id); });
}

Outcome known_conflict(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto content = TRY(in.arg<std::string>("content"));
    return answer(store->db->with_conn([&](db::Connection& c) { return tolvar::chat::bring::known_match(c, content); }),
                  [](const std::optional<tolvar::chat::bring::KnownMatch>& m) -> json::Value {
                      if (!m || m->relation != tolvar::chat::bring::Relation::conflict) return nullptr;
                      return tolvar::chat::bring::to_json(*m);
                  });
}

Outcome check_duplicate(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto content = TRY(in.arg<std::string>("content"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::find_duplicate(c, content); }),
                  [](const std::optional<core::DuplicateOf>& d) -> json::Value {
                      if (!d) return nullptr;
                      return d->memory_id;
                  });
}

Outcome check_chit_chat(Invocation& in) {
    auto content = TRY(in.arg<std::string>("content"));
    return json::Value(tolvar::chat::capture::is_chit_chat(content));
}

Outcome check_tier1(Invocation& in) {
    auto content = TRY(in.arg<std::string>("content"));
    auto found = tier1::scan(content);
    if (!found) return json::Value(nullptr);
    return json::Value(std::string(json_name(found->kind)));
}

// ---- one memory's detail ----

Outcome open_detail(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::open_detail(c, memory_id); }),
                  [](const core::MemoryDetail& d) { return core::to_json(d); });
}

Outcome provenance(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto version_id = TRY(in.arg<std::string>("versionId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::provenance(c, version_id); }),
                  [](const core::Provenance& p) { return core::to_json(p); });
}

Outcome history(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::history(c, memory_id); }),
                  [](const auto& versions) { return list_json(versions); });
}

Outcome relies_on(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto version_id = TRY(in.arg<std::string>("versionId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::relies_on(c, version_id); }),
                  [](const std::vector<std::string>& ids) { return json::Value(ids); });
}

Outcome document_origin(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto document_id = TRY(in.arg<std::string>("documentId"));
    return answer(
        store->db->with_conn([&](db::Connection& c) { return core::interrupted_extraction_origin(c, document_id); }),
        [](const std::optional<std::string>& origin) { return json::or_null(origin); });
}

Outcome document_passage(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto document_id = TRY(in.arg<std::string>("documentId"));
    auto passage_id = TRY(in.arg<std::string>("passageId"));
    const auto paths = inference::DataPaths::under(startup->data_dir());
    return answer(store->db->with_conn([&](db::Connection& c) {
                      return core::document_search::open_document_passage(c, paths.source_documents, document_id,
                                                                           passage_id);
                  }),
                  [](const auto& view) { return core::document_search::to_json(view); });
}

Outcome retrieve(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto question = TRY(in.arg<std::string>("question"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::retrieve(c, question); }),
                  [](const auto& hits) { return list_json(hits); });
}

// ---- the memory home ----

namespace home = core::home;

Outcome overview(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return answer(store->db->with_conn([](db::Connection& c) { return home::overview(c); }),
                  [](const home::Overview& o) { return home::to_json(o); });
}

Outcome documents(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return answer(store->db->with_conn([](db::Connection& c) { return home::documents(c); }),
                  [](const auto& list) { return home::to_json(list); });
}

Outcome review_list(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return answer(store->db->with_conn([](db::Connection& c) { return home::review_list(c); }),
                  [](const auto& list) { return home::to_json(list); });
}

Outcome list(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    home::MemoryFilter filter;
    filter.query = TRY(in.optional_arg<std::string>("query"));
    filter.kind = TRY(in.optional_record<MemoryKind>("kind", core::read_memory_kind));
    filter.use_in_answers = TRY(in.optional_arg<bool>("useInAnswers"));
    filter.source = TRY(in.optional_record<home::MemorySource>("source", home::read_memory_source));
    filter.since = TRY(in.optional_arg<std::int64_t>("since"));
    auto before = TRY(in.optional_arg<std::int64_t>("before"));
    auto limit = TRY(in.arg<std::uint32_t>("limit"));
    filter.brought_from = TRY(in.optional_record<core::SourceApp>("broughtFrom", home::read_source_app));
    auto before_id = TRY(in.optional_arg<std::string>("beforeId"));
    return answer(store->db->with_conn(
                      [&](db::Connection& c) { return home::list_filtered(c, filter, before, before_id, limit); }),
                  [](const auto& items) { return home::to_json(items); });
}

Outcome filter_counts(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    home::MemoryFilter filter;
    filter.query = TRY(in.optional_arg<std::string>("query"));
    filter.kind = TRY(in.optional_record<MemoryKind>("kind", core::read_memory_kind));
    filter.source = TRY(in.optional_record<home::MemorySource>("source", home::read_memory_source));
    filter.since = TRY(in.optional_arg<std::int64_t>("since"));
    filter.use_in_answers = TRY(in.optional_arg<bool>("useInAnswers"));
    filter.brought_from = TRY(in.optional_record<core::SourceApp>("broughtFrom", home::read_source_app));
    return answer(store->db->with_conn([&](db::Connection& c) { return home::filter_counts(c, filter); }),
                  [](const home::FilterCounts& counts) { return home::to_json(counts); });
}

Outcome usage(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::usage::usage(c, memory_id); }),
                  [](const core::usage::MemoryUsage& u) { return core::usage::to_json(u); });
}

Outcome changes_since(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto since = TRY(in.arg<std::int64_t>("since"));
    auto limit = TRY(in.arg<std::uint32_t>("limit"));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::today::changes_since(c, since, limit); }),
                  [](const auto& changes) { return core::today::to_json(changes); });
}

Outcome set_use_in_answers(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto memory_id = TRY(in.arg<std::string>("memoryId"));
    auto use = TRY(in.arg<bool>("useInAnswers"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return answer(store->db->with_conn([&](db::Connection& c) { return core::set_use_in_answers(c, memory_id, use); }),
                  [](const core::UseInAnswersOutcome& o) { return core::to_json(o); });
}

Outcome brought_sources(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return answer(store->db->with_conn([](db::Connection& c) { return core::by_source::brought_sources(c); }),
                  [](const auto& sources) {
                      json::Value out = json::Value::array();
                      for (const auto& s : sources) out.push_back(core::by_source::to_json(s));
                      return out;
                  });
}

Outcome ledger_events(Invocation& in) {
    namespace ledger = core::ledger_events;
    auto store = TRY(in.state<Store>("store"));
    auto filter = TRY(in.optional_record<ledger::LedgerFilter>("filter", ledger::read_ledger_filter));
    auto before = TRY(in.optional_arg<std::int64_t>("before"));
    auto before_id = TRY(in.optional_arg<std::string>("beforeId"));
    auto limit = TRY(in.arg<std::uint32_t>("limit"));
    return answer(store->db->with_conn([&](db::Connection& c) {
                      return ledger::ledger_events(c, filter, before, before_id, limit);
                  }),
                  [](const auto& events) { return ledger::to_json(events); });
}

}  // namespace

void register_memory_home_commands(ipc::BodyRegistry& registry) {
    // Remember, correct and the checks before saving.
    registry.add("memory_remember", remember);
    registry.add("memory_correct", correct);
    registry.add("memory_keep_edited_version", keep_edited_version);
    registry.add("memory_undo_replacement", undo_replacement);
    registry.add("memory_known_conflict", known_conflict);
    registry.add("memory_check_duplicate", check_duplicate);
    registry.add("memory_check_chit_chat", check_chit_chat);
    registry.add("memory_check_tier1", check_tier1);
    // One memory's detail.
    registry.add("memory_open_detail", open_detail);
    registry.add("memory_provenance", provenance);
    registry.add("memory_history", history);
    registry.add("memory_relies_on", relies_on);
    registry.add("memory_document_origin", document_origin);
    registry.add("memory_document_passage", document_passage);
    registry.add("memory_retrieve", retrieve);
    // The memory home.
    registry.add("memory_overview", overview);
    registry.add("memory_documents", documents);
    registry.add("memory_review_list", review_list);
    registry.add("memory_list", list);
    registry.add("memory_filter_counts", filter_counts);
    registry.add("memory_usage", usage);
    registry.add("memory_changes_since", changes_since);
    registry.add("memory_set_use_in_answers", set_use_in_answers);
    registry.add("memory_brought_sources", brought_sources);
    // The memory ledger.
    registry.add("ledger_events", ledger_events);
}

}  // namespace tolvar::commands::memory
