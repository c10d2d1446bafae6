/*
 * Checks the memory guard against a probe that returns fixed figures, so that verdicts, margins
 * and messages can be worked out by hand. The logging test shares one remembered record across its
 * calls, so the order of those calls matters. The last test parses a written meminfo text, then
 * reads the real machine.
 */
#include <gtest/gtest.h>

#include "app_log.h"
#include "engine/memory_guard.h"
#include "support/temp_dir.h"

namespace tolvar::engine::guard {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

class FixedProbe : public MemoryProbe {
public:
    FixedProbe(std::optional<std::uint64_t> available, std::optional<std::uint64_t> total)
        : available_(available), total_(total) {}
    std::optional<std::uint64_t> available_bytes() override { return available_; }
    std::optional<std::uint64_t> total_bytes() override { return total_; }

private:
    std::optional<std::uint64_t> available_, total_;
};

TEST(MemoryGuard, VerdictsAndBands) {
    FixedProbe small(5 * GiB, 8 * GiB);
    EXPECT_EQ(band_for(small, 4 * GiB), 2 * GiB);
    // 4 of 5 GiB leaves 1 GiB, less than the 2 GiB band, so the load is allowed but tight.
    EXPECT_EQ(std::get<MemoryFit>(check(small, 4 * GiB, GuardLog::never).value), MemoryFit::Tight);

    FixedProbe big(20 * GiB, 64 * GiB);
    EXPECT_EQ(std::get<MemoryFit>(check(big, 4 * GiB, GuardLog::never).value), MemoryFit::Comfortable);
    EXPECT_EQ(std::get<MemoryFit>(check(big, 20 * GiB, GuardLog::never).value), MemoryFit::Tight);  // exactly fits

    auto refused = check(small, 6 * GiB, GuardLog::never);
    ASSERT_FALSE(refused.allowed());
    FixedProbe two(2 * GiB, 64 * GiB);
    auto five = check(two, 5 * GiB, GuardLog::never);
    EXPECT_EQ(std::get<MemoryRefusal>(five.value).display(),
              "not enough free memory to load this model: it needs about 5.0 GB and 2.0 GB is available. Close other "
              "apps or choose a smaller model");

    FixedProbe unknown_total(5 * GiB, std::nullopt);
    // With no installed total the band for the same need drops from 2 GiB to 1 GiB.
    EXPECT_EQ(band_for(unknown_total, 4 * GiB), 1 * GiB);
    EXPECT_EQ(budget_text(unknown_total), "installed RAM unknown");
    FixedProbe unmeasured(std::nullopt, 8 * GiB);
    EXPECT_TRUE(std::holds_alternative<MemoryRefusal::Unknown>(
        std::get<MemoryRefusal>(check(unmeasured, 1, GuardLog::always).value).value));
}

TEST(MemoryGuard, LogsOnChangeButTightAndRefusalsEveryTime) {
    // The first figure decides whether repeats are muted: with 0 an equal record is dropped, with
    // 1 it is logged again. Any changed figure makes a 0 record new.
    EXPECT_TRUE(record_guard_log({0, 111, 5}, GuardLog::on_change));
    EXPECT_FALSE(record_guard_log({0, 111, 5}, GuardLog::on_change));
    EXPECT_TRUE(record_guard_log({0, 111, 6}, GuardLog::on_change));
    EXPECT_TRUE(record_guard_log({1, 111, 6}, GuardLog::on_change));
    EXPECT_TRUE(record_guard_log({1, 111, 6}, GuardLog::on_change));
    EXPECT_FALSE(record_guard_log({0, 222, 5}, GuardLog::never));
    EXPECT_TRUE(record_guard_log({0, 222, 5}, GuardLog::on_change));  // never recorded nothing

    testing::TempDir dir;
    app_log::install(dir.path());
    FixedProbe small(1 * GiB, 8 * GiB);
    (void)check(small, 2 * GiB, GuardLog::on_change);
    (void)check(small, 2 * GiB, GuardLog::on_change);
    // The same refusal twice gives two lines even under on_change. The lines are read before the
    // log is released.
    auto lines = app_log::read_lines(dir.path()).value();
    app_log::release();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("memory-guard: refuses a load needing 2147483648 bytes, 1073741824 available (8589934592 bytes installed)"),
              std::string::npos);
}

TEST(MemoryGuard, ReadsMeminfoFields) {
    std::string meminfo = "MemTotal:       24000000 kB\nMemFree: 1 kB\nMemAvailable:   12000000 kB\n";
    EXPECT_EQ(SystemMemoryProbe::field(meminfo, "MemTotal"), 24000000ULL * 1024);
    EXPECT_EQ(SystemMemoryProbe::field(meminfo, "MemAvailable"), 12000000ULL * 1024);
    // "Mem" begins all three names in the text but equals none, so a field has to match by its
    // whole name.
    EXPECT_FALSE(SystemMemoryProbe::field(meminfo, "Mem"));
    SystemMemoryProbe real;
    ASSERT_TRUE(real.available_bytes());
    EXPECT_LE(*real.available_bytes(), *real.total_bytes());
}

}  // namespace
}  // namespace tolvar::engine::guard
