// The model views sent to the front end: one catalogue entry with its fit on
// this computer, one installed model, one file (or split set) of a hub
// repository. The models service fills the records; this module fixes their
// JSON form: camelCase members in a fixed order, absent values as null or
// left out as each member says.
//
// Rule: writing is pure and cannot fail on a record; the member order is
// the order of the assignments below and is what the front end reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/system_model.h"
#include "json.h"
#include "models/catalogue.h"
#include "models/fit.h"
#include "models/gguf.h"
#include "models/measurements.h"
#include "models/registry.h"

namespace tolvar::models::views {

// "loaded", "template", "thinkingOff", "vision", "tools", "memory", "startMs" (or null), "checkedOn".
json::Value to_json(const Verified& verified);
// Keys in ascending byte order; {} when empty.
json::Value verified_json(const std::map<std::string, Verified>& verified);

// The GGUF size label, else from the parameter count: below a billion the
// millions rounded down and "M", from a billion on the billions printed to
// one decimal and "B"; else empty.
std::string params_text(const GgufInfo& info);

// The figures of "Needs about … free right now" advice, which the page words
// in its own language; the English sentence stays in fitReason.
struct FitShortNow {
    std::uint64_t needed_bytes = 0, available_bytes = 0, headroom_bytes = 0;
    bool smaller_exists = false;
};
json::Value to_json(const FitShortNow& advice);

struct DiskBlockInput {
    std::optional<std::uint64_t> free_bytes;
    bool installed = false;
    bool shortlisted = false;
    fit::FitVerdict fit = fit::FitVerdict::unknown;
    std::string_view licence;
    std::uint64_t row_size_bytes = 0;    // the model file alone
    std::uint64_t total_size_bytes = 0;  // with its projector
    std::uint64_t shortlist_cap = 0;     // the recommender's size cap for this computer
};
// A row that would be a first-run candidate but for the disk: the free space
// is known, the model is not installed or shortlisted, fits, has an MIT or
// Apache-2.0 licence, is within the shortlist's size cap (8 x its size), and
// the free space is below what an import of it needs (the registry's rule).
bool setup_disk_blocked(const DiskBlockInput& in);

struct CatalogueModelView {
    std::string id, name, family, provider, quant;
    std::uint64_t size_bytes = 0;
    std::uint64_t ctx = 0;
    std::string licence, licence_url;
    bool non_commercial = false, vision = false, tools = false, good_with_tools = false, reasoning = false;
    bool installed = false;
    fit::FitVerdict fit = fit::FitVerdict::unknown;
    std::uint64_t recommended_ctx = 0;
    std::uint64_t recommended_gpu_layers = 0;
    std::string summary, good_for;
    std::optional<std::uint32_t> suggested_rank;
    std::optional<fit::SetupPick> setup_pick;
    bool setup_disk_blocked = false;
    bool hub_verified = false;  // its files were found on the hub when the catalogue was made
    std::optional<std::uint32_t> list_rank;
    std::optional<std::uint32_t> top_pick;
    std::map<std::string, Verified> verified;
    std::optional<fit::SpeedGuess> speed_guess;
    std::optional<fit::SpeedClass> speed;
    bool memory_qualified = false, recommended_for_memory = false;
    std::optional<std::string> recommended_reason, fit_reason;
    std::optional<FitShortNow> fit_short_now;
    // Synced hub rows only; left out when absent.
    std::optional<std::uint64_t> downloads, likes;
    std::optional<std::string> released;
    std::optional<std::uint32_t> trending_rank;
    std::optional<std::string> hub_repo;
    std::vector<std::string> tags;
};

struct InstalledModelView {
    std::string id, name;
    ModelSource source = ModelSource::catalogue;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> total_size_bytes;  // left out without a projector
    std::string arch, params;
    std::uint64_t ctx_train = 0;
    bool vision = false;
    fit::FitVerdict fit = fit::FitVerdict::unknown;
    bool is_default = false, memory_qualified = false, recommended_for_memory = false;
    std::optional<std::string> recommended_reason, fit_reason;
    std::optional<FitShortNow> fit_short_now;
    std::optional<BenchResult> bench;
    std::optional<fit::SpeedClass> speed;
    std::optional<std::string> detail;
    bool renamed = false, can_rename = false, can_delete = false;
    std::optional<bool> runs_here;
    std::optional<engine::SystemStatus> system_availability;  // left out for every other model
    bool can_think = false, can_reason = false, tools = false, good_with_tools = false;
    std::vector<std::string> reasoning_effort_levels;  // left out when empty
    std::map<std::string, Verified> verified;
    bool storage_streaming = false;
    // Its picture part, left out: the engine ended while it read a picture
    // or loaded it ("ended_engine"), or would not take it ("refused"); the
    // engine's words beside, for the log. Absent when it was not left out.
    std::optional<std::string> projector_left_out, projector_detail;
};

struct HubFileView {
    std::string id, repo, filename, quant;
    std::uint64_t size_bytes = 0;
    std::uint64_t parts = 1;
    std::string licence;
    bool permissive_licence = false, installed = false;
    fit::FitVerdict fit = fit::FitVerdict::unknown;
    std::optional<std::string> fit_reason, architecture;
    std::optional<FitShortNow> fit_short_now;
    std::optional<bool> runs_here, chat_model;
    bool vision = false, reasoning = false, thinking_switch = false, tools = false;
    std::vector<std::string> reasoning_effort_levels;  // left out when empty
};

json::Value to_json(const CatalogueModelView& view);
json::Value to_json(const InstalledModelView& view);
json::Value to_json(const HubFileView& view);

}  // namespace tolvar::models::views
