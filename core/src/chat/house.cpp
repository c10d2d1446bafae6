/*
 * Chooses the computer that answers a reply by comparing each computer's best model score. The
 * pairing list joined with the live entries gives the peers; pick_route weighs the awake ones
 * against this computer and turns to asleep_fallback only when this computer can answer and no
 * awake peer has a model. score_from_gen_tps makes whole-number scores, so rates that round alike
 * tie.
 */
#include "chat/house.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvar::chat::house {

namespace {

std::uint32_t score_of(const PeerModel& model) { return model.score.value_or(0); }

// The highest-scoring model; the later-listed wins a tie. Needs a model.
const PeerModel& best_model(const Peer& peer) {
    const PeerModel* best = &peer.models.front();
    for (const auto& model : peer.models)
        if (score_of(model) >= score_of(*best)) best = &model;
    return *best;
}

}  // namespace

std::vector<Peer> peers_from_paired(const std::vector<PairedDevice>& paired, const std::vector<LiveEntry>& live) {
    std::vector<Peer> out;
    out.reserve(paired.size());
    for (const auto& device : paired) {
        Peer peer{device.key, device.name, {}, false};
        const auto entry = std::find_if(live.begin(), live.end(), [&](const LiveEntry& e) { return e.key == device.key; });
        if (entry != live.end()) {
            peer.models = entry->models;
            peer.awake = entry->awake;
        }
        out.push_back(std::move(peer));
    }
    return out;
}

HouseRoute pick_route(bool here_can_answer, std::optional<std::uint32_t> here_score, const std::vector<Peer>& peers) {
    const Peer* chosen = nullptr;
    const PeerModel* chosen_model = nullptr;
    for (const auto& peer : peers) {
        if (!peer.awake || peer.models.empty()) continue;
        const PeerModel& model = best_model(peer);
        // Only a strictly higher score replaces the choice, so with peers at 20, 30 and 30 the
        // second stays.
        if (!chosen || score_of(model) > score_of(*chosen_model)) {
            chosen = &peer;
            chosen_model = &model;
        }
    }
    if (here_can_answer) {
        if (!chosen) return Local{asleep_fallback(peers)};
        // A tie stays here: against 30 here, a peer at 30 gives Local without a note and one at 31
        // gives Paired.
        if (score_of(*chosen_model) <= here_score.value_or(0)) return Local{};
    }
    if (!chosen) return Nowhere{};
    return Paired{chosen->key, chosen_model->id, chosen->name};
}

AsleepNote asleep_fallback(const std::vector<Peer>& peers) {
    std::vector<std::pair<const Peer*, std::uint32_t>> candidates;
    for (const auto& peer : peers)
        if (!peer.awake && !peer.models.empty()) candidates.emplace_back(&peer, score_of(best_model(peer)));
    if (candidates.empty()) return {};
    if (candidates.size() == 1) return {AsleepNote::Kind::named, candidates.front().first->name};
    // After the sort the first two entries tell whether the best score is shared: 40, 25 names the
    // first; 40, 40 names nobody.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (candidates[0].second > candidates[1].second) return {AsleepNote::Kind::named, candidates[0].first->name};
    return {AsleepNote::Kind::unnamed, {}};
}

std::uint32_t score_from_gen_tps(double gen_tps) {
    if (std::isnan(gen_tps) || gen_tps <= 0) return 0;
    constexpr double most = std::numeric_limits<std::uint32_t>::max();
    const double rounded = std::round(gen_tps);
    // The limit is tested before the cast, because converting a double beyond the 32-bit range is
    // undefined; infinity ends here too.
    return rounded >= most ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
}

}  // namespace tolvar::chat::house
