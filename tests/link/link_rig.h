// Two real stores, a computer A and a device B, joined by the in-memory
// dialer over socket pairs: A's host answers with A's chat service (over a
// scripted local provider), its consent gate and its ledger; B reaches A
// through its own chat service's RemoteChat.
#pragma once

#include <gtest/gtest.h>

#include "chat_service/fakes.h"
#include "chat_service/turn_fakes.h"
#include "chat/service/worker.h"
#include "chat_store/fixture.h"
#include "core_backend.h"
#include "device_link/primitives.h"
#include "device_link/store.h"
#include "host.h"
#include "join.h"
#include "memory_dialer.h"
#include "network/gate.h"
#include "providers/registry.h"
#include "remote_chat.h"
#include "timing.h"

namespace tolvar::testing {

// 32 random bytes written as hex, two characters a byte, so an id has 64 characters. Each call
// draws new bytes, which keeps the ids of A and B apart.
inline std::string new_device_id() { return device_link::hex(*device_link::random_bytes(32)); }

// The waits a test can afford; the rules stay the same.
inline link::Timing short_timing() {
    // Starts from the default values, so a field not set below keeps the value the app runs with.
    link::Timing t;
    t.frame_wait = std::chrono::milliseconds(2000);
    t.orphan_wait = std::chrono::milliseconds(300);
    t.stranger_window = std::chrono::milliseconds(300);
    t.first_reply = std::chrono::milliseconds(800);
    t.resume_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                       std::chrono::milliseconds(20)};
    return t;
}

// Member order matters: store comes first because attachments, ledger and the constructor body
// build on its folder and database, and since members are destroyed in reverse it also outlives
// them.
struct Computer {
    ChatStore store{true};
    std::string id = new_device_id();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    // The chat service asks this gate, while the host's audit goes to consent below. ledger_rows()
    // therefore shows what passed through consent, not the chat service's own requests to this
    // gate.
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
    std::shared_ptr<chat::Attachments> attachments =
        std::make_shared<chat::Attachments>(cs::ChatPaths::under(store.dir.path()).attachments);
    std::shared_ptr<cs::ChatService> chat;
    std::shared_ptr<network::LedgerStore> ledger = std::make_shared<network::LedgerStore>(store.db);
    std::shared_ptr<network::ConsentGate> consent = std::make_shared<network::ConsentGate>(ledger, nullptr);
    std::shared_ptr<link::pairing::Offers> offers = std::make_shared<link::pairing::Offers>();
    std::shared_ptr<link::backend::ChatBackend> backend;
    std::shared_ptr<link::host::Host> host;

    Computer() {
        registry->register_provider(provider);
        chat = std::make_shared<cs::ChatService>(store.db, gate, registry, attachments,
                                                 cs::ChatPaths::under(store.dir.path()), std::nullopt,
                                                 std::make_shared<cs::LocalReplyWorker>());
        // The model list and the check must agree: "tiny" is the one model offered and the one
        // name accepted, so a turn meant to run has to name it.
        backend = std::make_shared<link::core_backend::CoreChatBackend>(
            chat, store.db,
            [] { return std::vector<link::wire::ModelInfo>{{"tiny", "Tiny", std::nullopt, std::nullopt, std::nullopt, 40}}; },
            [](std::string_view m) { return m == "tiny"; });
        make_host(backend);
    }
    // Can be called again with another backend: the new host keeps the same id, offers and
    // consent, and reads its pairs from the same database, so stored pairings still hold.
    void make_host(std::shared_ptr<link::backend::ChatBackend> with) {
        host = link::host::Host::with_kind_and_limit(
            {id, "Desk", std::make_shared<link::pairs::StorePairs>(device_link::DeviceStore(store.db)), std::move(with),
             std::make_shared<link::core_backend::CoreAudit>(consent), offers, nullptr, nullptr});
    }
    ~Computer() {
        // Gives up this reference to the host first, then allows running replies up to 500 waits
        // of 10 ms, about 5 seconds, before shutting the chat service down. All of it happens
        // while the store still exists.
        host.reset();
        for (int i = 0; i < 500 && chat->running_replies() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        chat->shutdown_bounded();
    }
    // Rows of the ledger as "host|purpose|category|outcome|detail", in order.
    std::string ledger_rows() {
        // The inner query sorts before the rows are joined, with rowid settling equal times. A
        // null detail must become "-": joining null with || makes the whole row null, and
        // group_concat would silently drop it.
        return store.sql_text("SELECT group_concat(host || '|' || purpose || '|' || category || '|' || outcome || '|' "
                              "|| coalesce(detail, '-'), ';') FROM (SELECT * FROM network_event ORDER BY at_ms, rowid)");
    }
};

struct Device {
    ChatStore store{true};
    std::string id = new_device_id();
    device_link::DeviceStore devices{store.db};
};

struct LinkRig : ::testing::Test {
    Computer a;
    Device b;
    // Declared last because it needs a.host and b.id, and so it is destroyed first, before
    // Computer's destructor gives up the host.
    std::shared_ptr<link::peer::MemoryDialer> dialer = std::make_shared<link::peer::MemoryDialer>(a.host, b.id);

    // Runs after the members are built, so Computer's constructor still sees the timing set
    // before; likewise TearDown restores the defaults before the members are destroyed.
    void SetUp() override { link::set_timing_for_tests(short_timing()); }
    void TearDown() override { link::set_timing_for_tests(link::Timing{}); }

    // B joins A with A's open code.
    void pair() {
        // A failed ASSERT here leaves only pair(), so the calling test carries on unless it checks
        // HasFatalFailure().
        auto code = a.offers->open(std::chrono::steady_clock::now());
        ASSERT_TRUE(code);
        auto joined = link::peer::pair_join(*dialer, b.devices, {code->code, a.id, b.id, "Anna's phone", device_link::DeviceKind::phone});
        ASSERT_TRUE(joined) << joined.error().text();
        // As a join does, the pairing connection is closed afterwards.
        dialer->reset();
    }
};

// Records what a paired computer streams, and can act on the way.
struct RecordingRemoteSink final : chat::remote::RemoteSink {
    // Guards text and counts. on_token is read without it, so set the callback before streaming
    // starts.
    std::mutex mutex;
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
    std::function<void(const std::string&)> on_token;
    void token(std::string_view piece) override {
        std::string now;
        {
            // The copy is taken under the lock and the callback runs after its release, so
            // on_token may lock the mutex itself without deadlock. It gets the whole text so far:
            // pieces "Hel" and "lo" give "Hel", then "Hello".
            std::lock_guard lock(mutex);
            text += piece;
            now = text;
        }
        if (on_token) on_token(now);
    }
    void memories(std::uint32_t used, std::uint32_t available) override {
        std::lock_guard lock(mutex);
        counts.emplace_back(used, available);
    }
};

}  // namespace tolvar::testing
