// The grounded ask: a question about the person answered only from the
// memories retrieved for it, shown only when every citation names one of
// them; otherwise the reason it was not answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "barrier.h"
#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "inference/qualified_model.h"
#include "json.h"
#include "memory/retrieval.h"

namespace tolvar::ask {

struct CitedAnswer {
    std::string text;
    std::vector<std::string> cited_ids;
};
json::Value to_json(const CitedAnswer& answer);

struct SourceYou { std::string recorded_at; };
struct SourceDocument { std::string origin; std::string source_span; };
using CitationSource = std::variant<SourceYou, SourceDocument>;

struct CitedMemory {
    std::string version_id;
    std::string memory_id;
    std::string content;
    std::string kind;
    CitationSource source;
    std::optional<std::string> corrected_at;
};

struct AskAnswer {
    enum class Kind : std::uint8_t {
        cannot_act, commitment_question, nothing_relevant, capacity_exceeded, no_valid_citation, answered, general
    };
    Kind kind = Kind::nothing_relevant;
    std::string text;                  // answered, general
    std::vector<CitedMemory> cited;    // answered
    std::optional<inference::ModelIdentity> model;  // answered, general
};
json::Value to_json(const AskAnswer& answer);

class RetrievalBackend {
public:
    virtual ~RetrievalBackend() = default;
    virtual Result<memory::AdmittedHits> retrieve(db::Connection& conn, std::string_view question) = 0;
};

class AnswerBackend {
public:
    virtual ~AnswerBackend() = default;
    virtual Result<CitedAnswer> answer(std::string_view question, const std::vector<std::string>& lines) = 0;
    virtual Result<std::string> answer_general(std::string_view question) = 0;
    virtual std::optional<inference::ModelIdentity> model_identity() = 0;
};

// The word search of the memories that may be used in answers.
class RealRetrievalBackend final : public RetrievalBackend {
public:
    Result<memory::AdmittedHits> retrieve(db::Connection& conn, std::string_view question) override;
};

// The local qualified model.
class RealAnswerBackend final : public AnswerBackend {
public:
    Result<CitedAnswer> answer(std::string_view question, const std::vector<std::string>& lines) override;
    Result<std::string> answer_general(std::string_view question) override;
    std::optional<inference::ModelIdentity> model_identity() override;
};

// The whole ask on one connection; the caller holds it.
Result<AskAnswer> ask_with_seams(db::Connection& conn, std::string question, RetrievalBackend& retrieval,
                                 AnswerBackend& answer);

// The same on the shared store: the writer is held for the retrieval, then
// again for the provenance and the feedback row, never while the model
// answers, so replies and settings writes go on meanwhile. The reader guard
// spans the whole ask.
Result<AskAnswer> ask_on_store(db::ChatDb& store, std::string question, RetrievalBackend& retrieval,
                               AnswerBackend& answer);

bool citations_are_valid(const CitedAnswer& answer, const std::vector<std::string>& supplied);
Result<CitedMemory> cited_memory(db::Connection& conn, const std::string& version_id, const std::string& content);

}  // namespace tolvar::ask
