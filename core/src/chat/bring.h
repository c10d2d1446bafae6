// chat::bring: how a proposed memory meets the stored ones — known_match
// finds an active memory it repeats (Same) or contradicts (Conflict).
//
// One rule: one scan of the active memories per call; an equal memory
// anywhere wins over a conflict noted earlier, and only the first conflict
// is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/change_wording.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::chat::bring {

enum class Relation : std::uint8_t { same, conflict };

struct KnownMatch {
    std::string memory_id;
    std::string text;
    Relation relation{};
    friend bool operator==(const KnownMatch&, const KnownMatch&) = default;
};
// {"memoryId", "text", "relation"}, relation "same" or "conflict".
json::Value to_json(const KnownMatch& match);

// Whether proposed contradicts stored by the bring rules (same attribute,
// same subject, one opposite word, a change wording).
bool contradicts(std::string_view stored, std::string_view proposed);

// The active memories read once, with what the rules compare kept in
// indexes, so a list of proposals costs one scan, not one per proposal.
// A match is the one the row-by-row rules would find: the first equal row,
// else the first row any conflict rule holds for.
//
// Workload: up to 200 proposals against 100,000 memories; only the keys the
// given proposals can meet are indexed, so match() answers for those
// proposals alone.
class KnownMemories {
public:
    static Result<KnownMemories> read(db::Connection& conn, const std::vector<std::string>& proposals);
    std::optional<KnownMatch> match(std::string_view proposed) const;

    // What the rules compare of one proposal, worked out once for both the
    // read and the match.
    struct Probe {
        std::string normalized;
        std::optional<std::string> attribute;  // the key of a parsed "my … is …"
        std::optional<std::string> subject;
        std::vector<std::string> word_variants, trimmed_variants;
        std::size_t trimmed_size = 0;
        // Only when a change said in words can hold against some memory.
        std::optional<change_wording::ChangeTest> change;
    };

private:
    static Probe probe_of(std::string_view proposed);
    struct Row {
        std::string id, content;
        bool parses = false;
    };
    std::vector<Row> rows_;
    // Each row's words for the change test, read when a proposal first
    // needs them; a value is matched against by one caller at a time.
    mutable std::vector<std::optional<change_wording::StoredWords>> stored_words_;
    std::unordered_map<std::string, std::size_t> same_, attribute_, words_, trimmed_;
    std::unordered_map<std::string, std::vector<std::size_t>> subject_;
    std::unordered_map<std::string, Probe> probes_;
};

Result<std::optional<KnownMatch>> known_match(db::Connection& conn, std::string_view proposed);

}  // namespace tolvar::chat::bring
