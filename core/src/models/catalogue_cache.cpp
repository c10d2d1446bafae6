#include "models/catalogue_cache.h"
#include "regular_file.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "durable_file.h"
#include "own_folder.h"

namespace tolvar::models::catalogue_cache {

namespace {

CoreError fail(std::string reason) { return CoreError(errors::ModelOperation{std::move(reason)}); }

std::vector<SyncedHubModel> allowed(std::vector<SyncedHubModel> rows) {
    std::erase_if(rows, [](const SyncedHubModel& r) { return !hub::is_allowed_synced_repo(r.repo, r.pipeline_tag, r.tags); });
    return rows;
}

std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::filesystem::path cache_path(const std::filesystem::path& data_folder) {
    return data_folder / "models" / "hf-catalogue-cache.json";
}

Result<CatalogueCache> save_cache(const std::filesystem::path& data_folder, std::vector<SyncedHubModel> rows,
                                  std::int64_t synced_at_epoch_ms) {
    const auto path = cache_path(data_folder);
    if (!path.has_parent_path()) return std::unexpected(fail("Could not resolve models cache folder."));
    // The models folder opened refusing a link at it, the cache placed in it.
    auto folder = own_folder::open(path.parent_path());
    if (!folder) return std::unexpected(fail("Could not create models cache folder."));

    CatalogueCache cache;
    cache.synced_at_epoch_ms = synced_at_epoch_ms;
    cache.models = allowed(std::move(rows));
    cache.count = cache.models.size();
    json::Value doc = json::Value::object();
    doc["version"] = cache.version;
    doc["syncedAtEpochMs"] = cache.synced_at_epoch_ms;
    doc["count"] = cache.count;
    doc["models"] = json::Value::array();
    for (const auto& row : cache.models) doc["models"].push_back(to_json(row));
    // A row's text that is no UTF-8 is kept as U+FFFD, never a failed save.
    const std::string text = json::dump(doc);

    const auto temporary = fmt::format("{}.tmp.{}.{}", path.filename().string(), ::getpid(), now_ms());
    if (!durable_file::replace(path.filename(), text, {.temporary_name = temporary, .mode = 0666, .folder = folder->fd()}))
        return std::unexpected(fail("Could not save synced catalogue cache."));
    return cache;
}

std::optional<CatalogueCache> load_cache(const std::filesystem::path& data_folder) {
    // Read at start-up from the data folder: only a bounded regular file,
    // through no link at the models folder or at the file.
    auto file = read_regular_file_under(data_folder, cache_path({}), 64u << 20);
    if (!file) return std::nullopt;
    auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto version = json::required_u64(*doc, "version");
    auto synced = json::required_i64(*doc, "syncedAtEpochMs");
    auto count = json::required_u64(*doc, "count");
    auto models = doc->find("models");
    if (!version || !synced || !count || models == doc->end() || !models->is_array()) return std::nullopt;
    if (*version != 1) return std::nullopt;
    CatalogueCache cache;
    cache.synced_at_epoch_ms = *synced;
    cache.count = *count;
    for (const auto& row : *models) {
        auto parsed = read_synced_model(row);
        if (!parsed) return std::nullopt;
        cache.models.push_back(std::move(*parsed));
    }
    cache.models = allowed(std::move(cache.models));
    return cache;
}

}  // namespace tolvar::models::catalogue_cache
