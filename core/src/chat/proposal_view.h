// ProposalView: one memory proposal as the chat shows it under a message,
// with the fixed JSON form capture, bring and the commands all write.
//
// One rule: the keys come in declaration order; flags are written only when
// true, the memory id and the conflict only when present.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/bring.h"
#include "core_error.h"
#include "json.h"

namespace tolvar::chat {

struct ProposalView {
    std::string candidate_id;
    std::string user_message_id;
    std::string content;
    MemoryKind kind = MemoryKind::sourced_fact;
    bool sensitive = false;
    std::optional<std::string> memory_id;
    bool requested = false;
    bool already = false;
    bool replaced = false;
    bool ask_first = false;
    std::optional<bring::KnownMatch> conflict;
    friend bool operator==(const ProposalView&, const ProposalView&) = default;
};

json::Value to_json(const ProposalView& view);
json::Value to_json(const std::vector<ProposalView>& views);

}  // namespace tolvar::chat
