// Main-window geometry rules and the stored setting "window".
#include <gtest/gtest.h>

#include "shell/geometry.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "thread_name.h"
#include "shell/runtime.h"

namespace tolvar::shell {
namespace {

TEST(FitToMonitor, Cases) {
    struct Case {
        const char* name;
        Monitor monitor;
        std::uint32_t w, h;
        std::optional<Position> at;
        Rect expected;
    } cases[] = {
        {"retina first start", {0, 0, 2560, 1600, 2.0}, 2048, 1280, std::nullopt, {256, 100, 2048, 1400}},
        {"partly off the display", {0, 0, 1920, 1080, 1.0}, 1200, 800, Position{1500, -50}, {720, 0, 1200, 800}},
        {"larger than the display", {100, 0, 1280, 720, 1.0}, 3000, 2000, Position{0, 0}, {100, 0, 1280, 720}},
        {"display below the minimum", {0, 0, 800, 600, 1.0}, 500, 400, std::nullopt, {0, 0, 800, 600}},
        {"bad scale counts as 1", {0, 0, 1920, 1080, std::nan("")}, 10, 10, std::nullopt, {460, 190, 1000, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_to_monitor(c.monitor, c.w, c.h, c.at, c.monitor.scale), c.expected);
    }
}

TEST(OpeningRectangle, Cases) {
    Monitor primary{0, 0, 1920, 1080, 1.0};
    Monitor right{1920, 0, 1280, 1024, 1.0};
    std::vector<Monitor> both{primary, right};
    // Stored on the second display: kept there.
    EXPECT_EQ(opening_rectangle(both, Geometry{1100, 760, 2000, 100, false}), (Rect{2000, 100, 1100, 760}));
    // Centre on a display that is gone: centred at 80 % on the primary.
    EXPECT_EQ(opening_rectangle(both, Geometry{1100, 760, 9000, 100, false}), (Rect{192, 108, 1536, 864}));
    EXPECT_EQ(opening_rectangle(both, std::nullopt), (Rect{192, 108, 1536, 864}));
    EXPECT_EQ(opening_rectangle({}, Geometry{1100, 760, -5, 7, true}), (Rect{-5, 7, 1100, 760}));
    EXPECT_EQ(opening_rectangle({}, std::nullopt), std::nullopt);
}

TEST(PrimaryFirst, SwapsOrInserts) {
    Monitor a{0, 0, 100, 100, 1}, b{100, 0, 200, 100, 1}, c{300, 0, 50, 50, 1};
    EXPECT_EQ(primary_first({a, b, c}, c), (std::vector<Monitor>{c, b, a}));
    Monitor d{0, 500, 10, 10, 1};
    EXPECT_EQ(primary_first({a, b}, d), (std::vector<Monitor>{d, a, b}));
    EXPECT_EQ(primary_first({a, b}, std::nullopt), (std::vector<Monitor>{a, b}));
}

class WindowSetting : public ::testing::Test {
protected:
    void SetUp() override {
        chat = std::make_shared<db::ChatDb>(testing::open_migrated_store(dir / "s.sqlite3"));
        store = setting_geometry_store(chat);
    }
    testing::TempDir dir;
    db::SharedChatDb chat;
    GeometryStore store;
};

TEST_F(WindowSetting, WritesReadsAndReplaces) {
    auto none = store.read(Access::wait);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store.write({1100, 760, -20, 40, false}, Access::wait));
    ASSERT_TRUE(store.write({1200, 800, 10, 20, true}, Access::wait));
    auto back = store.read(Access::wait);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, (Geometry{1200, 800, 10, 20, true}));
    auto text = chat->with_conn([](db::Connection& c) -> Result<std::optional<std::string>> {
        auto v = c.query_value<std::string>("SELECT value_json FROM setting WHERE key = 'window'");
        if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
        return *v;
    });
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, R"({"width":1200,"height":800,"x":10,"y":20,"maximized":true})");
}

TEST_F(WindowSetting, RefusesAZeroSizeAndReadsAnUnreadableValueAsNone) {
    auto zero = store.write({0, 700, 0, 0, false}, Access::wait);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_json()["reason"], "the size cannot be zero");
    for (const char* bad : {"[1]", R"({"width":-1,"height":2,"x":0,"y":0,"maximized":false})",
                            R"({"width":1,"height":2,"x":0,"y":0})", "not json"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(chat->with_conn([&](db::Connection& c) -> Result<void> {
            auto r = c.execute("INSERT OR REPLACE INTO setting (key, value_json, updated_at) VALUES ('window', ?1, '')",
                               std::string(bad));
            if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
            return {};
        }));
        auto read = store.read(Access::wait);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, std::nullopt) << "the window opens where a first start puts it";
    }
    ASSERT_TRUE(store.write({900, 600, 5, 6, false}, Access::wait));
    auto back = store.read(Access::wait);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, (Geometry{900, 600, 5, 6, false})) << "the next save replaces what could not be read";
}

TEST(ThreadName, KernelFormFitsFifteen) {
    EXPECT_EQ(thread_name::kernel_form("tolvar-termination"), "t-termination");
    EXPECT_EQ(thread_name::kernel_form("tolvar-engine-supervisor"), "t-engine-superv");
    EXPECT_EQ(thread_name::kernel_form("memory-index"), "memory-index");
    EXPECT_EQ(thread_name::kernel_form("model-downloads-extra"), "model-downloads");
}

TEST(ResumeThrottle, OncePerHalfSecond) {
    reset_resume_throttle();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(note_resumed(t0));
    EXPECT_FALSE(note_resumed(t0 + std::chrono::milliseconds(200)));
    EXPECT_TRUE(note_resumed(t0 + std::chrono::milliseconds(600)));
    EXPECT_FALSE(note_resumed(t0));  // the clock behind the last instant
}

}  // namespace
}  // namespace tolvar::shell
