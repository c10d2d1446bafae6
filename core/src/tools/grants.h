// ConversationGrants: the tools the person allowed for one conversation
// only ("allow in this conversation"), kept by the chat service in memory.
//
// One rule: a grant names its thread, so deleting the thread drops it and
// no later chat inherits it. The owner holds its own mutex around every call.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tolvar::tools {

class ConversationGrants {
public:
    void allow(std::string_view thread_id, std::string_view tool) { grants_.emplace(thread_id, tool); }
    bool allowed(std::string_view thread_id, std::string_view tool) const {
        return grants_.contains({std::string(thread_id), std::string(tool)});
    }
    void forget_thread(std::string_view thread_id) {
        std::erase_if(grants_, [&](const auto& g) { return g.first == thread_id; });
    }
    bool empty() const { return grants_.empty(); }

private:
    std::set<std::pair<std::string, std::string>> grants_;
};

}  // namespace tolvar::tools
