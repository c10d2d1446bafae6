#include "chat/promise.h"

#include <mutex>

namespace tolvar::chat::promise {
namespace {

#if TOLVAR_TEST_HOOKS
std::mutex calls_mutex;
std::vector<CommitmentCall> calls;
#endif

}  // namespace

Result<std::vector<json::Value>> propose_commitments(service::Inner&, std::string_view message_id,
                                                     std::string_view text, const service::StopToken& token) {
    if (service::is_stopped(token)) return std::vector<json::Value>{};
#if TOLVAR_TEST_HOOKS
    std::lock_guard lock(calls_mutex);
    calls.push_back({std::string(message_id), std::string(text)});
#else
    (void)message_id;
    (void)text;
#endif
    return std::vector<json::Value>{};
}

std::vector<CommitmentCall> recorded_calls() {
#if TOLVAR_TEST_HOOKS
    std::lock_guard lock(calls_mutex);
    return calls;
#else
    return {};
#endif
}

}  // namespace tolvar::chat::promise
