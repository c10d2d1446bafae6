// The catalogue, recommendation, setup tiers, hub files and hub sync of the
// models service: views of models that need not be installed.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "ascii.h"
#include "models/bench.h"
#include "models/catalogue_cache.h"
#include "models/download_manager.h"
#include "models/hub_address.h"
#include "models/hub_client.h"
#include "models/service/service.h"
#include "models/tool_marks.h"
#include "settings/store.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::models {

namespace {

using fit::FitVerdict;

// Values beyond 32 bits are capped at the maximum instead of wrapping to a small number.
std::uint32_t to_u32(std::uint64_t value) {
    return value > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(value);
}



// The query must already be lower case, since only the fields are lowered here. One matching field
// is enough.
bool row_matches_query(const ModelRow& row, const std::string& query) {
    for (const std::string* field : {&row.name, &row.family, &row.quant, &row.id})
        if (text::lower(*field).find(query) != std::string::npos) return true;
    return false;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Turns "owner/name" into "owner--name". catalogue() builds both the id of a hub row and the
// prefix it looks for among installed ids from this form, so a change here affects both.
std::string repo_id_form(std::string_view repo) {
    std::string out;
    for (char c : repo) {
        if (c == '/') out += "--";
        else out += c;
    }
    return out;
}

std::int64_t now_epoch_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0, not a negative time.
    return ms < 0 ? 0 : ms;
}

// The total is the shipped rows plus the cached models whose repo is not shipped, compared without
// regard to case. With 10 rows and 6 cached models, 4 of them from shipped repos, the total is 12
// and the synced count 6. Without a cache, the time and the synced count keep their defaults.
CatalogueSyncStatus sync_status(const std::optional<catalogue_cache::CatalogueCache>& cache) {
    const auto& rows = catalogue::chat_rows();
    CatalogueSyncStatus status;
    status.total_count = rows.size();
    if (!cache) return status;
    status.synced_at_epoch_ms = cache->synced_at_epoch_ms;
    status.synced_count = cache->models.size();
    std::unordered_set<std::string> shipped;
    for (const auto& row : rows) shipped.insert(ascii::lower(row.repo));
    for (const auto& model : cache->models)
        if (!shipped.contains(ascii::lower(model.repo))) ++status.total_count;
    return status;
}

}  // namespace

// Builds the part of a view that depends on the row, the hardware and the installed ids. Ranks,
// speed and hub figures are left for catalogue() to fill in, because they need the whole list or
// stored data.
CatalogueModelView catalogue_view(const ModelRow& row, const std::optional<hardware::HardwareInfo>& probe,
                                  const std::vector<std::string>& installed_ids) {
    CatalogueModelView v;
    v.id = row.id;
    v.name = row.name;
    v.family = row.family;
    v.provider = row.provider;
    v.quant = row.quant;
    v.size_bytes = row_total(row);
    v.ctx = row.ctx_train;
    v.licence = row.licence;
    v.licence_url = row.licence_url;
    v.non_commercial = row.non_commercial;
    v.vision = row.capabilities.vision;
    v.tools = row.capabilities.tools;
    v.good_with_tools = good_with_tools(row.id);
    v.reasoning = row.capabilities.reasoning;
    v.installed = contains(installed_ids, row.id);
    const ViewFit fit = view_fit(probe, fit::FitModel::from_row(row), row.ctx_train);
    v.fit = fit.verdict;
    v.recommended_ctx = to_u32(fit.recommended_ctx);
    v.recommended_gpu_layers = fit.gpu_layers;
    v.fit_reason = fit.reason;
    v.fit_short_now = fit.short_now;
    v.summary = row.note;
    v.good_for = row.note;
    v.verified = row.verified;
    v.hub_verified = row.hub_verified;
    v.memory_qualified = row.is_memory_qualified();
    // Needs `memory_qualified` and the fit from above; the flag on the next line merely says
    // whether a reason was given.
    v.recommended_reason = memory_recommendation(v.memory_qualified, fit, probe);
    v.recommended_for_memory = v.recommended_reason.has_value();
    return v;
}

// Works in an order that matters: views of shipped rows, then ranks, stored speeds, cached hub
// data and last the sort. The steps up to the hub data rely on a view's position in the list, so
// nothing may be appended or reordered before they are through.
std::vector<CatalogueModelView> ModelsService::catalogue(const std::optional<std::string>& query_text,
                                                         const std::optional<std::string>& device_class) {
    // Blank text becomes an empty query, which filters nothing.
    std::string query = query_text ? text::lower(utf8::trim(*query_text)) : std::string();
    const auto hw = probe();
    const auto ids = installed_ids();
    const auto& rows = catalogue::chat_rows();

    std::vector<CatalogueModelView> views;
    std::unordered_map<std::string, std::size_t> by_id;
    // Runs parallel to `views`: kept[i] is the row behind views[i] until hub entries are appended.
    std::vector<const ModelRow*> kept;
    for (const auto& row : rows) {
        if (!query.empty() && !row_matches_query(row, query)) continue;
        // Stores an index, because a pointer would dangle when the vector grows. If an id occurred
        // twice, the first view would keep it.
        by_id.emplace(row.id, views.size());
        views.push_back(catalogue_view(row, hw, ids));
        kept.push_back(&row);
    }
    // Gives null for a row that the query left out. The pointer holds only until the next view is
    // appended, so it is used at once.
    auto view_of = [&](std::string_view id) -> CatalogueModelView* {
        auto it = by_id.find(std::string(id));
        return it == by_id.end() ? nullptr : &views[it->second];
    };

    if (hw) {
        const auto free = free_space();
        const fit::FitEstimator estimator(*hw);
        const recommender::Recommender recommender(estimator);
        // Ranks come from all shipped rows, not just those that match the query, so searching does
        // not renumber them: a single hit can still show rank 3.
        const auto shortlist = recommender.shortlist(rows, ids, free);
        // When every entry has the same guess it tells the reader nothing, so none is shown. On an
        // empty shortlist the test is never run, so front() is not reached.
        const bool guesses_differ = std::any_of(shortlist.begin(), shortlist.end(), [&](const auto& e) {
            return e.speed_guess != shortlist.front().speed_guess;
        });
        std::uint32_t n = 0;
        for (const auto& entry : shortlist) {
            // Counted before the lookup, so rows hidden by the query still use up their number.
            ++n;
            if (auto* v = view_of(entry.id)) {
                v->suggested_rank = n;
                v->setup_pick = entry.setup_pick;
                if (guesses_differ) v->speed_guess = entry.speed_guess;
            }
        }
        std::uint32_t rank = 0, top = 0;
        for (const auto& entry : recommender.ranked(rows, ids, free, 50)) {
            ++rank;
            auto* v = view_of(entry.id);
            if (!v) continue;
            v->list_rank = rank;
            // The first five listed rows with a successful load on this device class are numbered
            // 1 to 5. Unlike `list_rank`, this counts only rows that qualify: if ranks 1 and 4 do
            // and 2 and 3 do not, they become top picks 1 and 2. Hidden rows were skipped above
            // and use up no number.
            if (device_class && top < 5) {
                auto it = v->verified.find(*device_class);
                if (it != v->verified.end() && it->second.loaded) v->top_pick = ++top;
            }
        }
        // With free space unknown, the disk flag keeps its default.
        if (free) {
            const std::uint64_t cap = recommender.shortlist_size_cap();
            for (std::size_t i = 0; i < views.size(); ++i) {
                auto& v = views[i];
                const ModelRow& row = *kept[i];
                v.setup_disk_blocked = views::setup_disk_blocked(
                    {free, v.installed, v.suggested_rank.has_value(), v.fit, row.licence, row.size_bytes, v.size_bytes, cap});
            }
        }
    }

    // Every bench result of the answer in one closure; a failure leaves speed empty.
    auto speeds = store_->with_conn([&](db::Connection& conn) -> Result<std::vector<std::optional<fit::SpeedClass>>> {
        settings::SettingsStore store(conn);
        std::vector<std::optional<fit::SpeedClass>> out;
        for (const auto& v : views) {
            // The first read that fails leaves the closure, so one failure drops the speeds of the
            // whole answer, not of one model.
            auto result = TRY(store.bench_result(v.id));
            // A model without a result still adds an empty entry, which keeps this list aligned
            // with `views` for the copy below.
            out.push_back(result ? std::optional(models::bench::speed_label(*result)) : std::nullopt);
        }
        return out;
    });
    if (speeds)
        for (std::size_t i = 0; i < views.size(); ++i) views[i].speed = (*speeds)[i];

    if (auto cache = catalogue_cache::load_cache(engine_->data_dir())) {
        std::unordered_map<std::string, std::vector<std::size_t>> shipped;
        // Holds the repos of all shipped rows, while `shipped` holds those of the listed views.
        // Both are needed: a cached model whose shipped row was filtered out must not come back as
        // a separate hub row.
        std::unordered_set<std::string> shipped_repos;
        for (const auto& row : rows) shipped_repos.insert(ascii::lower(row.repo));
        // One repo can stand behind several rows, such as different quants, and each of them gets
        // the repo's figures.
        for (std::size_t i = 0; i < views.size(); ++i) shipped[ascii::lower(kept[i]->repo)].push_back(i);
        std::vector<std::string> lower_ids;
        for (const auto& id : ids) lower_ids.push_back(ascii::lower(id));
        for (const auto& entry : cache->models) {
            const std::string repo = ascii::lower(entry.repo);
            if (shipped_repos.contains(repo)) {
                if (auto it = shipped.find(repo); it != shipped.end()) {
                    for (std::size_t i : it->second) {
                        auto& v = views[i];
                        v.downloads = entry.downloads;
                        v.likes = entry.likes;
                        // An empty date in the cache leaves the view's own value alone.
                        if (!entry.released.empty()) v.released = entry.released;
                        v.trending_rank = entry.trending_rank;
                        v.tags = entry.tags;
                    }
                }
                // Reached for every shipped repo, listed or not, so the rest of the loop deals
                // with hub-only models.
                continue;
            }
            if (!query.empty()) {
                // The fields are joined by spaces, so a query of two words can match the end of
                // one field and the start of the next.
                std::string haystack = entry.name + " " + entry.provider + " " + entry.family + " " + entry.repo + " " +
                                       entry.summary;
                std::string tags;
                for (const auto& tag : entry.tags) tags += (tags.empty() ? "" : " ") + tag;
                haystack += " " + tags;
                if (ascii::lower(haystack).find(query) == std::string::npos) continue;
            }
            CatalogueModelView v;
            // Names a repo rather than one file, with a prefix that differs from the "hf--" looked
            // for among installed ids.
            v.id = "hf-repo--" + repo_id_form(entry.repo);
            // The closing "--" stops one repo from matching another whose name merely starts the
            // same: "hf--a--m--" does not match an id that begins with "hf--a--m-2--".
            const std::string prefix = ascii::lower("hf--" + repo_id_form(entry.repo) + "--");
            v.installed = std::any_of(lower_ids.begin(), lower_ids.end(),
                                      [&](const std::string& id) { return id.starts_with(prefix); });
            v.name = entry.name;
            v.family = entry.family;
            v.provider = entry.provider;
            // The same label is given to every hub row; size and context are the estimates held in
            // the cache.
            v.quant = "Q4_K_M";
            v.size_bytes = entry.estimated_size_bytes;
            v.ctx = entry.estimated_ctx;
            v.licence = entry.licence;
            v.licence_url = hub_repo_address(entry.repo);
            v.non_commercial = entry.non_commercial;
            v.vision = entry.vision;
            v.tools = entry.tools;
            v.reasoning = entry.reasoning;
            const ViewFit fit = size_fit(hw, entry.estimated_size_bytes);
            v.fit = fit.verdict;
            v.fit_reason = fit.reason;
            v.fit_short_now = fit.short_now;
            // Capped at 4096: an estimate of 131072 gives 4096, while one of 2048 stays as it is.
            v.recommended_ctx = std::min<std::uint32_t>(entry.estimated_ctx, 4096);
            v.summary = entry.summary;
            v.good_for = entry.summary;
            v.downloads = entry.downloads;
            v.likes = entry.likes;
            if (!entry.released.empty()) v.released = entry.released;
            v.trending_rank = entry.trending_rank;
            v.hub_repo = entry.repo;
            v.tags = entry.tags;
            views.push_back(std::move(v));
        }
    }

    // Installed models that fit come first, then installed ones that are tight. The rest share one
    // group, including installed models with any other verdict.
    auto key = [](const CatalogueModelView& v) {
        if (v.installed && v.fit == FitVerdict::fits) return 0;
        if (v.installed && v.fit == FitVerdict::tight) return 1;
        return 2;
    };
    // The sort must be stable: within a group, shipped rows keep their catalogue order and hub
    // rows follow in cache order.
    std::stable_sort(views.begin(), views.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return views;
}

// Unreadable hardware is an error, whereas finding no suitable model is a normal empty answer.
// Callers must handle both.
Result<std::optional<ModelRecommendation>> ModelsService::recommend(recommender::Preference preference) {
    const auto hw = probe();
    if (!hw) return std::unexpected(CoreError(errors::ModelOperation{"this device's memory could not be read"}));
    const auto ids = installed_ids();
    const auto& rows = catalogue::chat_rows();
    const fit::FitEstimator estimator(*hw);
    auto pick = recommender::Recommender(estimator).pick(rows, preference, ids);
    if (!pick) return std::optional<ModelRecommendation>{};
    auto row = std::find_if(rows.begin(), rows.end(), [&](const ModelRow& r) { return r.id == pick->id; });
    // The pick was made from these same rows, so a miss points to a mismatch inside the program
    // and is reported, not passed off as an empty answer.
    if (row == rows.end())
        return std::unexpected(
            CoreError(errors::ModelOperation{"the recommender named a model that is not in the catalogue"}));
    // The verdict given here is a filler. The next line replaces it with the view's own, so the
    // two always agree.
    ModelRecommendation out{catalogue_view(*row, hw, ids), FitVerdict::tight};
    out.fit = out.model.fit;
    return std::optional(std::move(out));
}

// Lists the shortlist entries that carry a setup pick. Free space is passed as unknown, so the
// choice does not take the disk into account as catalogue() does. Without a hardware reading the
// list is empty.
std::vector<SetupTierSize> ModelsService::setup_tier_sizes() {
    const auto hw = probe();
    if (!hw) return {};
    const auto& rows = catalogue::chat_rows();
    const fit::FitEstimator estimator(*hw);
    std::vector<SetupTierSize> out;
    for (const auto& entry : recommender::Recommender(estimator).shortlist(rows, installed_ids(), std::nullopt)) {
        if (!entry.setup_pick) continue;
        auto row = std::find_if(rows.begin(), rows.end(), [&](const ModelRow& r) { return r.id == entry.id; });
        if (row == rows.end()) continue;
        // Uses the same total as the size in catalogue_view, so both show one number for a model.
        out.push_back({row->id, *entry.setup_pick, row_total(*row)});
    }
    return out;
}

// Lists the files of one repo. An error from the hub is returned as it is, before the hardware is
// probed.
Result<std::vector<HubFileView>> ModelsService::hub_files(HubClient& hub, std::string_view repo_name) {
    auto repo = TRY(hub.repo(repo_name));
    const auto hw = probe();
    const auto ids = installed_ids();
    std::optional<std::string> architecture;
    std::optional<bool> chat_model;
    // These facts belong to the repo and are copied to each file. Without them both stay empty,
    // which means unknown rather than no.
    if (repo.gguf) {
        architecture = repo.gguf->architecture;
        chat_model = repo.gguf->has_chat_template;
    }
    // This engine build names no architecture list, so whether a file runs here is unknown.
    const std::optional<bool> runs_here;
    std::vector<HubFileView> out;
    for (const auto& file : repo.files) {
        // The id comes from the pinned row, and that is the id compared with the installed ones
        // below.
        const ModelRow& pinned = hub::pin(file);
        HubFileView v;
        v.id = pinned.id;
        v.repo = file.repo;
        v.filename = file.filename;
        v.quant = file.quant;
        v.size_bytes = file.size_bytes;
        // A file with no list of parts still counts as one.
        v.parts = std::max<std::uint64_t>(1, file.parts.size());
        v.licence = file.licence;
        v.permissive_licence = hub::is_permissive(file.licence);
        v.installed = contains(ids, v.id);
        const ViewFit fit = size_fit(hw, file.size_bytes);
        v.fit = fit.verdict;
        v.fit_reason = fit.reason;
        v.fit_short_now = fit.short_now;
        v.architecture = architecture;
        v.runs_here = runs_here;
        v.chat_model = chat_model;
        v.vision = repo.capabilities.vision;
        v.reasoning = repo.capabilities.reasoning;
        v.thinking_switch = repo.capabilities.thinking_switch;
        v.tools = repo.capabilities.tools;
        v.reasoning_effort_levels = repo.capabilities.reasoning_effort_levels;
        out.push_back(std::move(v));
    }
    // Smallest first; files of equal size keep the order in which the repo lists them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size_bytes < b.size_bytes; });
    return out;
}

// A failed fetch returns before anything is saved, so the cache from the last sync is left as it
// was. The status is worked out from what the save returned, without loading the cache again.
Result<CatalogueSyncStatus> ModelsService::sync_catalogue(HubClient& hub) {
    auto rows = TRY(hub.sync_catalogue());
    auto saved = TRY(catalogue_cache::save_cache(engine_->data_dir(), std::move(rows), now_epoch_ms()));
    return sync_status(saved);
}

// Reads the cache on disk at each call and does not contact the hub.
CatalogueSyncStatus ModelsService::catalogue_sync_status() {
    return sync_status(catalogue_cache::load_cache(engine_->data_dir()));
}

}  // namespace tolvar::models
