// Compare mode: one message answered by two models side by side, then one
// answer kept or the comparison closed. The operations themselves are
// ChatService::compare_send, compare_keep and compare_close; this header
// holds their result and the rule that decides whether the two answers
// are written at the same time.
//
// One rule: two answers run at once only when they use different
// resources of this computer; anything that runs elsewhere (a chat server)
// or on one shared resource answers one after the other.
#pragma once

#include <cstdint>
#include <string>

#include "chat/model_ref.h"

namespace tolvar::chat::service {

struct CompareStarted {
    std::string user_message_id;
    std::string left_message_id;
    std::string right_message_id;
    bool parallel = false;
};

enum class CompareResourceKind : std::uint8_t { none, system_model, local_engine, linked_device };

struct CompareResource {
    CompareResourceKind kind = CompareResourceKind::none;
    std::string device;  // the whole provider text, for a linked device
};

CompareResource compare_resource(const ModelRefView& ref);
bool can_run_in_parallel(const ModelRefView& left, const ModelRefView& right);

}  // namespace tolvar::chat::service
