/*
 * Builds the list of apps with their active memories in two stages: first the distinct origins of
 * ingested documents, then the memories behind each origin, merged into one group per app. Several
 * origins can name the same app, so grouping happens here and not in SQL.
 */
#include "memory/by_source.h"

#include <algorithm>

#include "memory/documents.h"

namespace tolvar::memory::by_source {

json::Value to_json(const BroughtSource& source) {
    json::Value out = json::Value::object();
    out["app"] = std::string(key_of(source.app));
    out["label"] = source.label;
    out["memoryIds"] = source.memory_ids;
    return out;
}

Result<std::vector<BroughtSource>> brought_sources(db::Connection& conn) {
    std::vector<std::string> origins;
    TRY(conn.for_each(
        "SELECT DISTINCT d.origin FROM source_document d WHERE d.state = 'ingested' AND "
        "substr(d.origin, 1, length(?1)) = ?1 ORDER BY d.origin",
        [&](db::Statement& s) { origins.push_back(s.text(0)); }, brought_prefix));

    // Groups in the order their first origin came, so equal counts keep the
    // origins' order.
    std::vector<BroughtSource> groups;
    for (const auto& origin : origins) {
        auto app = app_of_origin(origin);
        if (!app) continue;
        std::vector<std::string> ids;
        // A memory is tied to its origin through its versions: extraction versions carry the
        // candidate's id in origin_ref, and the candidate names the document. DISTINCT folds
        // repeats within one origin, but not across two origins of the same app.
        TRY(conn.for_each(
            "SELECT DISTINCT mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = mv.origin_ref JOIN "
            "source_document d ON d.id = c.source_document_id JOIN memory m ON m.id = mv.memory_id WHERE "
            "mv.origin_kind = 'extraction' AND d.state = 'ingested' AND m.status = 'active' AND d.origin = ?1 "
            "ORDER BY mv.memory_id",
            [&](db::Statement& s) { ids.push_back(s.text(0)); }, origin));
        // Skipping here keeps an app without active memories from getting an empty group.
        if (ids.empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.app == *app; });
        if (group == groups.end()) {
            groups.push_back({*app, std::string(app_label(key_of(*app))), {}});
            group = std::prev(groups.end());
        }
        group->memory_ids.insert(group->memory_ids.end(), ids.begin(), ids.end());
    }
    // Stability matters: a plain sort could reorder apps with equal counts.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.memory_ids.size() > b.memory_ids.size(); });
    return groups;
}

}  // namespace tolvar::memory::by_source
