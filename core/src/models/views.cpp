#include "models/views.h"

#include <fmt/format.h>

#include "models/registry.h"

namespace tolvar::models::views {

using json::or_null;

json::Value to_json(const Verified& v) {
    json::Value o = json::Value::object();
    o["loaded"] = v.loaded;
    o["template"] = v.template_ok;
    o["thinkingOff"] = v.thinking_off;
    o["vision"] = v.vision;
    o["tools"] = v.tools;
    o["memory"] = v.memory;
    o["startMs"] = or_null(v.start_ms);
    o["checkedOn"] = v.checked_on;
    return o;
}

json::Value to_json(const FitShortNow& a) {
    json::Value o = json::Value::object();
    o["neededBytes"] = a.needed_bytes;
    o["freeBytes"] = a.available_bytes;
    o["keptBytes"] = a.headroom_bytes;
    o["smallerExists"] = a.smaller_exists;
    return o;
}

json::Value verified_json(const std::map<std::string, Verified>& verified) {
    json::Value o = json::Value::object();
    for (const auto& [kind, v] : verified) o[kind] = to_json(v);  // std::map walks in byte order
    return o;
}

std::string params_text(const GgufInfo& info) {
    if (info.size_label) return *info.size_label;
    if (!info.parameter_count) return "";
    const std::uint64_t n = *info.parameter_count;
    if (n < 1'000'000'000) return fmt::format("{}M", n / 1'000'000);
    // Billions are printed to one decimal, rounded half up: 7,690,000,000 is 7.7B.
    const std::uint64_t tenths = n / 100'000'000 + (n % 100'000'000 >= 50'000'000 ? 1 : 0);
    return fmt::format("{}.{}B", tenths / 10, tenths % 10);
}

bool setup_disk_blocked(const DiskBlockInput& in) {
    if (!in.free_bytes || in.installed || in.shortlisted || in.fit != fit::FitVerdict::fits) return false;
    if (in.licence != "MIT" && in.licence != "Apache-2.0") return false;
    if (in.row_size_bytes > in.shortlist_cap / 8) return false;
    return *in.free_bytes < registry::space_needed(in.total_size_bytes);
}

json::Value to_json(const CatalogueModelView& v) {
    json::Value o = json::Value::object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["family"] = v.family;
    o["provider"] = v.provider;
    o["quant"] = v.quant;
    o["sizeBytes"] = v.size_bytes;
    o["ctx"] = v.ctx;
    o["licence"] = v.licence;
    o["licenceUrl"] = v.licence_url;
    o["nonCommercial"] = v.non_commercial;
    o["vision"] = v.vision;
    o["tools"] = v.tools;
    o["goodWithTools"] = v.good_with_tools;
    o["reasoning"] = v.reasoning;
    o["thinkingDefault"] = false;
    o["installed"] = v.installed;
    o["fit"] = std::string(fit::word(v.fit));
    o["recommendedCtx"] = v.recommended_ctx;
    o["recommendedGpuLayers"] = v.recommended_gpu_layers;
    o["summary"] = v.summary;
    o["goodFor"] = v.good_for;
    o["suggestedRank"] = or_null(v.suggested_rank);
    o["setupPick"] = fit::word_or_null(v.setup_pick);
    o["setupDiskBlocked"] = v.setup_disk_blocked;
    o["hubVerified"] = v.hub_verified;
    o["listRank"] = or_null(v.list_rank);
    o["topPick"] = or_null(v.top_pick);
    o["verified"] = verified_json(v.verified);
    o["speedGuess"] = fit::word_or_null(v.speed_guess);
    o["speed"] = fit::word_or_null(v.speed);
    o["memoryQualified"] = v.memory_qualified;
    o["recommendedForMemory"] = v.recommended_for_memory;
    o["recommendedReason"] = or_null(v.recommended_reason);
    o["fitReason"] = or_null(v.fit_reason);
    o["fitShortNow"] = v.fit_short_now ? to_json(*v.fit_short_now) : json::Value(nullptr);
    if (v.downloads) o["downloads"] = *v.downloads;
    if (v.likes) o["likes"] = *v.likes;
    if (v.released) o["released"] = *v.released;
    if (v.trending_rank) o["trendingRank"] = *v.trending_rank;
    if (v.hub_repo) o["hubRepo"] = *v.hub_repo;
    if (!v.tags.empty()) o["tags"] = json::string_list_json(v.tags);
    return o;
}

json::Value to_json(const InstalledModelView& v) {
    json::Value o = json::Value::object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["source"] = std::string(json_name(v.source));
    o["path"] = v.path;
    o["sizeBytes"] = v.size_bytes;
    if (v.total_size_bytes) o["totalSizeBytes"] = *v.total_size_bytes;
    o["arch"] = v.arch;
    o["params"] = v.params;
    o["ctxTrain"] = v.ctx_train;
    o["vision"] = v.vision;
    o["fit"] = std::string(fit::word(v.fit));
    o["isDefault"] = v.is_default;
    o["memoryQualified"] = v.memory_qualified;
    o["recommendedForMemory"] = v.recommended_for_memory;
    o["recommendedReason"] = or_null(v.recommended_reason);
    o["fitReason"] = or_null(v.fit_reason);
    o["fitShortNow"] = v.fit_short_now ? to_json(*v.fit_short_now) : json::Value(nullptr);
    o["bench"] = v.bench ? models::to_json(*v.bench) : json::Value(nullptr);
    o["speed"] = fit::word_or_null(v.speed);
    o["detail"] = or_null(v.detail);
    o["renamed"] = v.renamed;
    o["canRename"] = v.can_rename;
    o["canDelete"] = v.can_delete;
    o["runsHere"] = or_null(v.runs_here);
    if (v.system_availability) o["systemAvailability"] = std::string(engine::text(*v.system_availability));
    o["canThink"] = v.can_think;
    o["thinkingDefault"] = false;
    o["canReason"] = v.can_reason;
    o["tools"] = v.tools;
    o["goodWithTools"] = v.good_with_tools;
    if (!v.reasoning_effort_levels.empty()) o["reasoningEffortLevels"] = json::string_list_json(v.reasoning_effort_levels);
    o["verified"] = verified_json(v.verified);
    o["storageStreaming"] = v.storage_streaming;
    if (v.projector_left_out) {
        o["projectorLeftOut"] = *v.projector_left_out;
        o["projectorDetail"] = v.projector_detail.value_or(std::string());
    }
    return o;
}

json::Value to_json(const HubFileView& v) {
    json::Value o = json::Value::object();
    o["id"] = v.id;
    o["repo"] = v.repo;
    o["filename"] = v.filename;
    o["quant"] = v.quant;
    o["sizeBytes"] = v.size_bytes;
    o["parts"] = v.parts;
    o["licence"] = v.licence;
    o["permissiveLicence"] = v.permissive_licence;
    o["installed"] = v.installed;
    o["fit"] = std::string(fit::word(v.fit));
    o["fitReason"] = or_null(v.fit_reason);
    o["fitShortNow"] = v.fit_short_now ? to_json(*v.fit_short_now) : json::Value(nullptr);
    o["architecture"] = or_null(v.architecture);
    o["runsHere"] = or_null(v.runs_here);
    o["chatModel"] = or_null(v.chat_model);
    o["vision"] = v.vision;
    o["reasoning"] = v.reasoning;
    o["thinkingSwitch"] = v.thinking_switch;
    o["tools"] = v.tools;
    if (!v.reasoning_effort_levels.empty()) o["reasoningEffortLevels"] = json::string_list_json(v.reasoning_effort_levels);
    return o;
}

}  // namespace tolvar::models::views
