#include <sys/stat.h>

#include <cstdlib>

#include "fixture.h"

namespace tolvar::testing {
namespace {

TEST(HeadlessTransport, RefusesAConnectionWithoutTheToken) {
    HostFixture f;
    f.finish_start_up();
    const std::string token = read_file(f.dir / "ipc" / "token");
    ASSERT_FALSE(token.empty());
    std::string changed = token;
    changed[token.size() / 2] ^= 0x01;
    for (const std::string& offered :
         {std::string(64, '0'), std::string(), token + "0", token.substr(0, token.size() - 1), changed})
        EXPECT_FALSE(tool::IpcClient::connect(f.dir / "ipc", "main", offered)) << "token offered: " << offered;
    auto good = f.client();
    EXPECT_GT(good.call("current_pid").value.get<std::int64_t>(), 0);

    struct stat st{};
    ASSERT_EQ(::stat((f.dir / "ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((f.dir / "ipc" / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HeadlessTransport, AbsentUnlessTheVariableNamesAFolder) {
    ipc::BodyRegistry bodies;
    commands::register_app_commands(bodies);
    ipc::Host host(std::move(bodies));
    ::unsetenv(ipc::headless_dir_variable);
    auto none = ipc::HeadlessTransport::start_from_env(host);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);

    TempDir dir;
    ::setenv(ipc::headless_dir_variable, (dir / "sock").c_str(), 1);
    auto some = ipc::HeadlessTransport::start_from_env(host);
    ::unsetenv(ipc::headless_dir_variable);
    ASSERT_TRUE(some);
    ASSERT_NE(*some, nullptr);
    auto c = tool::IpcClient::connect(dir / "sock");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->call("build_info").value["build"], "unknown");
}

TEST(HeadlessTransport, RefusesAFolderOthersCanEnter) {
    ipc::BodyRegistry bodies;
    ipc::Host host(std::move(bodies));
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
    ::chmod((dir / "open").c_str(), 0755);
    EXPECT_FALSE(ipc::HeadlessTransport::start(host, dir / "open"));
}

TEST(AppCommands, BuildInfoStartupStateAndDataId) {
    HostFixture f;
    f.lock->state = app_lock::LockState::off;
    auto c = f.client();
    auto info = c.call("build_info").value;
    EXPECT_EQ(info["dataDir"], f.dir.path().string());
    EXPECT_EQ(info["version"], commands::app_version());

    // While start-up runs the engine comes from the starting outcome, computed
    // on the command's task.
    f.services->starting_engine_outcome = [](const std::filesystem::path&) {
        return startup::EngineOutcome{startup::EngineOutcome::Kind::bundled_model_preparing};
    };
    auto state = c.call("startup_state").value;
    EXPECT_EQ(state["starting"], true);
    EXPECT_EQ(state["engine"], (json::Value{{"kind", "bundled_model_preparing"}}));

    f.finish_start_up();
    f.services->engine_check = [](const std::filesystem::path&) -> startup::EngineOutcome {
        throw std::runtime_error("placement state unreadable");
    };
    EXPECT_EQ(c.call("startup_state").value,
              (json::Value{{"detail", "the start-up check ended unexpectedly"}, {"kind", "storage_failure"}}));

    EXPECT_EQ(c.call("data_id").value,
              (json::Value{{"kind", "not_implemented"}, {"task", "the settings store's data id"}}));
    f.services->data_id = [](db::Connection& conn) -> Result<std::string> {
        TRY(conn.exec("CREATE TABLE IF NOT EXISTS ids(v TEXT); INSERT INTO ids SELECT 'abc' WHERE NOT EXISTS (SELECT 1 FROM ids)"));
        auto v = TRY(conn.query_value<std::string>("SELECT v FROM ids"));
        return *v;
    };
    EXPECT_EQ(c.call("data_id").value, "abc");
    EXPECT_EQ(c.call("data_id").value, "abc");
    f.store->db->release();
    EXPECT_EQ(c.call("data_id").value, (json::Value{{"kind", "store_unavailable"}}));
}

TEST(AppCommands, BuildInfoWithoutStartupHasNoDataDir) {
    HostFixture f({.manage_startup = false, .manage_lock = false});
    auto c = f.client();
    auto info = c.call("build_info").value;
    EXPECT_FALSE(info.contains("dataDir"));
    EXPECT_EQ(info["build"], "unknown");
}

}  // namespace
}  // namespace tolvar::testing
