// The house route's decisions as one table of peers and what each gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat/house.h"

namespace tolvar::testing {
namespace {

using namespace chat::house;

PeerModel model(std::string id, std::optional<std::uint32_t> score) { return {id, id + " model", score}; }
Peer awake(std::string name, std::vector<PeerModel> models) { return {"key-" + name, name, std::move(models), true}; }
Peer asleep(std::string name, std::vector<PeerModel> models) { return {"key-" + name, name, std::move(models), false}; }
const AsleepNote unnamed{AsleepNote::Kind::unnamed, ""};
AsleepNote named(std::string name) { return {AsleepNote::Kind::named, std::move(name)}; }

TEST(HouseRoute, PicksWhoAnswersAndNamesTheSleeperThatWouldHave) {
    struct Case {
        std::string name;
        bool here = true;
        std::optional<std::uint32_t> here_score;
        std::vector<Peer> peers;
        HouseRoute route;
    };
    const std::vector<Case> cases = {
        {"a tie stays here", true, 70, {awake("desk", {model("m", 70)})}, Local{}},
        {"one better goes to the peer", true, 70, {awake("desk", {model("m", 71)})}, Paired{"key-desk", "m", "desk"}},
        {"equal peers: the earlier", false, {}, {awake("a", {model("x", 9)}), awake("b", {model("y", 9)})},
         Paired{"key-a", "x", "a"}},
        {"absent scores count 0 and are eligible", false, {}, {awake("desk", {model("m", {}), model("n", {})})},
         Paired{"key-desk", "n", "desk"}},
        {"equal top models: the later", false, {}, {awake("desk", {model("first", 5), model("second", 5), model("low", 1)})},
         Paired{"key-desk", "second", "desk"}},
        {"no score here counts 0", true, {}, {awake("desk", {model("m", 1)})}, Paired{"key-desk", "m", "desk"}},
        {"one sleeper is named", true, 10, {asleep("laptop", {model("m", 1)})}, Local{named("laptop")}},
        {"sleepers tie: unnamed", true, 10, {asleep("a", {model("m", 4)}), asleep("b", {model("n", 4)})}, Local{unnamed}},
        {"sleepers differ: the higher", true, 10, {asleep("a", {model("m", 4)}), asleep("b", {model("n", 5)})},
         Local{named("b")}},
        {"a sleeper without models is never named", true, 10, {asleep("bare", {}), asleep("a", {model("m", 1)})},
         Local{named("a")}},
        {"an awake peer without models is no candidate", true, 10, {awake("empty", {}), asleep("a", {model("m", 1)})},
         Local{named("a")}},
        {"cannot answer, none eligible", false, {}, {asleep("a", {model("m", 100)}), awake("empty", {})}, Nowhere{}},
        {"no peers, here answers", true, {}, {}, Local{}},
        {"no peers, nowhere", false, {}, {}, Nowhere{}},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_route(c.here, c.here_score, c.peers), c.route) << c.name;
    // A peer that proves unreachable is asked about again as asleep.
    EXPECT_EQ(asleep_fallback({awake("desk", {model("m", 3)})}), AsleepNote{});
    EXPECT_EQ(asleep_fallback({asleep("desk", {model("m", 3)})}), named("desk"));
}

TEST(HouseRoute, PeersComeFromThePairingListAndTheLinksFirstEntry) {
    const std::vector<PairedDevice> paired = {{"k1", "Desk"}, {"k2", "Never seen"}, {"K1", "Other case"}};
    const std::vector<LiveEntry> live = {{"k1", {model("m", 8)}, true}, {"k1", {model("late", 99)}, false}};
    const std::vector<Peer> expected = {
        {"k1", "Desk", {model("m", 8)}, true}, {"k2", "Never seen", {}, false}, {"K1", "Other case", {}, false}};
    EXPECT_EQ(peers_from_paired(paired, live), expected);
}

TEST(HouseRoute, ScoreIsTheRoundedGenerationRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {nan, 0}, {-3.0, 0}, {-inf, 0}, {0.49, 0}, {0.5, 1}, {2.5, 3}, {41.7, 42}, {4294967295.4, 4294967295u},
        {1e12, 4294967295u}, {inf, 4294967295u}};
    for (const auto& [rate, score] : cases) EXPECT_EQ(score_from_gen_tps(rate), score) << rate;
}

}  // namespace
}  // namespace tolvar::testing
