// The memory bridge: which memories a reply used. Only the reference record
// a message stores (memory_refs_json) and its JSON are here for now; the
// keyword search that makes them comes with the chat context.
#pragma once

#include <string>

#include "json.h"

namespace tolvar::chat::memory_bridge {

struct MemoryRef {
    std::string memory_id;
    std::string snippet;
    bool profile = false;
    bool matched = false;
    bool forgotten = false;
    friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

// "memoryId", "snippet", then "profile", "matched" and "forgotten" only when true.
json::Value to_json(const MemoryRef& ref);
json::Parsed<MemoryRef> read_memory_ref(const json::Value& value);

}  // namespace tolvar::chat::memory_bridge
