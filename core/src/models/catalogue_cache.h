// The synced hub catalogue's cache file, "hf-catalogue-cache.json" in the
// models folder: written whole after each successful sync, read to list the
// synced models.
//
// Rule: the file is replaced only by a rename of a fully written and synced
// temporary, and rows the current rules refuse are dropped on every save and
// every load, so a change of the rules also cleans an old cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core_error.h"
#include "models/hub.h"

namespace tolvar::models::catalogue_cache {

struct CatalogueCache {
    std::uint32_t version = 1;
    std::int64_t synced_at_epoch_ms = 0;
    std::uint64_t count = 0;
    std::vector<SyncedHubModel> models;
};

std::filesystem::path cache_path(const std::filesystem::path& data_folder);
Result<CatalogueCache> save_cache(const std::filesystem::path& data_folder, std::vector<SyncedHubModel> rows,
                                  std::int64_t synced_at_epoch_ms);
std::optional<CatalogueCache> load_cache(const std::filesystem::path& data_folder);

}  // namespace tolvar::models::catalogue_cache
