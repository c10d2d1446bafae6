// Two of the person's devices for whole-session tests: a real encrypted
// store each, its own sync context and clock, and the two records of one
// pairing with both switches on.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "device_link/primitives.h"
#include "device_link/store.h"
#include "schema/open.h"
#include "support/temp_dir.h"
#include "sync/peers.h"
#include "sync/sync_rig.h"
#include "sync_transport.h"

namespace tolvar::testing {

namespace st = tolvar::link::sync_transport;

// Each byte becomes two hex characters, so random_hex(32) gives 64.
inline std::string random_hex(std::size_t bytes) { return device_link::hex(*device_link::random_bytes(bytes)); }

// Copying is deleted because ctx.clock captures this, and a copied context would go on reading the
// first device's offset. Members are destroyed in reverse order, so ctx and db go before dir
// removes the folder under them.
struct Device {
    explicit Device(std::string device_name, std::string sync_id = {}) : name(std::move(device_name)) {
        auto conn = schema::open_with_key(dir.path() / "tolvar.sqlite3", sync_test_key);
        if (!conn) {
            ADD_FAILURE() << conn.error().message();
            return;
        }
        db = std::make_shared<db::ChatDb>(std::move(*conn));
        // The pref is written before the context is built over the store. An empty sync_id leaves
        // the store's own value alone.
        if (!sync_id.empty()) {
            EXPECT_TRUE(device_link::write_pref(*db, "device_id", sync_id));
        }
        ctx = st::SyncContext::over(db, name, device_link::DeviceKind::computer, keys);
        ctx.clock = [this] { return device_link::wall_ms() + clock_offset.load(); };
    }
    Device(const Device&) = delete;

    // The wrapper reports success whatever f does, so the assertion below catches only a failure
    // to run on the connection. Anything going wrong inside f has to be reported by f itself.
    template <class F>
    void on_conn(F&& f) {
        auto r = db->with_conn([&](db::Connection& c) -> Result<> {
            f(c);
            return {};
        });
        ASSERT_TRUE(r) << r.error().message();
    }
    void sql(const std::string& statement) {
        on_conn([&](db::Connection& c) { exec(c, statement); });
    }
    std::int64_t number(const std::string& query) {
        // Stays -1 if f never runs, the same value count gives for a failed query.
        std::int64_t n = -1;
        on_conn([&](db::Connection& c) { n = count(c, query); });
        return n;
    }
    std::string value(const std::string& query) {
        std::string out;
        on_conn([&](db::Connection& c) { out = text(c, query); });
        return out;
    }
    std::string dump() {
        std::string out;
        on_conn([&](db::Connection& c) { out = synced_dump(c); });
        return out;
    }
    std::string peer_value(const Device& peer, const std::string& column) {
        // The row is found by the peer's link identity, not its device_id pref. The cast lets
        // integer columns come back through the text helper; NULL or no row reads as empty.
        return value(fmt::format("SELECT CAST({} AS TEXT) FROM sync_peer WHERE peer_key = '{}'", column, peer.id));
    }
    // The person key's record as the secret store holds it for this store.
    std::string person_key() {
        auto item = link::sync_keys::person_key_item(value("SELECT value FROM device_link_pref WHERE key = 'device_id'"));
        auto held = keys->get(item);
        EXPECT_TRUE(held) << (held ? "" : held.error());
        // A store error fails the test, while an item that is simply absent returns an empty
        // string without failing.
        return held && *held ? **held : std::string();
    }

    TempDir dir;
    secrets::SharedSecretStore keys = secrets::migrating_store();
    std::string name;
    std::string id = random_hex(32);  // the link identity
    // Milliseconds added to wall time: storing 60000 puts ctx.clock one minute ahead. It is atomic
    // so a test can move it while another thread reads the clock.
    std::atomic<std::int64_t> clock_offset{0};
    db::SharedChatDb db;
    st::SyncContext ctx;
};

// The two records of one pairing, and both switches on.
inline void pair(Device& a, Device& b, bool allow = true) {
    // Argument order matters: a records b as its client, and b records a as its server.
    ASSERT_TRUE(device_link::DeviceStore(a.db).add_kind(b.id, device_link::DeviceRole::client, b.name, std::nullopt,
                                                        device_link::DeviceKind::computer));
    ASSERT_TRUE(device_link::DeviceStore(b.db).add_kind(a.id, device_link::DeviceRole::server, a.name, std::nullopt,
                                                        device_link::DeviceKind::computer));
    if (!allow) return;
    // The inner assertion leaves only the lambda, so b's prompt is still answered if a's fails.
    a.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::answer_prompt(c, b.id, true)); });
    b.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::answer_prompt(c, a.id, true)); });
}

}  // namespace tolvar::testing
