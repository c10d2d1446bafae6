// Sync peers and this device's sync id: the switch and prompt states, the
// hellos, and the id's sources, on a real store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/peers.h"
#include "sync/sqlite_store.h"
#include "sync/sync_rig.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::sync;

// The key goes into the SQL text as it stands, so it must hold no single quote.
std::string state(db::Connection& conn, const std::string& key) {
    return text(conn, fmt::format("SELECT key_state FROM sync_peer WHERE peer_key = '{}'", key));
}

TEST(SyncPeers, SwitchStatesFollowTheRules) {
    SyncFile store(false);
    // Allowing moves none, asked and prompted to offered but leaves accepted and shared where they
    // are. Refusing takes an offer back to none and leaves a declined row declined.
    struct Case {
        const char* from;
        bool allow;
        const char* to;
    } cases[] = {
        {"declined", false, "declined"}, {"accepted", true, "accepted"}, {"shared", true, "shared"},
        {"none", true, "offered"},       {"asked", true, "offered"},     {"prompted", true, "offered"},
        {"offered", false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.from, c.allow));
        // The table is emptied for each case, so the same key can be inserted again in a new
        // starting state.
        exec(store.conn, fmt::format("DELETE FROM sync_peer; INSERT INTO sync_peer (peer_key, name, key_state) VALUES "
                                     "('k', 'Phone', '{}')",
                                     c.from));
        auto both = set_allow(store.conn, "k", c.allow);
        // This asks only whether the call succeeded. The bool inside is read next, and is false
        // even for the rows that stay accepted or shared.
        ASSERT_TRUE(both);
        EXPECT_FALSE(*both);  // the peer has not said yes
        EXPECT_EQ(state(store.conn, "k"), c.to);
    }
    // Only 'k' is left in the table here, so this key has no row: the switch answers with an error
    // instead of making one.
    auto missing = set_allow(store.conn, "nobody", true);
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().as<errors::DeviceLink>(), nullptr);
    EXPECT_EQ(missing.error().as<errors::DeviceLink>()->code, "not_paired");
    EXPECT_EQ(missing.error().message(), "This device is not paired.");
}

TEST(SyncPeers, HellosPromptsAndAnswers) {
    SyncFile store(false);
    // Both devices are linked but neither has a sync_peer row yet. The laptop never says hello in
    // this test, which later leaves it as the one old pairing.
    exec(store.conn, "INSERT INTO device_link_peer (key, role, name, paired_at) VALUES ('phone-key-00000000000001', 'client', 'Phone', 1), "
                     "('laptop-key-0000000000002', 'server', 'Laptop', 2)");
    // A link alone is not enough: until a hello has been recorded for the phone, this call fails
    // with NotImplemented.
    auto unknown = peer_hello(store.conn, "phone-key-00000000000001", true, false);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is<errors::NotImplemented>());

    ASSERT_TRUE(record_peer_hello(store.conn, "phone-key-00000000000001", "dev-1", "  Ann's\x07 phone ", "phone", true, false));
    // The second hello brings another device id and no kind. The row must keep dev-1 and phone, so
    // a later hello neither replaces the id nor blanks the kind.
    ASSERT_TRUE(record_peer_hello(store.conn, "phone-key-00000000000001", "dev-2", "Ann's phone", std::nullopt, true, false));
    auto peer = get_peer(store.conn, "phone-key-00000000000001");
    // The lookup can succeed and still find no row, so both layers are checked before the fields
    // are read.
    ASSERT_TRUE(peer && *peer);
    EXPECT_EQ((*peer)->device_id, "dev-1");
    EXPECT_EQ((*peer)->name, "Ann's phone");
    EXPECT_EQ((*peer)->kind, "phone");
    EXPECT_EQ((*peer)->key_state, "prompted");
    EXPECT_EQ(*pending_key_prompts(store.conn), std::vector<std::string>{"phone-key-00000000000001"});
    auto old = list_old_pairing_prompts(store.conn);
    ASSERT_TRUE(old);
    ASSERT_EQ(old->size(), 1u);
    EXPECT_EQ((*old)[0].peer_key, "laptop-key-0000000000002");

    // Comparing the whole result with true checks success and value at once. A yes takes the row
    // from prompted to offered, and so out of the pending prompts.
    EXPECT_EQ(answer_prompt(store.conn, "phone-key-00000000000001", true), true);
    EXPECT_EQ(state(store.conn, "phone-key-00000000000001"), "offered");
    EXPECT_TRUE(pending_key_prompts(store.conn)->empty());

    ASSERT_TRUE(peer_hello(store.conn, "phone-key-00000000000001", false, true));
    EXPECT_EQ(text(store.conn, "SELECT last_error FROM sync_peer WHERE peer_key = 'phone-key-00000000000001'"), "did not turn it on");
    // Going back to the first pair of flags clears the error that the hello before it wrote.
    ASSERT_TRUE(peer_hello(store.conn, "phone-key-00000000000001", true, false));
    EXPECT_EQ(text(store.conn, "SELECT last_error FROM sync_peer WHERE peer_key = 'phone-key-00000000000001'"), "");
    // An error from elsewhere must outlast the same hello: 'timed out' stays, where "did not turn
    // it on" was cleared.
    exec(store.conn, "UPDATE sync_peer SET last_error = 'timed out'");
    ASSERT_TRUE(peer_hello(store.conn, "phone-key-00000000000001", true, false));
    EXPECT_EQ(text(store.conn, "SELECT last_error FROM sync_peer WHERE peer_key = 'phone-key-00000000000001'"), "timed out");

    // The name is updated, but the asked state passed in does not pull an offered row back.
    ASSERT_TRUE(upsert_peer(store.conn, "phone-key-00000000000001", "Renamed", std::nullopt, std::nullopt, "asked"));
    EXPECT_EQ(state(store.conn, "phone-key-00000000000001"), "offered");
    EXPECT_EQ(text(store.conn, "SELECT name FROM sync_peer WHERE peer_key = 'phone-key-00000000000001'"), "Renamed");
}

TEST(SyncPeers, TheDeviceIdAndTheFirstBatch) {
    SyncFile store;
    auto first = local_device_id(store.conn);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    // A second call must give the same id, and asking for it must not switch sync on.
    EXPECT_EQ(local_device_id(store.conn), *first);
    EXPECT_FALSE(*is_enabled(store.conn));

    // An empty batch does nothing at all; the first real one switches sync on
    // with the id the link already stores.
    auto empty = sqlite_store::apply_incoming_batch(store.conn, "peer", wall_now_ms(), {});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*is_enabled(store.conn));
    // The value column holds JSON text, so the string fr carries its own quotes.
    merge::StoredRow r{{{"key", "language"}, {"value_json", "\"fr\""}}, {}};
    r.set_lane_stamp("value", {"peer", static_cast<std::uint64_t>(wall_now_ms()), 0});
    auto applied = sqlite_store::apply_incoming_batch(store.conn, "peer", wall_now_ms(),
                                                      {*merge::IncomingRow::row("setting", "language", r)});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->applied, 1u);
    EXPECT_EQ(store.device_id(), *first);
    EXPECT_EQ(local_device_id(store.conn), *first);
    // The log row names the peer the batch came from, not this device's own id.
    EXPECT_EQ(text(store.conn, "SELECT from_peer FROM sync_log WHERE tbl = 'setting'"), "peer");
}

}  // namespace
}  // namespace tolvar::testing
