// A gated transport over the plain one, on a real ledger in a store file,
// with a consent window that answers from a script, against the fake hub.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "db/chat_db.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "egress/requests.h"
#include "egress/test_sinks.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "settings/view.h"
#include "support/fake_hub.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::egress {

using namespace std::chrono_literals;
using network::ConsentDecision;
using network::ConsentMode;
using network::NetCategory;
using network::NetOutcome;
using network::NetPurpose;
using testing::HubReply;
using testing::HubRequest;

// A window that answers each question from a script, in order; deny once
// the script runs out.
class ScriptedWindow final : public network::ConsentListener {
public:
    explicit ScriptedWindow(network::ConsentBroker& broker) : broker_(broker) {}
    // The answer is picked under the lock but given after its release. If the broker were called
    // with mutex_ held, an answer that led to another send on the same thread would deadlock.
    bool send(network::ConsentRequest request) override {
        std::pair<ConsentDecision, std::optional<std::string>> answer{ConsentDecision::deny, std::nullopt};
        {
            std::lock_guard lock(mutex_);
            asked.push_back(request);
            if (!script.empty()) {
                answer = script.front();
                script.pop_front();
            }
        }
        EXPECT_TRUE(broker_.answer(request.request_id, answer.first, answer.second));
        return true;
    }
    // Queue answers before the request that will ask for them: a question that finds no answer
    // waiting is denied at once, not left open.
    void then(ConsentDecision d, std::optional<std::string> text = std::nullopt) {
        std::lock_guard lock(mutex_);
        script.emplace_back(d, std::move(text));
    }
    // send appends to this under mutex_, but tests read it without the lock, so read it after the
    // fetch that asked has returned.
    std::vector<network::ConsentRequest> asked;
    std::deque<std::pair<ConsentDecision, std::optional<std::string>>> script;

private:
    network::ConsentBroker& broker_;
    std::mutex mutex_;
};

struct GatedFixture : ::testing::Test {
    testing::FakeHub& hub = testing::shared_fake_hub();
    // Declaration order is construction order. Each step from dir through db, ledger, broker and
    // gate to shared_gated takes what stands above it, so a new member belongs below whatever it
    // uses.
    testing::TempDir dir;
    db::SharedChatDb db = std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "store.db"));
    network::SharedLedgerStore ledger = std::make_shared<network::LedgerStore>(db);
    // The window answers every question it is sent, so this limit is a backstop and not a wait
    // that tests normally see.
    std::shared_ptr<network::ConsentBroker> broker = std::make_shared<network::ConsentBroker>(2000ms);
    std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>(*broker);
    std::shared_ptr<network::ConsentGate> gate = std::make_shared<network::ConsentGate>(ledger, broker);
    // The switch below reads this through the fixture each time it is called, so a test can turn
    // the hub search off after the transport has been built.
    bool hub_search_on = true;
    // The switch reports each feature as on except hub_search, which follows hub_search_on. It
    // holds a pointer to the fixture, so a copy of shared_gated must not be used once the fixture
    // is gone.
    std::shared_ptr<GatedTransport> shared_gated = std::make_shared<GatedTransport>(
        std::make_shared<DirectTransport>(), gate, system_lookup,
        GateSwitches{[this](launch_flags::LaunchFeature f) {
                         return f != launch_flags::LaunchFeature::hub_search || hub_search_on;
                     },
                     nullptr});
    GatedTransport& gated = *shared_gated;
    std::string file = std::string(3000, 'm');
    const models::ModelRow* row = &test_pin();

    void SetUp() override {
        broker->subscribe(window);
        hub.clear_requests();
        hub.set_untrusted_hosts({});
        forget_final_addresses();
        // This flag is global to the process, so a test that sets it would otherwise change how
        // the next one sends its text.
        settings::SEND_UNMASKED.store(false);
        std::string file_path = https_host(*row->url)->second;
        // file_path is copied into the handler because the handler outlives SetUp; the captured
        // this ties it to the fixture.
        hub.set_handler([this, file_path](const HubRequest& r) -> HubReply {
            if (r.target == file_path) return testing::redirect_reply(302, "https://cdn-lfs.hf.co/blob");
            if (r.target == "/blob") return testing::file_reply(r, file);
            // Update requests are sent to a foreign host, which gives tests a redirect to be
            // refused. Paths that match no branch get an empty JSON object.
            if (r.target.starts_with("/update/")) return testing::redirect_reply(302, "https://elsewhere.example.com/");
            if (r.target.starts_with("/api/models")) return testing::json_reply(testing::hub_fixture("search.json"));
            return testing::json_reply("{}");
        });
    }
    void mode(ConsentMode m) { ASSERT_TRUE(ledger->set_prefs({.consent_mode = m})); }
    // A failed listing marks the test as failed and returns an empty vector, so callers can go on
    // without touching a missing value.
    std::vector<network::NetworkEvent> rows() {
        auto listed = ledger->list({});
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<network::NetworkEvent>{};
    }
    // With several rows the test fails but continues with the first; with none it gets a default
    // event, so reading its fields stays valid.
    network::NetworkEvent only_row() {
        auto all = rows();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? network::NetworkEvent{} : all.front();
    }
    // Runs SQL on the store that the ledger was built on, so a test can change rows without going
    // through the ledger's methods. The 0 is there because the callback has to return a Result.
    void exec(std::string_view sql) {
        auto done = db->with_conn([&](db::Connection& c) -> Result<int> {
            auto r = c.execute(sql);
            if (!r) return std::unexpected(CoreError(r.error()));
            return 0;
        });
        ASSERT_TRUE(done);
    }
};

}  // namespace tolvar::egress
