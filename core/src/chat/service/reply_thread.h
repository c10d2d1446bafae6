// The reply thread "tolvar-chat-reply": runs the jobs of one batch in order,
// each with its own emitter, turns a failure or a panic of the worker into a
// stored failed reply and an "error" event, then does the after-turn work of
// the first job and a deferred private-chat deletion.
//
// One rule: the running-reply count is given back last, so a bounded
// shutdown or erase also waits for the after-turn work.
#pragma once

#include <memory>

#include "chat/service/service.h"

namespace tolvar::chat::service {

void run_reply_thread(Batch batch, std::shared_ptr<CountedReply> counted, std::shared_ptr<Inner> inner);

// The store step of a failed reply (memory claims cleared, notice, finish
// "error", memory usage rows dropped); the first failing statement ends it.
Result<> store_reply_failure(db::Connection& conn, std::string_view message_id, const Failure& failure);

}  // namespace tolvar::chat::service
