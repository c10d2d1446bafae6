#include "memory/by_source.h"

#include <algorithm>

#include "memory/documents.h"
#include "memory/forget.h"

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
        TRY(conn.for_each(
            "SELECT DISTINCT mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = mv.origin_ref JOIN "
            "source_document d ON d.id = c.source_document_id JOIN memory m ON m.id = mv.memory_id WHERE "
            "mv.origin_kind = 'extraction' AND d.state = 'ingested' AND m.status = 'active' AND d.origin = ?1 "
            "ORDER BY mv.memory_id",
            [&](db::Statement& s) { ids.push_back(s.text(0)); }, origin));
        if (ids.empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.app == *app; });
        if (group == groups.end()) {
            groups.push_back({*app, std::string(app_label(key_of(*app))), {}});
            group = std::prev(groups.end());
        }
        group->memory_ids.insert(group->memory_ids.end(), ids.begin(), ids.end());
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.memory_ids.size() > b.memory_ids.size(); });
    return groups;
}

json::Value to_json(const ForgetSourceResult& result) {
    json::Value out = json::Value::object();
    out["documents"] = result.documents;
    out["deletionIds"] = result.deletion_ids;
    return out;
}

Result<ForgetSourceResult> forget_source(db::ChatDb& db, const inference::DataPaths& paths, SourceApp app,
                                         const CleanupOptions& options) {
    const std::string pattern = std::string(brought_prefix) + std::string(key_of(app)) + " %";
    auto ids = TRY(db.with_conn([&](db::Connection& conn) {
        return query_ids(conn, "SELECT id FROM source_document WHERE state = 'ingested' AND origin LIKE ?1", pattern);
    }));
    ForgetSourceResult out;
    out.documents = static_cast<std::uint32_t>(ids.size());
    for (const auto& id : ids) out.deletion_ids.push_back(TRY(forget(db, paths, EntityKind::source_document, id, options)));
    return out;
}

}  // namespace tolvar::memory::by_source
