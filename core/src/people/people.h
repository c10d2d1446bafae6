// The people of the personal ledger: the spellings of one name that
// commitments carry in `to_whom`, grouped without letter case and surrounding
// white space and by the merges recorded in person_alias.
//
// One rule: a person is no record of its own; it is read from the live
// commitments every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "ledger/shared.h"

namespace tolvar::people {

using Aliases = std::vector<std::pair<std::string, std::string>>;  // (alias, canonical) as read

struct PersonSummary {
    std::string name;
    std::vector<std::string> aliases;  // ascending by bytes
    std::uint32_t i_owe_open = 0;
    std::uint32_t owed_to_me_open = 0;
};

struct PersonMemory {
    std::string memory_id;
    std::string version_id;
    std::string text;
    std::string created_at;
    MemoryKind kind = MemoryKind::assertion;
    bool use_in_answers = true;
};

struct PersonDetail {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<ledger::Commitment> i_owe;
    std::vector<ledger::Commitment> owed_to_me;
    std::vector<PersonMemory> memories;  // newest first
};

inline constexpr std::size_t detail_memory_limit = 50;

// Trimmed of Unicode white space, then fully lower-cased.
std::string name_key(std::string_view name);
std::string person_key(std::string_view name, const Aliases& aliases);

// Whether text names `name` as a whole word: case ignored, neither side of
// the occurrence touching a letter or a number.
bool mentions(std::string_view text, std::string_view name);

// Most open commitments first, then by the lower-cased name.
Result<std::vector<PersonSummary>> list(db::Connection& conn);
// One person by any of their spellings; InvalidCommitmentField "name" when
// no live commitment carries it.
Result<PersonDetail> detail(db::Connection& conn, std::string_view name);
// Joins the person of `from` to the person of `into`; answers the name the
// joined person is shown under.
Result<std::string> merge(db::Connection& conn, std::string_view from, std::string_view into);
// Splits one merged spelling off again.
Result<> unmerge(db::Connection& conn, std::string_view alias);

// Deletes each alias that no commitment still live carries (compared as
// name_key); in the caller's transaction.
Result<> drop_stale_aliases(db::Connection& conn);

json::Value to_json(const PersonSummary& person);
json::Value to_json(const std::vector<PersonSummary>& people);
json::Value to_json(PersonDetail detail);

}  // namespace tolvar::people
