// The chat server route's words as the chat service says them: why a reply
// meant for the person's chat server failed, or was answered on this device
// instead.
//
// One rule: a kind is matched byte for byte; any kind not in the table gets
// the general clause, so a new failure kind still reads as a sentence. A
// server's own words (an error body, a transport detail) never reach a
// sentence: they may be pages long or carry what the person typed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/types.h"

namespace tolvar::chat::cloud {

// The sentence for the person and the kind the page reads, for a failed
// stream of the server named `label`.
std::pair<std::string, std::string_view> failure_of(providers::ProviderError error, std::string_view label);

// The clause for "Answered on this device because {}."; lower case, no full
// stop. `label` is the server's label.
std::string reason_clause(std::string_view kind, std::string_view label);
// The notice on a message whose attached files stay on this device; names
// is not empty and keeps its order.
std::string file_not_sent(std::string_view label, const std::vector<std::string>& names);

}  // namespace tolvar::chat::cloud
