#include "chat/bring_preview.h"

namespace tolvar::chat::bring {

json::Value to_json(const BringProposal& proposal) {
    json::Value out = json::Value::object();
    out["candidateId"] = proposal.candidate_id;
    out["content"] = proposal.content;
    out["sensitive"] = proposal.sensitive;
    out["known"] = proposal.known ? to_json(*proposal.known) : json::Value(nullptr);
    return out;
}

json::Value to_json(const BringPreview& preview) {
    json::Value list = json::Value::array();
    for (const auto& p : preview.proposals) list.push_back(to_json(p));
    json::Value out = json::Value::object();
    out["proposals"] = std::move(list);
    out["conversation"] = preview.conversation;
    out["skippedLines"] = preview.skipped_lines;
    out["refusedLines"] = preview.refused_lines;
    out["memoryInChats"] = preview.memory_in_chats;
    return out;
}

Result<std::vector<BringProposal>> attach_known(db::Connection& conn, const std::vector<ProposalView>& views) {
    std::vector<BringProposal> out;
    if (views.empty()) return out;
    std::vector<std::string> contents;
    contents.reserve(views.size());
    for (const auto& v : views) contents.push_back(v.content);
    const auto known = TRY(KnownMemories::read(conn, contents));
    out.reserve(views.size());
    for (const auto& v : views) out.push_back({v.candidate_id, v.content, v.sensitive, known.match(v.content)});
    return out;
}

}  // namespace tolvar::chat::bring
