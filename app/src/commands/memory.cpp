#include "commands/memory.h"

#include "inference/data_paths.h"
#include "memory/candidates.h"
#include "memory/cleanup.h"
#include "memory/records.h"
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

}  // namespace

void register_memory_commands(ipc::BodyRegistry& registry) {
    // Candidate review.
    registry.add("memory_candidates_for", candidates_for);
    registry.add("memory_decide_candidate", decide_candidate);
    registry.add("memory_accept_candidate", accept_candidate);
    registry.add("memory_release_candidate", release_candidate);
    registry.add("memory_keep_brought_version", keep_brought_version);
    registry.add("memory_acknowledge_review", acknowledge_review);
    registry.add("memory_extraction_summary", extraction_summary);
}

}  // namespace tolvar::commands::memory
