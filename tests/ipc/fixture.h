// A running command host with the start-up states registered and the
// headless socket open, plus a client connected as the main window.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app_lock/app_lock.h"
#include "commands/app.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "startup/state.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct HostOptions {
    bool manage_startup = true;
    bool manage_lock = true;
    bool open_store = true;
    std::function<void(ipc::BodyRegistry&)> extra_bodies;
};

class HostFixture {
public:
    explicit HostFixture(HostOptions options = {}) {
        ipc::BodyRegistry bodies;
        commands::register_app_commands(bodies);
        if (options.extra_bodies) options.extra_bodies(bodies);
        host = std::make_unique<ipc::Host>(std::move(bodies));

        auto db = std::make_shared<db::ChatDb>();
        if (options.open_store) db->replace(std::move(*db::Connection::open_memory()));
        store = std::make_shared<startup::Store>(db, [this](db::Connection&) -> Result<bool> {
            return protection_on;
        });
        startup = std::make_shared<startup::Startup>(
            dir.path(), startup::StartupReport::starting_report({startup::EngineOutcome::Kind::verifying_stored_model}));
        lock = std::make_shared<app_lock::AppLockState>();
        services = std::make_shared<commands::AppServices>();
        host->states().manage(store);
        if (options.manage_startup) host->states().manage(startup);
        if (options.manage_lock) host->states().manage(lock);
        host->states().manage(services);

        auto transport = ipc::HeadlessTransport::start(*host, dir / "ipc");
        EXPECT_TRUE(transport) << (transport ? "" : transport.error().message());
        headless = std::move(*transport);
    }

    ~HostFixture() {
        headless.reset();
        host.reset();
    }

    tool::IpcClient client(std::string window = "main") {
        auto c = tool::IpcClient::connect(dir / "ipc", std::move(window));
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return std::move(*c);
    }

    // Start-up finished with the lock off.
    void finish_start_up() {
        auto report = startup->report();
        report.starting = false;
        startup->set_report(report);
        app_lock::AppLock(lock).resolve(std::optional<app_lock::LockRecord>(app_lock::LockRecord{false, 5}));
    }

    TempDir dir;
    bool protection_on = false;
    std::unique_ptr<ipc::Host> host;
    std::shared_ptr<startup::Store> store;
    std::shared_ptr<startup::Startup> startup;
    std::shared_ptr<app_lock::AppLockState> lock;
    std::shared_ptr<commands::AppServices> services;
    std::unique_ptr<ipc::HeadlessTransport> headless;
};

}  // namespace tolvar::testing
