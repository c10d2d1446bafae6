// Reading a reply's chat events (their JSON form) in tests.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace tolvar::testing {

// Each event's "type", in order.
std::vector<std::string> event_types(const std::vector<json::Value>& events);
// The texts of the "token" events, joined in order.
std::string joined_tokens(const std::vector<json::Value>& events);

}  // namespace tolvar::testing
