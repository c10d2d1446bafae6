// Memories brought over from another AI assistant, grouped by the app their
// source documents name ("brought from KEY …" in the origin).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/forget_cleanup.h"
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

struct ForgetSourceResult {
    std::uint32_t documents = 0;
    std::vector<std::string> deletion_ids;
};
// {"documents","deletionIds"}.
json::Value to_json(const ForgetSourceResult& result);

// Forgets each ingested document brought from the app, one Forget each; the
// first error ends it, and what was forgotten before stays forgotten.
Result<ForgetSourceResult> forget_source(db::ChatDb& db, const inference::DataPaths& paths, SourceApp app,
                                         const CleanupOptions& options);

}  // namespace tolvar::memory::by_source
