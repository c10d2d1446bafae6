// Small text helpers of the model catalogue: ASCII case changes, blank
// tests, hex checks, the owner and name part of a repository name, and one
// JSON list reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::models::text {

std::string lower(std::string_view text);  // A-Z only
std::string upper(std::string_view text);  // a-z only
bool contains(std::string_view text, std::string_view needle);
// Before the first "/" (all of it without one).
std::string_view owner_of(std::string_view repo);
// After the first "/" up to the next (all of it without one).
std::string_view name_part_of(std::string_view repo);
bool is_lower_hex(std::string_view text, std::size_t length);
// Empty or only Unicode white space (text that is not UTF-8 is blank only when empty).
bool blank(std::string_view text);
// An optional member holding a list of texts; absent or null reads as empty.
json::Parsed<std::vector<std::string>> string_list(const json::Value& object, std::string_view name);
// The lowercase owners of makers' own repositories ("qwen", "google", …).
bool is_official_owner(std::string_view lowercase_owner);

}  // namespace tolvar::models::text
