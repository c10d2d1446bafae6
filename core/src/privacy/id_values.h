// Identifying-value masking: identity, account, policy, card and phone
// numbers and IBANs in a text become "[REDACTED]", while amounts, counts,
// prices, dates and short numbers stay readable.
//
// One rule: irreversible and stateless; nothing is remembered of what was
// hidden. Label words are read in seven languages, digits in four scripts.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::tier2::id_values {

std::string mask_identifying_values(std::string_view text);

}  // namespace tolvar::tier2::id_values
