/*
 * Checks which connections the consent gate admits and which refusal the others get. The tests
 * change preferences, permissions and settings in a real store, subscribe a window that answers at
 * once where a yes or no is needed, and compare the gate's answer with the expected one. The gate
 * reads through the ledger on that store, so a test can close it by dropping a table or releasing
 * the database. The last tests cover the host list and the service that ties ledger, broker and
 * gate together.
 */
#include <gtest/gtest.h>

#include "network/gate.h"
#include "network/helpers.h"
#include "network/service.h"

namespace tolvar::testing {
namespace {

using namespace network;
using namespace std::chrono_literals;

// A window that answers every question at once with one decision.
class AnsweringWindow final : public ConsentListener {
public:
    AnsweringWindow(ConsentBroker& broker, ConsentDecision decision) : broker_(broker), decision_(decision) {}
    bool send(ConsentRequest request) override {
        ++asked;
        // The answer is given from inside the broker's call to send, so the broker must already
        // know the request id and be able to take an answer during that call.
        EXPECT_TRUE(broker_.answer(request.request_id, decision_, std::nullopt));
        return true;
    }
    // Counts the questions shown, which tells an admission that was asked for from one the gate
    // gave by itself.
    int asked = 0;

private:
    ConsentBroker& broker_;
    ConsentDecision decision_;
};

// Members are built in this order, so the ledger and the broker exist when the gate takes them.
// The 50 ms keeps the wait short in a test where nobody answers.
struct GateFixture : LedgerFixture {
    std::shared_ptr<ConsentBroker> broker = std::make_shared<ConsentBroker>(50ms);
    ConsentGate gate{ledger, broker};

    std::shared_ptr<AnsweringWindow> answer_with(ConsentDecision decision) {
        auto window = std::make_shared<AnsweringWindow>(*broker, decision);
        broker->subscribe(window);
        return window;
    }
    // A failed ASSERT returns from this helper alone: the test goes on, already marked as failed.
    void mode(ConsentMode m) { ASSERT_TRUE(ledger->set_prefs({.consent_mode = m})); }
};

GateRequest hook(std::string host = "hooks.example") {
    return GateRequest{std::move(host), NetPurpose::webhook, std::nullopt, std::nullopt, false};
}

Refusal refusal(RefusalKind kind, ConsentReason reason) { return Refusal{kind, reason}; }

TEST(ConsentGate, AddingUnderNoAskAdmitsWithoutAskingOrRemembering) {
    GateFixture f;
    f.mode(ConsentMode::never_ask);
    // The window would deny, so a question asked by mistake shows up twice: as a refusal and in
    // the count.
    auto window = f.answer_with(ConsentDecision::deny);
    EXPECT_TRUE(f.gate.ask_for_add(hook()));
    EXPECT_EQ(window->asked, 0);
    EXPECT_TRUE(f.ledger->grants()->empty());
}

// Each answer is tried with two requests. After "always" the first stores a permission and the
// second is admitted from it, so the window is asked once; after "allow once" nothing is stored
// and it is asked twice. No mode is set, so this is also how the default mode behaves.
TEST(ConsentGate, AddingRemembersOnlyAnAlwaysAnswer) {
    struct Case {
        ConsentDecision decision;
        bool remembered;
    };
    for (auto [decision, remembered] : {Case{ConsentDecision::allow_once, false}, Case{ConsentDecision::always, true}}) {
        GateFixture f;
        auto window = f.answer_with(decision);
        // The capitals check that the permission is stored under the lower-case host, the form
        // has_grant and the second request use.
        EXPECT_TRUE(f.gate.ask_for_add(hook("Hooks.Example")));
        EXPECT_EQ(window->asked, 1);
        EXPECT_EQ(*f.ledger->has_grant("hooks.example", NetPurpose::webhook), remembered) << name(decision);
        // Asked again next time unless it was "always".
        EXPECT_TRUE(f.gate.ask_for_add(hook()));
        EXPECT_EQ(window->asked, remembered ? 1 : 2);
    }
}

// Every block starts with its own store, because a preference, setting or dropped table left by
// one reason would decide the next.
TEST(ConsentGate, AddingIsRefusedForEachReason) {
    {
        GateFixture f;
        // The permission is there to show that block_all wins over a remembered yes.
        ASSERT_TRUE(f.ledger->add_grant("hooks.example", NetPurpose::webhook));
        ASSERT_TRUE(f.ledger->set_prefs({.block_all = true}));
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(), refusal(RefusalKind::blocked, ConsentReason::blocked));
    }
    {
        GateFixture f;
        // This switch lives in the app's setting table as JSON text, not in the ledger's
        // preferences, so it is written around the ledger.
        put_setting(*f.db, "local_only", "true");
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(), refusal(RefusalKind::blocked, ConsentReason::blocked));
    }
    {
        GateFixture f;
        f.answer_with(ConsentDecision::deny);
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(), refusal(RefusalKind::declined, ConsentReason::person_declined));
    }
    {
        GateFixture f;  // nobody listens: the question runs out
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(), refusal(RefusalKind::expired, ConsentReason::no_answer));
    }
    {
        GateFixture f;  // the permission cannot be written after the yes
        // Always ask puts the question whatever is remembered, so the missing table is met when
        // the yes is to be stored and not in an earlier lookup.
        f.mode(ConsentMode::always_ask);
        exec_sql(*f.db, "DROP TABLE network_grant");
        f.answer_with(ConsentDecision::always);
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(),
                  refusal(RefusalKind::ledger_unwritable, ConsentReason::blocked));
    }
}

TEST(ConsentGate, ContinuingConnectionsFollowModeAndPermission) {
    struct Case {
        const char* what;
        NetPurpose purpose;
        ConsentMode mode;
        bool granted;
        Admission expected;
    };
    // The text in the expected value is the one the request below carries: an admission hands it
    // back unchanged, also when it was let through by a permission or by no-ask mode.
    auto ok = [](ConsentReason reason, NetOutcome outcome) {
        return Admission(Admitted{std::string(as_str(reason)), "the words", outcome});
    };
    // The same mode gives different results by purpose. Under never_ask a webhook passes as
    // no_ask_mode, while a page fetch without a permission still comes out as allowed_once. For
    // connections and schedules neither the mode nor a permission helps, and update checks and
    // crash reports depend on the host.
    const Case cases[] = {
        {"page fetch, no-ask lowered, no permission", NetPurpose::page_fetch, ConsentMode::never_ask, false,
         ok(ConsentReason::allowed_once, NetOutcome::asked_and_confirmed)},
        {"page fetch with permission", NetPurpose::page_fetch, ConsentMode::never_ask, true,
         ok(ConsentReason::remembered_permission, NetOutcome::allowed)},
        {"page fetch, always ask", NetPurpose::page_fetch, ConsentMode::always_ask, true,
         ok(ConsentReason::allowed_once, NetOutcome::asked_and_confirmed)},
        {"webhook, no-ask", NetPurpose::webhook, ConsentMode::never_ask, false,
         ok(ConsentReason::no_ask_mode, NetOutcome::allowed)},
        {"webhook, ask once, permission", NetPurpose::webhook, ConsentMode::ask_once, true,
         ok(ConsentReason::remembered_permission, NetOutcome::allowed)},
        {"webhook, always ask", NetPurpose::webhook, ConsentMode::always_ask, true,
         ok(ConsentReason::allowed_once, NetOutcome::asked_and_confirmed)},
        {"connections", NetPurpose::connections, ConsentMode::never_ask, true,
         std::unexpected(refusal(RefusalKind::blocked, ConsentReason::not_available_yet))},
        {"schedules", NetPurpose::schedules, ConsentMode::never_ask, true,
         std::unexpected(refusal(RefusalKind::blocked, ConsentReason::not_available_yet))},
        {"update check to another host", NetPurpose::update_check, ConsentMode::never_ask, true,
         std::unexpected(refusal(RefusalKind::host_not_allowed, ConsentReason::blocked))},
        {"crash report to another host", NetPurpose::crash_report, ConsentMode::never_ask, true,
         std::unexpected(refusal(RefusalKind::host_not_allowed, ConsentReason::blocked))},
    };
    for (const auto& c : cases) {
        // No window is subscribed, so the rows that expect asked_and_confirmed are reached without
        // a question: admit_continuing reports the confirmation but does not wait for one.
        GateFixture f;
        f.mode(c.mode);
        if (c.granted) {
            ASSERT_TRUE(f.ledger->add_grant("dest.example", c.purpose));
        }
        auto got = f.gate.admit_continuing({"dest.example", c.purpose, "the words", std::nullopt, false});
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// The steps share one store and build on each other: no-ask mode stays on, local_only is added,
// then block_all. Moving a step changes what the later ones prove.
TEST(ConsentGate, ContinuingConnectionsHonourBlockAllLocalOnlyAndTheMakersHosts) {
    GateFixture f;
    f.mode(ConsentMode::never_ask);
    // Under the same mode an update check to dest.example is refused as host_not_allowed; the
    // build's own download server passes.
    auto update = f.gate.admit_continuing({std::string(build_hosts.download_server), NetPurpose::update_check,
                                           std::nullopt, std::nullopt, false});
    EXPECT_EQ(update, Admission(Admitted{"no-ask mode", std::nullopt, NetOutcome::allowed}));

    put_setting(*f.db, "local_only", "true");
    // Without local_only this purpose is refused as not_available_yet. Getting blocked instead
    // shows that the local_only check comes first.
    EXPECT_EQ(f.gate.admit_continuing({"x", NetPurpose::connections, std::nullopt, std::nullopt, false}).error(),
              refusal(RefusalKind::blocked, ConsentReason::blocked));
    // Local only does not reach other purposes here.
    EXPECT_TRUE(f.gate.admit_continuing({"x.example", NetPurpose::page_fetch, std::nullopt, std::nullopt, false}));

    ASSERT_TRUE(f.ledger->set_prefs({.block_all = true}));
    // The crash server of the build is used so that the host list is not the reason for the
    // refusal; that would be host_not_allowed.
    EXPECT_EQ(f.gate.admit_continuing({std::string(build_hosts.crash_report_server), NetPurpose::crash_report,
                                       std::nullopt, std::nullopt, false})
                  .error(),
              refusal(RefusalKind::blocked, ConsentReason::blocked));
}

TEST(ConsentGate, DeviceConnectionsAreRecordedAsAllowedNotAsConfirmed) {
    GateFixture f;
    // No window is subscribed and nothing is asked, so the outcome is allowed. The reason's text
    // becomes the detail.
    EXPECT_EQ(f.gate.admit_device(ConsentReason::paired_device),
              Admission(Admitted{"paired device", std::nullopt, NetOutcome::allowed}));
    ASSERT_TRUE(f.ledger->set_prefs({.block_all = true}));
    EXPECT_EQ(f.gate.admit_device(ConsentReason::chats_and_memory).error(),
              refusal(RefusalKind::blocked, ConsentReason::blocked));
}

TEST(ConsentGate, AnUnwritableLedgerAdmitsNothing) {
    // Tries three ways in, each with its own rules: a webhook, an update check to the build's
    // server and a device connection. The subscribed window would say "always", so the refusals
    // show that a yes cannot make up for a ledger that takes no rows.
    auto expect_closed = [](GateFixture& f, const char* what) {
        auto unwritable = refusal(RefusalKind::ledger_unwritable, ConsentReason::blocked);
        f.answer_with(ConsentDecision::always);
        EXPECT_EQ(f.gate.admit_continuing({"a.example", NetPurpose::webhook, std::nullopt, std::nullopt, false}).error(),
                  unwritable)
            << what;
        EXPECT_EQ(f.gate.admit_continuing({std::string(build_hosts.download_server), NetPurpose::update_check,
                                           std::nullopt, std::nullopt, false})
                      .error(),
                  unwritable)
            << what;
        EXPECT_EQ(f.gate.admit_device(ConsentReason::paired_device).error(), unwritable) << what;
    };
    {
        GateFixture f;
        // No-ask mode would admit the webhook without a permission, which leaves the missing event
        // table as the one cause of the refusal.
        f.mode(ConsentMode::never_ask);
        exec_sql(*f.db, "DROP TABLE network_event");
        expect_closed(f, "no ledger table");
    }
    {
        GateFixture f;
        // Without this table the mode and block_all cannot be read. The gate must then refuse and
        // not fall back to default preferences, which would let the window's yes through.
        exec_sql(*f.db, "DROP TABLE network_pref");
        expect_closed(f, "preferences unreadable");
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(), refusal(RefusalKind::ledger_unwritable, ConsentReason::blocked));
    }
    {
        GateFixture f;
        exec_sql(*f.db, "DROP TABLE network_grant");  // permissions unreadable under ask once
        EXPECT_EQ(f.gate.admit_continuing({"a.example", NetPurpose::webhook, std::nullopt, std::nullopt, false}).error(),
                  refusal(RefusalKind::ledger_unwritable, ConsentReason::blocked));
    }
    {
        GateFixture f;
        // Releases the database under a ledger and a gate that still hold it, so their next access
        // fails.
        f.db->release();
        expect_closed(f, "store closed");
        EXPECT_EQ(f.gate.ask_for_add(hook()).error(), refusal(RefusalKind::ledger_unwritable, ConsentReason::blocked));
    }
}

// A subdomain is matched by its ending with the dot included: cdn.hub.example passes,
// evilhub.example has no dot before the name, and .hub.example has nothing in front of it. The
// bare hb.example is not listed although its subdomains are. Case is ignored only in the part
// before the listed ending, so CDN.hub.example passes and HUB.example does not. A host counts for
// its own purposes only: the crash server is no support server.
TEST(AllowList, MatchesTheConfiguredHostsExactly) {
    DeploymentHosts hosts{"dl.maker.example", "help.maker.example", "crash.maker.example", "hub.example", "hb.example"};
    struct Case {
        const char* host;
        NetPurpose purpose;
        bool listed;
    };
    const Case cases[] = {
        {"dl.maker.example", NetPurpose::model_download, true},
        {"hub.example", NetPurpose::model_download, true},
        {"cdn.hub.example", NetPurpose::model_download, true},
        {"a.b.hb.example", NetPurpose::model_download, true},
        {"hb.example", NetPurpose::model_download, false},
        {"evilhub.example", NetPurpose::model_download, false},
        {".hub.example", NetPurpose::model_download, false},
        {"CDN.hub.example", NetPurpose::model_download, true},
        {"HUB.example", NetPurpose::model_download, false},
        {"dl.maker.example", NetPurpose::update_check, true},
        {"hub.example", NetPurpose::update_check, false},
        {"help.maker.example", NetPurpose::support_ticket, true},
        {"crash.maker.example", NetPurpose::crash_report, true},
        {"crash.maker.example", NetPurpose::support_ticket, false},
        {"dl.maker.example", NetPurpose::web_search, false},
    };
    for (const auto& c : cases) EXPECT_EQ(allow_listed(c.host, c.purpose, hosts), c.listed) << c.host;
    // With no hosts passed, the build's own set applies.
    EXPECT_TRUE(allow_listed(build_hosts.download_server, NetPurpose::update_check));
}

TEST(NetworkService, BuildsOneStoreBrokerAndGate) {
    TempDir dir;
    auto db = open_network_store(dir / "tolvar.sqlite3");
    auto service = NetworkService::create(db);
    // Compares pointers: the gate must use the very ledger and broker the service hands out, or a
    // window subscribed to that broker would not see the gate's questions.
    EXPECT_EQ(service->gate()->ledger(), service->ledger());
    EXPECT_EQ(service->gate()->asker(), service->broker());
    ASSERT_TRUE(service->ledger()->add_grant("a.example", NetPurpose::page_fetch));
    // Revoked through the service and read back through the ledger, which shows that both act on
    // the same permissions.
    ASSERT_TRUE(service->revoke_grant("a.example", NetPurpose::page_fetch));
    EXPECT_FALSE(*service->ledger()->has_grant("a.example", NetPurpose::page_fetch));
}

}  // namespace
}  // namespace tolvar::testing
