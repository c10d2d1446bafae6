// The fit and memory texts every model view carries, and the views' JSON.
#include "models/service/service.h"

#include <cmath>

#include <fmt/format.h>

#include "models/tool_marks.h"


namespace tolvar::models {

namespace {

using fit::FitVerdict;
using hardware::GiB;

std::string gb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(GiB)); }

std::optional<views::FitShortNow> short_now_figures(const fit::FitAssessment& a) {
    if (!a.short_now) return std::nullopt;
    return views::FitShortNow{a.needed_bytes, a.available_bytes, a.headroom_bytes, a.smaller_exists};
}

std::optional<std::string> short_now_reason(const fit::FitAssessment& a) {
    if (!a.short_now) return std::nullopt;
    return fmt::format("Needs about {} GB and {} GB is free right now; Tolvar keeps {} GB free for your other apps. {}",
                       gb(a.needed_bytes), gb(a.available_bytes), gb(a.headroom_bytes),
                       a.smaller_exists ? "Close other apps or pick a smaller model." : "Close other apps.");
}




}  // namespace

ViewFit view_fit(const std::optional<hardware::HardwareInfo>& probe, const fit::FitModel& model,
                 std::uint64_t ctx_train) {
    ViewFit out;
    out.recommended_ctx = std::min<std::uint64_t>(ctx_train, 4096);
    if (!probe) {
        out.verdict = FitVerdict::tight;
        out.needed_bytes = model.weight_bytes;
        return out;
    }
    if (!model.shape) {
        out.verdict = FitVerdict::unknown;
        out.needed_bytes = model.weight_bytes;
        return out;
    }
    const fit::FitEstimator estimator(*probe);
    if (auto recommended = estimator.recommend(model)) {
        out.verdict = recommended->verdict;
        out.recommended_ctx = recommended->ctx;
        out.needed_bytes = recommended->needed_bytes;
        out.gpu_layers = recommended->gpu_layers;
        out.assessment = estimator.assess(model, fit::FitRequest::at(recommended->ctx));
    } else {
        out.recommended_ctx = 2048;
        out.assessment = estimator.assess(model, fit::FitRequest::at(2048));
        out.verdict = out.assessment->verdict;
        out.needed_bytes = out.assessment->needed_bytes;
    }
    out.reason = short_now_reason(*out.assessment);
    out.short_now = short_now_figures(*out.assessment);
    return out;
}

ViewFit size_fit(const std::optional<hardware::HardwareInfo>& probe, std::uint64_t size_bytes) {
    ViewFit out;
    out.needed_bytes = size_bytes;
    if (!probe) return out;
    const fit::FitEstimator estimator(*probe);
    out.assessment = estimator.assess(fit::FitModel::from_sizes(size_bytes, 0), fit::FitRequest::at(4096));
    out.verdict = out.assessment->verdict;
    out.needed_bytes = out.assessment->needed_bytes;
    out.reason = short_now_reason(*out.assessment);
    out.short_now = short_now_figures(*out.assessment);
    return out;
}

std::optional<std::string> memory_recommendation(bool qualified, const ViewFit& fit,
                                                 const std::optional<hardware::HardwareInfo>& probe) {
    if (!qualified) return std::nullopt;
    if (fit.verdict == FitVerdict::fits) return std::string(memory_fits_text);
    if (!probe || !fit.assessment)
        return "Recommended for memory, but this computer's memory could not be read, so the fit is unknown.";
    const auto& a = *fit.assessment;
    if (fit.verdict == FitVerdict::tight && a.short_now)
        return "Recommended for memory, but it is a tight fit: it meets the fast allowance, and free memory must still "
               "leave room for your other apps.";
    if (fit.verdict == FitVerdict::too_big)
        return fmt::format("Recommended for memory, but it does not fit: needs {} GB, {} GB is the memory pool.",
                           gb(fit.needed_bytes), gb(a.usable_bytes));
    const std::uint64_t allowance = hardware::saturating_mul(a.budget_bytes, 45) / 50;
    return fmt::format("Recommended for memory, but it is a tight fit: needs {} GB, {} GB is the fast allowance.",
                       gb(fit.needed_bytes), gb(std::min<std::uint64_t>(allowance, 0x7FFF'FFFF'FFFF'FFFFull)));
}

CoreError model_error_to_core(const ModelError& error) {
    if (error.kind == ModelError::Kind::NoSpace)
        return CoreError(errors::InsufficientSpace{error.available, error.needed});
    return CoreError(errors::ModelOperation{error.message()});
}

std::string_view strip_local(std::string_view reference) {
    if (reference.size() > 5 && reference.starts_with("local/")) reference.remove_prefix(6);
    return reference;
}

bool names_model(std::string_view reference, std::string_view id) { return strip_local(reference) == id; }

std::string_view system_display_name(std::string_view id) {
    if (id == "system-gemini-nano") return "Gemini Nano";
    if (id == "system-gemini-nano-fast") return "Gemini Nano Fast";
    if (id == "system-phi-silica") return "Phi Silica";
    return "Apple Intelligence";
}


bool good_with_tools(std::string_view id) {
    const auto& marks = process_marks();
    auto it = marks.find(id);
    return it != marks.end() && it->second.passed;
}




json::Value to_json(const ModelRecommendation& r) {
    json::Value o = json::Value::object();
    o["model"] = views::to_json(r.model);
    o["fit"] = fit::word(r.fit);
    return o;
}

json::Value to_json(const CatalogueSyncStatus& s) {
    json::Value o = json::Value::object();
    o["syncedAtEpochMs"] = json::or_null(s.synced_at_epoch_ms);
    o["syncedCount"] = s.synced_count;
    o["totalCount"] = s.total_count;
    return o;
}


json::Value to_json(const SpeedLabel& s) {
    json::Value o = json::Value::object();
    o["label"] = fit::word(s.label);
    o["tokensPerSecond"] = s.tokens_per_second;
    o["weightGb"] = s.weight_gb;
    o["ratePerGb"] = s.rate_per_gb;
    o["measured"] = s.measured;
    return o;
}

json::Value to_json(const ModelSettingsView& v) {
    json::Value o = json::Value::object();
    o["ctxSize"] = v.ctx_size;
    o["gpuLayers"] = v.gpu_layers;
    o["flashAttn"] = v.flash_attn;
    o["cacheType"] = settings::EnumTexts<settings::CacheKind>::texts[static_cast<std::size_t>(v.cache_type)];
    o["threads"] = json::or_null(v.threads);
    o["spec"] = v.spec_ngram ? "ngram" : "off";
    o["storageStreaming"] = v.storage_streaming;
    return o;
}

json::Value to_json(const DeleteOutcome& d) {
    json::Value o = json::Value::object();
    o["newDefault"] = json::or_null(d.new_default);
    o["remaining"] = d.remaining;
    return o;
}

json::Value to_json(const DefaultSwitchNotice& n) {
    json::Value o = json::Value::object();
    o["fromId"] = n.from_id;
    o["fromName"] = n.from_name;
    o["toId"] = n.to_id;
    o["toName"] = n.to_name;
    o["reason"] = memory_fits_text;
    return o;
}

}  // namespace tolvar::models
