#include "models/recommender.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tolvar::models::recommender {
namespace {

using fit::FitVerdict;
using fit::Recommended;
using std::uint64_t;

constexpr uint64_t light_bytes = 2'500'000'000;

struct Entry {
    const ModelRow* row;
    Recommended settings;
};

struct Split {
    std::vector<Entry> fit;
    std::vector<Entry> tight;
};

bool is_installed(const std::vector<std::string>& installed, std::string_view id) {
    return std::find(installed.begin(), installed.end(), id) != installed.end();
}

uint64_t projector_size(const ModelRow& row) { return row.projector ? row.projector->size_bytes : 0; }

// Larger first; equal sizes by id.
bool larger_first(const Entry& a, const Entry& b) {
    if (a.row->size_bytes != b.row->size_bytes) return a.row->size_bytes > b.row->size_bytes;
    return a.row->id < b.row->id;
}

bool smaller_first(const Entry& a, const Entry& b) {
    if (a.row->size_bytes != b.row->size_bytes) return a.row->size_bytes < b.row->size_bytes;
    return a.row->id < b.row->id;
}

const Entry* largest(const std::vector<const Entry*>& entries) {
    const Entry* best = nullptr;
    for (const auto* e : entries)
        if (!best || larger_first(*e, *best)) best = e;
    return best;
}

const Entry* smallest(const std::vector<const Entry*>& entries) {
    const Entry* best = nullptr;
    for (const auto* e : entries)
        if (!best || smaller_first(*e, *best)) best = e;
    return best;
}

std::vector<const Entry*> pointers(const std::vector<Entry>& entries) {
    std::vector<const Entry*> out;
    for (const auto& e : entries) out.push_back(&e);
    return out;
}

// Rows that fit and rows that fit tightly, in catalogue order; a row the
// free disk cannot hold (with a tenth, at least 512 MiB, to spare) is left
// out unless installed.
Split fit_split(const fit::FitEstimator& estimator, const std::vector<ModelRow>& rows,
                const std::vector<std::string>& installed, std::optional<uint64_t> free_disk) {
    Split split;
    for (const auto& row : rows) {
        if (!row.hub_verified) continue;  // a row whose files the hub may not have is never offered
        if (free_disk && !is_installed(installed, row.id)) {
            const uint64_t need = fit::saturating_add(row.size_bytes, projector_size(row));
            if (fit::saturating_add(need, std::max(need / 10, 512 * fit::MiB)) > *free_disk) continue;
        }
        auto answer = estimator.recommend(fit::FitModel::from_row(row));
        if (!answer) continue;
        if (answer->verdict == FitVerdict::fits) split.fit.push_back({&row, *answer});
        else if (answer->verdict == FitVerdict::tight) split.tight.push_back({&row, *answer});
    }
    return split;
}

const Entry* fast_choice(const std::vector<const Entry*>& fit) {
    std::vector<const Entry*> light;
    for (const auto* e : fit)
        if (e->row->size_bytes <= light_bytes) light.push_back(e);
    if (light.empty()) return smallest(fit);
    for (const auto* e : light)
        if (e->row->is_memory_qualified()) return e;
    return largest(light);
}

std::optional<ModelPick> choose(const fit::FitEstimator& estimator, const std::vector<const ModelRow*>& rows,
                                Preference preference, uint64_t budget) {
    std::vector<Entry> fit, tight;
    for (const auto* row : rows) {
        auto model = fit::FitModel::from_row(*row);
        model.projector_bytes = 0;  // a pick counts the model file alone
        auto answer = estimator.recommend(model);
        if (!answer) continue;
        // Too big and unknown are dropped, as the fit split drops them: a
        // pick must never be a model its own estimate refuses.
        if (answer->verdict == FitVerdict::fits) fit.push_back({row, *answer});
        else if (answer->verdict == FitVerdict::tight) tight.push_back({row, *answer});
    }
    const Entry* chosen = nullptr;
    const auto fit_list = pointers(fit);
    if (!fit_list.empty()) {
        switch (preference) {
            case Preference::fast: chosen = fast_choice(fit_list); break;
            case Preference::balanced: {
                for (const auto* e : fit_list) {
                    if (e->row->is_memory_qualified()) {
                        chosen = e;
                        break;
                    }
                }
                if (chosen) break;
                std::vector<const Entry*> comfortable;
                for (const auto* e : fit_list)
                    if (fit::saturating_mul(e->settings.needed_bytes, 100) <= fit::saturating_mul(budget, 50))
                        comfortable.push_back(e);
                chosen = comfortable.empty() ? fast_choice(fit_list) : largest(comfortable);
                break;
            }
            case Preference::best: chosen = largest(fit_list); break;
        }
    } else if (!tight.empty()) {
        chosen = smallest(pointers(tight));
    }
    if (!chosen) return std::nullopt;
    return ModelPick{chosen->row->id, chosen->settings, chosen->row->is_memory_qualified()};
}

RankedModel ranked_model(const Entry& e, uint64_t budget, std::optional<fit::SetupPick> pick = std::nullopt) {
    return RankedModel{e.row->id, e.settings, e.row->is_memory_qualified(),
                       speed_guess(e.settings.needed_bytes, budget), pick};
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

}  // namespace

std::optional<Preference> preference_from(std::string_view text) {
    if (text == "fast") return Preference::fast;
    if (text == "balanced") return Preference::balanced;
    if (text == "best") return Preference::best;
    return std::nullopt;
}

uint64_t Recommender::memory_budget() const {
    return estimator_.assess(fit::FitModel{}, fit::FitRequest::at(2048)).budget_bytes;
}

std::optional<ModelPick> Recommender::pick(const std::vector<ModelRow>& rows, Preference preference,
                                           const std::vector<std::string>& installed) const {
    const uint64_t budget = memory_budget();
    std::vector<const ModelRow*> mine, all;
    for (const auto& row : rows) {
        if (!row.hub_verified) continue;
        all.push_back(&row);
        if (is_installed(installed, row.id)) mine.push_back(&row);
    }
    auto own = choose(estimator_, mine, preference, budget);
    if (own && own->settings.verdict == FitVerdict::fits) return own;
    return choose(estimator_, all, preference, budget);
}

std::vector<RankedModel> Recommender::ranked(const std::vector<ModelRow>& rows, const std::vector<std::string>& installed,
                                             std::optional<uint64_t> free_disk, std::size_t limit) const {
    if (limit == 0) return {};
    const uint64_t budget = memory_budget();
    auto split = fit_split(estimator_, rows, installed, free_disk);
    std::stable_sort(split.fit.begin(), split.fit.end(), larger_first);
    std::stable_sort(split.tight.begin(), split.tight.end(), larger_first);

    std::vector<Entry> result;
    if (split.fit.size() <= limit) {
        result = split.fit;
    } else {
        // The largest rows, and an even spread over the smaller rest.
        const std::size_t k = limit / 5;
        result.assign(split.fit.begin(), split.fit.begin() + static_cast<std::ptrdiff_t>(limit - k));
        const std::vector<Entry> rest(split.fit.begin() + static_cast<std::ptrdiff_t>(limit - k), split.fit.end());
        const std::size_t r = rest.size();
        if (limit >= 10) {
            for (std::size_t j = 0; j < k; ++j) result.push_back(rest[j * (r - 1) / (k - 1)]);
        } else if (limit >= 5) {
            result.push_back(rest.back());
        }
        auto same = [](const Entry& a, const Entry& b) { return a.row->id == b.row->id; };
        result.erase(std::unique(result.begin(), result.end(), same), result.end());
    }

    const auto qualified = std::find_if(split.fit.begin(), split.fit.end(),
                                        [](const Entry& e) { return e.row->is_memory_qualified(); });
    if (qualified != split.fit.end() &&
        std::none_of(result.begin(), result.end(), [&](const Entry& e) { return e.row->id == qualified->row->id; })) {
        if (result.size() >= limit) result.erase(result.begin() + static_cast<std::ptrdiff_t>(limit - 1 - limit / 5));
        result.push_back(*qualified);
        std::stable_sort(result.begin(), result.end(), larger_first);
    }
    for (const auto& e : split.tight) {
        if (result.size() >= limit) break;
        result.push_back(e);
    }
    if (result.size() > limit) result.resize(limit);

    std::vector<RankedModel> out;
    for (const auto& e : result) out.push_back(ranked_model(e, budget));
    return out;
}

uint64_t Recommender::shortlist_size_cap() const {
    const auto& hw = estimator_.hardware();
    // A GPU the engine cannot use makes no larger model quick.
    const bool usable_gpu = hardware::has_known_gpu(hw) && (hw.unified_memory || estimator_.offloads());
    return usable_gpu                               ? 240'000'000'000
           : hw.unified_memory || hw.memory_budget ? 110'000'000'000
                                                    : 45'000'000'000;
}

std::vector<RankedModel> Recommender::shortlist(const std::vector<ModelRow>& rows,
                                                const std::vector<std::string>& installed,
                                                std::optional<uint64_t> free_disk) const {
    const uint64_t budget = memory_budget();
    const uint64_t cap = shortlist_size_cap();
    auto split = fit_split(estimator_, rows, installed, free_disk);
    std::vector<Entry> candidates;
    for (const auto& e : split.fit) {
        if (e.row->licence != "MIT" && e.row->licence != "Apache-2.0") continue;
        if (fit::saturating_mul(e.row->size_bytes, 8) > cap) continue;
        candidates.push_back(e);
    }
    std::stable_sort(candidates.begin(), candidates.end(), smaller_first);

    using fit::SetupPick;
    if (candidates.empty()) return {};
    if (candidates.size() == 1) return {ranked_model(candidates[0], budget, SetupPick::balanced)};
    if (candidates.size() == 2) {
        return {ranked_model(candidates[0], budget, SetupPick::lighter),
                ranked_model(candidates[1], budget, SetupPick::balanced)};
    }

    std::vector<Entry> selected;
    for (int threshold : {3, 2, 1}) {
        std::vector<Entry> chosen;
        for (const auto& e : candidates)
            if (assistant_level(*e.row) >= threshold) chosen.push_back(e);
        if (chosen.size() >= 3) {
            selected = std::move(chosen);
            break;
        }
    }
    if (selected.empty()) selected = candidates;

    if (selected.back().row->size_bytes >= light_bytes) {
        std::vector<Entry> kept;
        for (const auto& e : selected)
            if (e.row->size_bytes >= 1'000'000'000) kept.push_back(e);
        if (kept.size() >= 3) selected = std::move(kept);
    }

    const std::size_t n = selected.size();
    int highest = -1;
    for (std::size_t i = 1; i + 1 < n; ++i) highest = std::max(highest, assistant_level(*selected[i].row));
    std::vector<std::size_t> best_middle;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (assistant_level(*selected[i].row) == highest) best_middle.push_back(i);
    const std::size_t balanced =
        best_middle.size() == n - 2 ? (n - 1) / 2 : best_middle[(best_middle.size() - 1) / 2];
    return {ranked_model(selected.front(), budget, SetupPick::lighter),
            ranked_model(selected[balanced], budget, SetupPick::balanced),
            ranked_model(selected.back(), budget, SetupPick::more_capable)};
}

int assistant_level(const ModelRow& row) {
    if (!row.capabilities.tools) return 0;
    if (row.ctx_train < 32768) return 1;
    const std::string_view id = row.id;
    if (id.find("coder") != std::string_view::npos || id.find("reasoning") != std::string_view::npos ||
        id.starts_with("devstral-"))
        return 1;
    if (starts_with_any(row.family, {"Qwen3.5", "Gemma 4", "Ministral 3", "Qwen3", "Mistral Small", "Phi-4", "SmolLM3",
                                     "Granite 4.", "gpt-oss", "Seed-OSS"}) ||
        id.starts_with("glm-4.7"))
        return row.capabilities.vision ? 3 : 2;
    return 1;
}

fit::SpeedGuess speed_guess(uint64_t needed_bytes, uint64_t budget_bytes) {
    const uint64_t needed = fit::saturating_mul(needed_bytes, 100);
    if (budget_bytes > std::numeric_limits<uint64_t>::max() / 35 || needed <= budget_bytes * 35)
        return fit::SpeedGuess::quick;
    if (fit::saturating_mul(budget_bytes, 65) < needed) return fit::SpeedGuess::slower;
    return fit::SpeedGuess::moderate;
}

namespace {
json::Value settings_json(const Recommended& r) {
    json::Value out = json::Value::object();
    out["ctx"] = r.ctx;
    out["neededBytes"] = r.needed_bytes;
    out["gpuLayers"] = r.gpu_layers;
    out["fit"] = std::string(fit::word(r.verdict));
    return out;
}
}  // namespace

json::Value to_json(const ModelPick& pick) {
    json::Value out = json::Value::object();
    out["id"] = pick.id;
    out["settings"] = settings_json(pick.settings);
    out["qualified"] = pick.qualified;
    return out;
}

json::Value to_json(const RankedModel& model) {
    json::Value out = json::Value::object();
    out["id"] = model.id;
    out["settings"] = settings_json(model.settings);
    out["qualified"] = model.qualified;
    out["speedGuess"] = std::string(fit::word(model.speed_guess));
    out["setupPick"] = fit::word_or_null(model.setup_pick);
    return out;
}

}  // namespace tolvar::models::recommender
