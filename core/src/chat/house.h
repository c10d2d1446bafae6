// chat::house: who answers a reply on the "house" route — this computer or
// one of the person's paired computers — and which sleeping computer could
// have answered when this one does instead.
//
// One rule: pure decisions over their arguments, no database, no network;
// ties keep the reply here, and among equals the earlier peer wins (while
// within one peer the later-listed model does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvar::chat::house {

struct PeerModel {
    std::string id;
    std::string name;
    std::optional<std::uint32_t> score;  // tokens per second; absent counts as 0
    friend bool operator==(const PeerModel&, const PeerModel&) = default;
};

struct Peer {
    std::string key;
    std::string name;
    std::vector<PeerModel> models;
    bool awake = false;
    friend bool operator==(const Peer&, const Peer&) = default;
};

// A device as paired, and what the link knows of it now.
struct PairedDevice {
    std::string key;
    std::string name;
};
struct LiveEntry {
    std::string key;
    std::vector<PeerModel> models;
    bool awake = false;
};

// No note; some sleeping computers tie for best (unnamed); or the one that
// would have answered best.
struct AsleepNote {
    enum class Kind : std::uint8_t { none, unnamed, named } kind = Kind::none;
    std::string name;
    friend bool operator==(const AsleepNote&, const AsleepNote&) = default;
};

struct Local {
    AsleepNote note;
    friend bool operator==(const Local&, const Local&) = default;
};
struct Paired {
    std::string key;
    std::string model_id;
    std::string name;
    friend bool operator==(const Paired&, const Paired&) = default;
};
struct Nowhere {
    friend bool operator==(const Nowhere&, const Nowhere&) = default;
};
using HouseRoute = std::variant<Local, Paired, Nowhere>;

// One peer per paired device, in pairing order, with the first live entry
// of the same key (byte for byte); none: no models, not awake.
std::vector<Peer> peers_from_paired(const std::vector<PairedDevice>& paired, const std::vector<LiveEntry>& live);

HouseRoute pick_route(bool here_can_answer, std::optional<std::uint32_t> here_score, const std::vector<Peer>& peers);

AsleepNote asleep_fallback(const std::vector<Peer>& peers);

// A model's score from its bench's generation rate: NaN and negatives 0,
// rounded half away from zero, at most the largest 32-bit value.
std::uint32_t score_from_gen_tps(double gen_tps);

}  // namespace tolvar::chat::house
