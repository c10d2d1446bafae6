// The model recommender: which catalogue model to suggest for a preference
// (`pick`), which rows the catalogue list marks as good choices (`ranked`),
// and the three first-run setup tiers (`shortlist`).
//
// Rule: no state and no storage. Every answer comes from the rows, the
// installed ids, the free disk space where known and the memory-fit estimate;
// a row the estimate calls too big or unknown is never offered. Equal sizes
// are ordered by id, byte for byte, in every list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "models/catalogue.h"
#include "models/fit.h"

namespace tolvar::models::recommender {

enum class Preference : std::uint8_t { fast, balanced, best };
// "fast", "balanced" or "best"; nothing for any other text.
std::optional<Preference> preference_from(std::string_view text);

struct ModelPick {
    std::string id;
    fit::Recommended settings;
    bool qualified = false;  // the memory-qualified row
    friend bool operator==(const ModelPick&, const ModelPick&) = default;
};

struct RankedModel {
    std::string id;
    fit::Recommended settings;
    bool qualified = false;
    fit::SpeedGuess speed_guess = fit::SpeedGuess::moderate;
    std::optional<fit::SetupPick> setup_pick;  // always empty in `ranked`
    friend bool operator==(const RankedModel&, const RankedModel&) = default;
};

class Recommender {
public:
    // Borrows the estimator, which must outlive the recommender.
    explicit Recommender(const fit::FitEstimator& estimator) : estimator_(estimator) {}

    // An installed model that fits wins; otherwise the whole catalogue is
    // asked. Disk space plays no part.
    std::optional<ModelPick> pick(const std::vector<ModelRow>& rows, Preference preference,
                                  const std::vector<std::string>& installed) const;
    // Fitting rows first, then tight ones, each by decreasing size; at most
    // `limit` (a limit of 0 gives nothing).
    std::vector<RankedModel> ranked(const std::vector<ModelRow>& rows, const std::vector<std::string>& installed,
                                    std::optional<std::uint64_t> free_disk, std::size_t limit) const;
    // At most three, in the order lighter, balanced, more capable.
    std::vector<RankedModel> shortlist(const std::vector<ModelRow>& rows, const std::vector<std::string>& installed,
                                       std::optional<std::uint64_t> free_disk) const;

    // Eight times a shortlisted row's file size stays within this.
    std::uint64_t shortlist_size_cap() const;
    // What the machine gives any model: the budget of an empty model.
    std::uint64_t memory_budget() const;

private:
    const fit::FitEstimator& estimator_;
};

// 0 to 3: how well a row serves as a general assistant that calls tools.
int assistant_level(const ModelRow& row);
fit::SpeedGuess speed_guess(std::uint64_t needed_bytes, std::uint64_t budget_bytes);

json::Value to_json(const ModelPick& pick);
json::Value to_json(const RankedModel& model);

}  // namespace tolvar::models::recommender
