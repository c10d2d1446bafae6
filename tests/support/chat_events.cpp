#include "support/chat_events.h"

namespace tolvar::testing {

std::vector<std::string> event_types(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
}

std::string joined_tokens(const std::vector<json::Value>& events) {
    std::string out;
    for (const auto& e : events)
        if (e["type"] == "token") out += e["text"].get<std::string>();
    return out;
}

}  // namespace tolvar::testing
