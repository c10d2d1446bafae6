// Memory extraction on the local model: the model is asked, under a fixed
// prompt and JSON schema, for the facts a document states, each with a quote
// copied from it; the reply is salvaged item by item, every quote is proved
// against the document, and vague, generic, code, invented-negation,
// boilerplate and repeated facts are dropped and counted.
//
// One rule: nothing the model says is taken at face value; a reply that
// holds no usable JSON is no candidates and a count, never a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "json.h"
#include "providers/types.h"

namespace tolvar::inference {

inline constexpr std::string_view extraction_system_prompt =
    "You are Tolvar, an on-device assistant. Read the document below and propose the discrete, atomic facts it "
    "states that are worth remembering. Answer with a JSON array. Each fact is one object with exactly two fields: "
    "\"content\", the fact stated plainly and completely, and \"quote\", the exact text copied "
    "character-for-character from the document that supports it. Never paraphrase the quote. Output only the JSON "
    "\u2014 no prose, no code fences. Answer [] when the document states nothing worth remembering. Skip casual "
    "reactions about unspecified things (\"this\", \"that\", \"it\", \"something\") and never wrap entities in "
    "generic templates like \"You have a location named \u2026\". Propose nothing the document does not state.";
inline constexpr auto extraction_budget = std::chrono::seconds(120);

struct ExtractedCandidate {
    std::string proposed_content;
    std::string source_span;  // "{start}:{end}", byte offsets, end exclusive
    friend bool operator==(const ExtractedCandidate&, const ExtractedCandidate&) = default;
};

struct ExtractionOutput {
    std::vector<ExtractedCandidate> candidates;
    std::uint32_t discarded_count = 0;
    friend bool operator==(const ExtractionOutput&, const ExtractionOutput&) = default;
    // {"candidates":[{"proposed_content":…,"source_span":…}],"discarded_count":N}
    std::string to_json() const;
};

// (system prompt, user message) -> the model's reply.
using ModelRunner = std::function<Result<std::string>(std::string_view system, std::string_view user)>;

Result<ExtractionOutput> extract(std::string_view document);
Result<ExtractionOutput> extract_stoppable(std::string_view document, const providers::CancelPair& stop);
// The same prompts and parser on the caller's runner; nothing else.
Result<ExtractionOutput> extract_with(std::string_view document, const ModelRunner& runner);

json::Value extraction_json_schema();
ExtractionOutput parse_extraction_reply(std::string_view reply, std::string_view document);

// On the local engine's provider, with the attempt's token limit and stop pair.
ModelRunner engine_extraction_runner(std::shared_ptr<providers::ChatProvider> provider, std::string model,
                                     std::uint32_t max_tokens, providers::CancelPair stop);
// The chat service's read of a document during a chat: the hot slot is
// cleared first, since the read replaces what the engine holds.
ModelRunner structured_read_runner(std::shared_ptr<providers::ChatProvider> provider, std::string model,
                                   std::function<void()> clear_hot_slot, providers::CancelPair stop);

// --- The parser's word tools.
std::vector<std::string> words(std::string_view text);
std::vector<std::string> lower_words(std::string_view text);
bool has_negation(std::string_view text);
bool only_document_boilerplate(const std::vector<std::string>& words);

}  // namespace tolvar::inference
