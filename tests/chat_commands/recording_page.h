// A page as a transport sees one: the frames of its channels kept in order,
// refused once the page is closed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "json.h"

namespace tolvar::testing {

class RecordingPage final : public ipc::Page {
public:
    bool deliver(std::uint32_t, std::string frame) override {
        if (!alive()) return false;
        std::lock_guard lock(mutex_);
        frames_.push_back(json::parse(frame).value());
        return true;
    }
    std::vector<json::Value> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::vector<json::Value> frames_;
};

}  // namespace tolvar::testing
