// chat::promise: the promises a person makes in a chat message («I'll send
// Dana the slides by Friday.») offered as commitment suggestions after the
// reply.
//
// Not built yet: the promise rules and the suggestion store. Until they are,
// propose_commitments proposes nothing; builds with test hooks record each
// call so the after-turn order can be checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/service/scaffold.h"
#include "core_error.h"
#include "json.h"

namespace tolvar::chat::service {
struct Inner;
}

namespace tolvar::chat::promise {

// The message's pending suggestions, as the chat shows them; nothing when
// the token is stopped.
Result<std::vector<json::Value>> propose_commitments(service::Inner& inner, std::string_view message_id,
                                                     std::string_view text, const service::StopToken& token);

struct CommitmentCall {
    std::string message_id;
    std::string text;
    friend bool operator==(const CommitmentCall&, const CommitmentCall&) = default;
};
// The calls so far, oldest first (empty without test hooks).
std::vector<CommitmentCall> recorded_calls();

}  // namespace tolvar::chat::promise
