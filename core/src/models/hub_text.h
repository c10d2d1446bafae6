// Small text helpers the hub rules share: ASCII lowercasing and the owner
// and name part of a repository name.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::models::hub::text {

std::string lower(std::string_view text);  // A-Z only
std::string upper(std::string_view text);  // a-z only
bool contains(std::string_view text, std::string_view needle);
// Before the first "/" (all of it without one).
std::string_view owner_of(std::string_view repo);
// After the first "/" up to the next (all of it without one).
std::string_view name_part_of(std::string_view repo);
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace tolvar::models::hub::text
