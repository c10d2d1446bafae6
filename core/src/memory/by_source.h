// Memories brought over from another AI assistant, grouped by the app their
// source documents name ("brought from KEY …" in the origin).
#pragma once

#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/source_app.h"

namespace tolvar::memory::by_source {

struct BroughtSource {
    SourceApp app;
    std::string label;
    // Active memories extracted from the app's ingested documents; a memory
    // drawn from two documents of one app is listed once per document.
    std::vector<std::string> memory_ids;
};

// {"app","label","memoryIds"}.
json::Value to_json(const BroughtSource& source);

// Apps with at least one active memory, the most memories first. An origin
// whose key is none of the known apps is left out.
Result<std::vector<BroughtSource>> brought_sources(db::Connection& conn);

}  // namespace tolvar::memory::by_source
