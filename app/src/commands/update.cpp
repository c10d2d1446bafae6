#include "commands/update.h"

#include <cstdlib>

#include <fmt/core.h>

#include "chat_app/chat_app.h"
#include "commands/app.h"
#include "install/installer.h"
#include "settings/store.h"
#include "startup/orchestration.h"
#include "startup/state.h"

namespace tolvar::commands::update {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using update_check::CheckOutcome;
using update_install::InstallOutcome;

// This build is for Linux: its look-ups name the Linux feed entry.
constexpr update_check::Platform platform = update_check::Platform::Linux;

CheckOutcome look_up(Invocation& in, ChatApp& app) {
    CheckOutcome outcome{.kind = CheckOutcome::Kind::Failed, .sent = true};
    if (app.update_check) {
        auto done = in.run_blocking(
            [check = app.update_check] { return check->check_on(platform, std::string(app_version())); });
        if (done) outcome = std::move(*done);
    }
    bool offer = outcome.kind == CheckOutcome::Kind::Newer && outcome.package;
    app.remember_update_offer(offer ? outcome.package : std::nullopt);
    return outcome;
}

Outcome check_now(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    return check_reply(look_up(in, *app));
}

Outcome start_check(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto store = TRY(in.state<startup::Store>("store"));
    struct Reading {
        bool check = true, onboarded = false;
    };
    auto reading = store->db ? store->db->with_conn([](db::Connection& conn) -> Result<Reading> {
        tolvar::settings::SettingsStore s(conn);
        auto check = TRY(s.check_for_updates());
        auto onboarded = TRY(s.onboarding_done());
        return Reading{check, onboarded};
    })
                             : Result<Reading>(std::unexpected(CoreError(errors::StoreUnavailable{})));
    if (!reading) return json::Value{{"ran", false}};
    // Swapped before the settings are tested: a first call that may not run
    // still uses up the run's automatic look-up.
    if (app->update_checked.exchange(true) || !reading->check || !reading->onboarded) return json::Value{{"ran", false}};
#if TOLVAR_TEST_HOOKS
    // A test build looks up updates only at the test's own host, so a walk
    // that starts the app never reaches the real update server.
    if (const char* hub = std::getenv("TOLVAR_TEST_HUB"); !hub || !*hub) return json::Value{{"ran", false}};
#endif
    return json::Value{{"ran", true}, {"result", check_reply(look_up(in, *app))}};
}

Outcome install_now(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto offer = app->update_offer();
    if (!offer || !app->update_install) return install_reply({InstallOutcome::Kind::Failed, std::nullopt});
    auto done = in.run_blocking([install = app->update_install, package = *offer] { return install->install(package); });
    InstallOutcome outcome = done ? std::move(*done) : InstallOutcome{InstallOutcome::Kind::Failed, std::nullopt};
    if (outcome.kind != InstallOutcome::Kind::Installed) return install_reply(outcome);

    (void)app->take_update_offer();
    startup::mark_clean_exit(in.app());
    auto launched = install::launch_installed();
    if (launched) std::_Exit(0);
    fmt::print(stderr, "[update] the new build did not start: {}\n", launched.error());
    startup::mark_unclean_exit(in.app());
    return install_reply({InstallOutcome::Kind::Failed, std::nullopt});
}

Outcome install_decline(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    (void)app->take_update_offer();
    return install_reply({InstallOutcome::Kind::Declined, std::nullopt});
}

}  // namespace

json::Value check_reply(const CheckOutcome& outcome) { return update_check::to_json(outcome, platform); }

json::Value install_reply(const InstallOutcome& outcome) {
    json::Value out = json::Value::object();
    out["kind"] = update_install::wire_word(outcome.kind);
    if (outcome.kind == InstallOutcome::Kind::BadSignature)
        out["sentence"] = update_install::bad_signature_sentence;
    // A build the installer cannot swap (a system package) says why.
    if (outcome.kind == InstallOutcome::Kind::Failed && outcome.detail) out["reason"] = *outcome.detail;
    if (outcome.kind == InstallOutcome::Kind::Failed && outcome.found) out["found"] = *outcome.found;
    return out;
}

void register_update_commands(ipc::BodyRegistry& registry) {
    registry.add("update_check_now", check_now);
    registry.add("update_start_check", start_check);
    registry.add("update_install_now", install_now);
    registry.add("update_install_decline", install_decline);
}

}  // namespace tolvar::commands::update
