// The app's allocator policy: a thread that serves one large answer after
// another reuses its freed heap instead of faulting it in again each time.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The probe's page faults for each of its eight rounds.
std::vector<long> probe_faults(const std::string& mode) {
    std::vector<long> faults;
    FILE* pipe = popen((std::string(TOLVAR_ALLOCATOR_PROBE) + " " + mode).c_str(), "r");
    if (!pipe) return faults;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (pclose(pipe) != 0 || !read) return faults;
    std::istringstream in(line);
    for (long f; in >> f;) faults.push_back(f);
    return faults;
}

TEST(AllocatorPolicy, ARepeatedLargeAnswerOnItsOwnThreadFaultsNoPagesIn) {
    // The first rounds grow the arena; from the fourth on a round either
    // finds its pages still there or faults them in again.
    const auto by_default = probe_faults("default");
    ASSERT_EQ(by_default.size(), 8u);
    for (std::size_t round = 3; round < by_default.size(); ++round)
        EXPECT_GT(by_default[round], 200) << "without the policy, round " << round;
    const auto with_policy = probe_faults("policy");
    ASSERT_EQ(with_policy.size(), 8u);
    for (std::size_t round = 3; round < with_policy.size(); ++round)
        EXPECT_LT(with_policy[round], 20) << "with the policy, round " << round;
}

}  // namespace
