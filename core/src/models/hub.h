// What Tolvar knows of the model hub without a connection: the text rules
// for repository and file names, the readers of the hub's search and
// repository answers, the hub model ids, the pins (hub files turned into
// rows for the life of the process), the synced-repository rules and the
// rows of the synced hub catalogue.
//
// Rule: an answer is taken whole or not at all; a pinned row is created once
// and never changed or removed. Pin tables lock in this order: pinned rows
// before hidden ids, pinned rows before parts, part rows before parts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "models/capabilities.h"
#include "models/catalogue.h"

// The one individual re-publisher of quantised files this build names (a
// re-publisher of the synced rules and the fourth author list of a sync);
// empty unless the build names one.
#ifndef TOLVAR_HUB_EXTRA_REPUBLISHER
#define TOLVAR_HUB_EXTRA_REPUBLISHER ""
#endif

namespace tolvar::models {

enum class HubAnswerError : std::uint8_t { NeedsAccount, Unreadable };

struct HubSearchHit {
    std::string repo;
    friend bool operator==(const HubSearchHit&, const HubSearchHit&) = default;
};

struct HubFile {
    std::string id;
    std::string repo;
    std::string filename;
    std::string quant;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string revision;
    std::string licence;
    std::vector<HubFile> parts;
    std::optional<ProjectorFile> projector;
    friend bool operator==(const HubFile&, const HubFile&) = default;
};

// The pin-file form. The reader refuses names that fail valid_repo or
// valid_filename and digests or commits that are not lowercase hex, so a
// pin file can never name a path outside the model folders.
json::Value to_json(const HubFile& file);
json::Parsed<HubFile> read_hub_file(const json::Value& value);

struct HubGgufSummary {
    std::optional<std::string> architecture;
    bool has_chat_template = false;
    friend bool operator==(const HubGgufSummary&, const HubGgufSummary&) = default;
};

struct HubRepoFiles {
    std::string repo;
    std::string revision;
    std::string licence;
    std::vector<HubFile> files;
    DetectedCapabilities capabilities;
    std::optional<HubGgufSummary> gguf;
};

struct SyncedHubModel {
    std::string repo;
    std::string name;
    std::string provider;
    std::string family;
    std::uint64_t downloads = 0;
    std::uint64_t likes = 0;
    std::optional<double> trending_score;
    std::optional<std::uint32_t> trending_rank;
    std::string released;
    std::string licence;
    bool non_commercial = false;
    std::optional<std::string> pipeline_tag;
    std::vector<std::string> tags;
    bool vision = false;
    bool tools = false;
    bool reasoning = false;
    std::uint64_t estimated_size_bytes = 0;
    std::uint32_t estimated_ctx = 0;
    std::string summary;
    friend bool operator==(const SyncedHubModel&, const SyncedHubModel&) = default;
};

json::Value to_json(const SyncedHubModel& row);
json::Parsed<SyncedHubModel> read_synced_model(const json::Value& value);

enum class CatalogueSyncSort : std::uint8_t { trending_score, downloads, likes, last_modified };

namespace hub {

// Name rules.
bool valid_repo(std::string_view repo);
bool valid_filename(std::string_view name);
bool is_auxiliary_gguf(std::string_view name);
std::string hub_model_id(std::string_view repo, std::string_view filename, std::string_view sha256);
std::string quant_from_filename(std::string_view name);
std::uint64_t estimate_q4_size_bytes(std::string_view repo);

// Answers.
std::expected<std::vector<HubSearchHit>, HubAnswerError> parse_search(std::string_view body);
std::uint8_t hub_repo_rank_tier(std::string_view repo);
bool is_media_generation_hit(std::string_view repo, const std::optional<std::string>& pipeline_tag,
                             const std::vector<std::string>& tags);
std::expected<HubRepoFiles, HubAnswerError> parse_repo(std::string_view body);

// Pins.
const ModelRow& pin(const HubFile& file);
const ModelRow* pinned(std::string_view id);
std::vector<const ModelRow*> pinned_rows();
std::vector<HubFile> parts_of(std::string_view id);
std::vector<const ModelRow*> part_rows(std::string_view id);
ModelRow row_from_file(const HubFile& file);
// The one lookup of a downloadable row: a pinned catalogue row, the shipped
// row, a pinned hub row, then the picture-model rows.
const ModelRow* find_row(std::string_view id);

// Synced repository rules.
bool is_allowed_synced_repo(std::string_view repo, const std::optional<std::string>& pipeline_tag,
                            const std::vector<std::string>& tags);
bool is_official_catalogue_source(std::string_view repo, const std::vector<std::string>& tags);
std::pair<std::vector<std::string>, bool> base_model_owners(const std::vector<std::string>& tags);
bool is_blocked_text(std::string_view text);
std::optional<std::string_view> maker_for_owner(std::string_view lowercase_owner);
bool is_permissive(std::string_view licence);

// Synced hub catalogue rows.
std::expected<std::vector<SyncedHubModel>, HubAnswerError> parse_catalogue_sync_bucket(std::string_view body,
                                                                                         CatalogueSyncSort sort);
std::vector<SyncedHubModel> merge_sync_buckets(std::vector<std::vector<SyncedHubModel>> buckets, std::size_t limit);

}  // namespace hub
}  // namespace tolvar::models
