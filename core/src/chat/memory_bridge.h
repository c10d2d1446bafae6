// chat::memory_bridge: which memories one chat turn carries — the profile
// trimmed to a budget and the memories matched to the question by words and
// meaning — as a MemoryContext holding read-barrier guards, the reference
// record a reply stores (memory_refs_json), and the small word functions the
// question tests share.
//
// One rule: every memory handed to a reply is admitted and audited while
// the barrier is held for it, and a context's guards hold exactly the
// memories its references name; a Forget of one of them waits until the
// context is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/send_manifest.h"
#include "barrier.h"
#include "chat/prompt_texts.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/retrieval.h"

namespace tolvar::chat::memory_bridge {

using prompt::MATCHED_FACTS_HEADER;

struct MemoryRef {
    std::string memory_id;
    std::string snippet;
    bool profile = false;
    bool matched = false;
    bool forgotten = false;
    friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

// "memoryId", "snippet", "profile", then "matched" and "forgotten" only when true.
json::Value to_json(const MemoryRef& ref);
// An object (unknown members skipped, the flags default to false) or an
// array of the five values in field order.
json::Parsed<MemoryRef> read_memory_ref(const json::Value& value);
// A whole stored array; a repeated member fails with "duplicate field `…`".
json::Parsed<std::vector<MemoryRef>> read_memory_refs(std::string_view text);
// White space runs read as one space, at most 160 characters ("…" last).
std::string snippet(std::string_view content);

// Word functions of the question tests.
std::vector<std::string> normalize_question(std::string_view text);
bool mentions_self(const std::vector<std::string>& words);
std::vector<std::string> content_words(std::string_view text);
bool shares_content_word(const std::vector<std::string>& words, std::string_view text);

struct MemoryBudget {
    std::uint64_t profile_tokens = 300;
    std::uint64_t matched_tokens = 600;
    std::uint64_t matched_max = 8;
};

enum class ProfileMode { off, on, on_without_withheld };

// Everything of a MemoryContext but its guards.
struct MemoryContextSnapshot {
    std::vector<MemoryRef> refs;
    std::vector<send_manifest::MemoryDigest> digests;
    std::optional<std::string> profile_block;
    std::optional<std::string> matched_block;
    std::uint64_t matched_count = 0;
    std::uint64_t memories_available = 0;
    std::uint32_t withheld_count = 0;
    bool mentions_self = false;
};

// The memories of one reply, and the read-barrier guards that keep them
// from being forgotten until the context is dropped.
class MemoryContext : public MemoryContextSnapshot {
public:
    std::vector<barrier::ReaderGuard> guards;

    // The compact JSON array of the references; "[]" without any.
    std::string refs_json() const;
    MemoryContextSnapshot snapshot() const;
    // A regenerated reply's context: the snapshot's memories re-admitted
    // under the barrier (each version audited again), those forgotten, made
    // private or replaced since left out with their lines and digests.
    static Result<MemoryContext> from_snapshot(db::Connection& conn, const MemoryContextSnapshot& snapshot,
                                               std::string_view question);
    void drop_profile();
    void keep_matched_profile_in_block();
    void release_unreferenced();
};

// The profile and the matched facts of one turn. origin: the source
// document origin whose extracted memories are already in the prompt.
Result<MemoryContext> memory_block(db::Connection& conn, std::string_view question, const MemoryBudget& budget,
                                   ProfileMode mode, const std::optional<memory::MeaningQuery>& meaning,
                                   std::optional<std::string_view> origin);
// Contents of withheld memories matching the question by words (only counted).
Result<std::vector<std::string>> withheld_matches(db::Connection& conn, std::string_view question);
// Whether the trimmed profile keeps at least one fact and lists an id.
Result<bool> profile_available(db::Connection& conn, std::uint64_t budget_tokens);

// The distinct terms of the text as FTS5's default tokenizer makes them,
// in the order of an FTS5 vocabulary (byte order).
Result<std::vector<std::string>> fts_query_terms(db::Connection& conn, std::string_view text);

// Word search, then admission, the reader guard and the audit rows.
Result<memory::AdmittedHits> search_logged(db::Connection& conn, std::string_view question,
                                           std::optional<std::size_t> limit = std::nullopt);

}  // namespace tolvar::chat::memory_bridge
