// The stop signals of the document ingestions that are running: a token
// each, so a cancel reaches every ingestion running when it arrives and
// none that starts after it.
//
// One rule: a token is registered for exactly as long as its ingestion runs.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "providers/types.h"

namespace tolvar::startup {

class IngestStops {
public:
    // A fresh token, registered until `end` is called with it.
    providers::CancelToken begin() {
        providers::CancelToken token;
        std::lock_guard lock(mutex_);
        running_.push_back(token);
        return token;
    }

    void end(const providers::CancelToken& token) {
        std::lock_guard lock(mutex_);
        std::erase_if(running_, [&](const providers::CancelToken& t) { return t.flag() == token.flag(); });
    }

    void cancel_running() {
        std::lock_guard lock(mutex_);
        for (const auto& token : running_) token.cancel();
    }

private:
    std::mutex mutex_;
    std::vector<providers::CancelToken> running_;
};

}  // namespace tolvar::startup
