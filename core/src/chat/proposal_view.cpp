#include "chat/proposal_view.h"

namespace tolvar::chat {

json::Value to_json(const ProposalView& view) {
    json::Value out = json::Value::object();
    out["candidateId"] = view.candidate_id;
    out["userMessageId"] = view.user_message_id;
    out["content"] = view.content;
    out["kind"] = std::string(json_name(view.kind));
    if (view.sensitive) out["sensitive"] = true;
    if (view.memory_id) out["memoryId"] = *view.memory_id;
    if (view.requested) out["requested"] = true;
    if (view.already) out["already"] = true;
    if (view.replaced) out["replaced"] = true;
    if (view.ask_first) out["askFirst"] = true;
    if (view.conflict) out["conflict"] = bring::to_json(*view.conflict);
    return out;
}

json::Value to_json(const std::vector<ProposalView>& views) {
    json::Value out = json::Value::array();
    for (const auto& view : views) out.push_back(to_json(view));
    return out;
}

}  // namespace tolvar::chat
