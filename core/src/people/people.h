// The people of the personal ledger: the spellings of one name that
// commitments carry in `to_whom`, grouped without letter case and surrounding
// white space and by the merges recorded in person_alias.
//
// One rule: a person is no record of its own; it is read from the live
// commitments every time. (The list only, for now: detail, merge and unmerge
// come with the personal-records commands.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::people {

struct PersonSummary {
    std::string name;
    std::vector<std::string> aliases;  // ascending by bytes
    std::uint32_t i_owe_open = 0;
    std::uint32_t owed_to_me_open = 0;
};

// Trimmed of Unicode white space, then fully lower-cased.
std::string name_key(std::string_view name);
std::string person_key(std::string_view name, const std::vector<std::pair<std::string, std::string>>& aliases);

// Most open commitments first, then by the lower-cased name.
Result<std::vector<PersonSummary>> list(db::Connection& conn);

// Deletes each alias that no commitment still live carries (compared as
// name_key); in the caller's transaction.
Result<> drop_stale_aliases(db::Connection& conn);

}  // namespace tolvar::people
