// Whole sync sessions between real encrypted stores over socket pairs, each
// side on its own thread with its own clock: the first sync makes and moves
// the person key, later ones prove it; refusals leave nothing behind; rows
// pass on to third devices without echoing back; a silent peer, a row too
// large for a batch and a tomb too large for a frame all end as they should.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "device_link/primitives.h"
#include "device_link/store.h"
#include "schema/open.h"
#include "stream_pair.h"
#include "sync_calls.h"
#include "support/temp_dir.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/registry.h"
#include "sync/sqlite_store.h"
#include "sync/scope.h"
#include "sync/sync_devices.h"
#include "sync/sync_rig.h"
#include "sync_transport.h"
#include "timing.h"

namespace tolvar::testing {
namespace {

namespace st = tolvar::link::sync_transport;
namespace sw = tolvar::link::sync_wire;
using link::Duplex;
using link::StreamPair;

// A send half that keeps every frame it passes on, and can fall silent from
// the first frame of one kind on (the frames still count as written).
class Tap final : public link::SendStream {
public:
    explicit Tap(std::shared_ptr<link::SendStream> inner, std::optional<sw::Kind> silent_from = std::nullopt)
        : inner_(std::move(inner)), silent_from_(silent_from) {}
    link::Io<> write(std::string_view bytes) override {
        // Our writer puts "t" first: {"t":"KIND",...
        const auto kind = std::string(bytes.substr(10, bytes.find('"', 10) - 10));
        std::lock_guard lock(mutex_);
        if (silent_from_ && kind == sw::name_of(*silent_from_)) silent_ = true;
        if (silent_) return {};
        kinds_.push_back(kind);
        frames_.emplace_back(bytes);
        return inner_->write(bytes);
    }
    // A stalled peer does not close its stream either.
    link::Io<> finish() override {
        std::lock_guard lock(mutex_);
        return silent_ ? link::Io<>{} : inner_->finish();
    }
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::string> kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

private:
    std::shared_ptr<link::SendStream> inner_;
    std::optional<sw::Kind> silent_from_;
    std::mutex mutex_;
    bool silent_ = false;
    std::vector<std::string> kinds_;
    std::vector<std::string> frames_;  // whole, length prefix included
};

struct Run {
    st::SessionReport dialler, listener;
    std::vector<std::string> dialler_kinds, listener_kinds;
    std::vector<std::string> dialler_frames;
    // The dialler's last frame of that kind, decoded.
    std::optional<sw::SyncFrame> dialler_last(sw::Kind kind) const {
        for (std::size_t i = dialler_kinds.size(); i-- > 0;)
            if (dialler_kinds[i] == sw::name_of(kind))
                if (auto frame = sw::decode(dialler_frames[i])) return std::move(*frame);
        return std::nullopt;
    }
};

// One session, d dialling l; each side's frames are kept.
Run session(Device& d, Device& l, std::optional<sw::Kind> listener_silent_from = std::nullopt) {
    auto pair = StreamPair::make();
    EXPECT_TRUE(pair);
    auto d_tap = std::make_shared<Tap>(pair->near().send);
    auto l_tap = std::make_shared<Tap>(pair->far().send, listener_silent_from);
    const Duplex d_end{d_tap, pair->near().recv}, l_end{l_tap, pair->far().recv};
    auto listening = std::async(std::launch::async, [&] {
        return st::run_session(l.ctx, st::Side::listening, l.id, d.id, {}, l_end);
    });
    auto dialling = std::async(std::launch::async, [&] {
        return st::run_session(d.ctx, st::Side::dialling, d.id, l.id, {"192.0.2.7:1"}, d_end);
    });
    // The sessions' own limits end them; this bound only keeps a fault from
    // hanging the test.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (dialling.wait_until(bound) != std::future_status::ready || listening.wait_until(bound) != std::future_status::ready) {
        ADD_FAILURE() << "a session did not end";
        pair->break_now();
    }
    Run run{dialling.get(), listening.get(), d_tap->kinds(), l_tap->kinds(), d_tap->frames()};
    return run;
}

void expect_ok(const st::SessionReport& r, const char* side) {
    EXPECT_TRUE(r.outcome) << side << ": " << (r.outcome ? "" : r.outcome.error());
}

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = link::timing();
        t.sync_key_phase = std::chrono::milliseconds(10'000);
        t.sync_frame_wait = std::chrono::milliseconds(10'000);
        link::set_timing_for_tests(t);
    }
    void TearDown() override { link::set_timing_for_tests(link::Timing{}); }
};

TEST_F(Sessions, FirstSyncMovesTheKeyAndLaterOnesOnlyProveIt) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    a.on_conn([](db::Connection& c) {
        add_thread(c, uuid(1), "From A");
        add_message(c, uuid(2), uuid(1), "user", "hello from a");
        add_thread(c, uuid(3), "Soon gone");
    });
    b.on_conn([](db::Connection& c) { add_thread(c, uuid(10), "From B"); });

    auto first = session(a, b);
    expect_ok(first.dialler, "A");
    expect_ok(first.listener, "B");
    ASSERT_FALSE(a.person_key().empty());
    EXPECT_EQ(a.person_key(), b.person_key());
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_EQ(b.number("SELECT count(*) FROM thread"), 3);
    // A applied B's one thread; B applied A's three rows.
    EXPECT_EQ(first.dialler.outcome->first, 1);
    EXPECT_EQ(first.listener.outcome->first, 3);
    EXPECT_EQ(first.dialler.outcome->second, 3);
    for (auto [me, peer] : {std::pair<Device*, Device*>{&a, &b}, std::pair<Device*, Device*>{&b, &a}}) {
        EXPECT_EQ(me->peer_value(*peer, "key_state"), "shared");
        EXPECT_NE(me->peer_value(*peer, "last_ok_ms"), "");
        EXPECT_EQ(me->peer_value(*peer, "first_sync_ms"), me->peer_value(*peer, "last_ok_ms"));
        EXPECT_EQ(me->peer_value(*peer, "last_error"), "");
        EXPECT_GT(std::stoll("0" + me->peer_value(*peer, "pulled_seq")), 0);
        EXPECT_GT(std::stoll("0" + me->peer_value(*peer, "pushed_seq")), 0);
    }
    EXPECT_EQ(first.dialler_kinds.back(), "bye");
    EXPECT_EQ(first.dialler.bytes_written, first.listener.bytes_read);
    EXPECT_EQ(first.listener.bytes_written, first.dialler.bytes_read);
    EXPECT_GT(first.dialler.bytes_written, 1000u);
    const bool key_frames_moved = std::ranges::count(first.dialler_kinds, "key_offer") +
                                      std::ranges::count(first.listener_kinds, "key_offer") ==
                                  1;
    EXPECT_TRUE(key_frames_moved);

    // A deletion and an edit on each side; the second session proves the
    // key with Hellos alone.
    a.sql(fmt::format("DELETE FROM thread WHERE id = '{}'", uuid(3)));
    b.sql(fmt::format("UPDATE thread SET title = 'Renamed on B' WHERE id = '{}'", uuid(1)));
    const auto first_ok = a.peer_value(b, "first_sync_ms");
    a.clock_offset = 5;
    auto second = session(a, b);
    expect_ok(second.dialler, "A");
    expect_ok(second.listener, "B");
    EXPECT_EQ(second.dialler_kinds,
              (std::vector<std::string>{"hello", "hello", "tomb", "pull", "ack", "batch", "bye"}));
    EXPECT_EQ(second.listener_kinds, (std::vector<std::string>{"hello", "hello", "tomb", "batch", "pull", "ack"}));
    EXPECT_EQ(b.number(fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(3))), 0);
    EXPECT_EQ(a.value(fmt::format("SELECT title FROM thread WHERE id = '{}'", uuid(1))), "Renamed on B");
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_EQ(a.peer_value(b, "first_sync_ms"), first_ok);
}

TEST_F(Sessions, AKeyMovedFromTheSettingsIsTheOneBothDevicesSyncWith) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    auto old = *link::sync_keys::PersonKey::generate(4, {});
    ASSERT_TRUE(device_link::write_pref(*a.db, "sync_person_key", link::sync_keys::stored_record(old)));
    ASSERT_TRUE(link::sync_keys::move_stored_key(*a.db, *a.keys));
    a.on_conn([](db::Connection& c) { add_thread(c, uuid(1), "From A"); });

    auto run = session(a, b);
    expect_ok(run.dialler, "A");
    expect_ok(run.listener, "B");
    auto held = link::sync_keys::read_stored_record(b.person_key());
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->same_secret(old)) << "B adopted the key A kept";
    EXPECT_EQ(held->epoch(), 4u);
    EXPECT_EQ(a.person_key(), b.person_key());
    EXPECT_EQ(a.number("SELECT count(*) FROM device_link_pref WHERE key = 'sync_person_key'"), 0);
    EXPECT_EQ(b.number("SELECT count(*) FROM thread"), 1);
}

struct RefusalCase {
    const char* name;
    std::function<void(Device& a, Device& b)> arrange;
    std::string dialler_text;
};

TEST_F(Sessions, RefusalsEndBothSidesAndTellWhy) {
    const RefusalCase cases[] = {
        {"different keys",
         [](Device& a, Device& b) {
             ASSERT_TRUE(link::sync_keys::save_person_key(*a.db, *a.keys, *link::sync_keys::PersonKey::generate(1, {})));
             ASSERT_TRUE(link::sync_keys::save_person_key(*b.db, *b.keys, *link::sync_keys::PersonKey::generate(1, {})));
         },
         "refused: key_conflict: This device already belongs to a different sync group."},
        {"clock", [](Device& a, Device&) { a.clock_offset = 300'001 + 2'000; },
         "The clock on Laptop is off by 5 minutes. Set its date and time to automatic, then sync again."},
        {"sync off on B", [](Device& a, Device& b) { b.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::set_allow(c, a.id, false)); }); },
         "Sync is off on Laptop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device a("Desk"), b("Laptop");
        pair(a, b);
        c.arrange(a, b);
        auto run = session(a, b);
        ASSERT_FALSE(run.dialler.outcome);
        ASSERT_FALSE(run.listener.outcome);
        if (std::string_view(c.name) == "different keys") {
            // Whichever key provides, the other side refuses it, and both
            // record why.
            EXPECT_TRUE(run.dialler.outcome.error().ends_with("This device already belongs to a different sync group."))
                << run.dialler.outcome.error();
            EXPECT_NE(a.peer_value(b, "last_error"), "");
            EXPECT_NE(a.person_key(), b.person_key());
            continue;
        }
        if (std::string_view(c.name) == "clock") {
            // B sees A's clock as ahead, A sees B's as behind: both refuse.
            EXPECT_EQ(run.listener.outcome.error(),
                      "The clock on Desk is off by 5 minutes. Set its date and time to automatic, then sync again.");
            EXPECT_EQ(run.dialler.outcome.error(), c.dialler_text);
            EXPECT_EQ(a.peer_value(b, "last_error"), c.dialler_text);
            continue;
        }
        EXPECT_EQ(run.dialler.outcome.error(), c.dialler_text);
        EXPECT_EQ(run.listener.outcome.error(), "Sync is off for this device.");
        EXPECT_EQ(a.number("SELECT count(*) FROM thread"), 0);
    }
}

// A peer played by hand over the raw stream: a Hello of protocol 2, and a
// peer that sends nothing at all.
TEST_F(Sessions, AStrangerOrASilentOpeningWritesNothing) {
    auto t = link::timing();
    t.sync_key_phase = std::chrono::milliseconds(300);
    link::set_timing_for_tests(t);
    Device b("Laptop");
    Device a("Desk");
    pair(a, b);
    auto hello = st::build_hello(a.ctx, b.id, true, {});
    ASSERT_TRUE(hello);
    hello->hello.proto = 2;

    auto pair_ = StreamPair::make();
    auto served = std::async(std::launch::async, [&] {
        return st::run_session(b.ctx, st::Side::listening, b.id, a.id, {}, pair_->far());
    });
    ASSERT_TRUE(pair_->near().send->write(*sw::encode(hello->hello)));
    std::vector<std::string> got;
    const auto deadline = link::Clock::now() + std::chrono::seconds(10);
    while (true) {
        auto raw = link::frame::read_raw(*pair_->near().recv, deadline);
        if (!raw || !*raw) break;
        auto f = sw::decode(**raw);
        ASSERT_TRUE(f);
        got.emplace_back(sw::name_of(f->kind()));
        if (f->is<sw::Refused>()) {
            EXPECT_EQ(f->as<sw::Refused>(), (sw::Refused{"proto", "Update Tolvar on both devices to sync."}));
            break;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "refused"}));
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served.get().outcome.error(), "Update Tolvar on both devices to sync.");
    EXPECT_EQ(b.number("SELECT count(*) FROM sync_peer WHERE peer_allows = 1"), 0) << "the Hello was not recorded";

    // Nothing at all: the key phase's limit, a bye, and no last error.
    auto quiet = StreamPair::make();
    auto waited = std::async(std::launch::async, [&] {
        return st::run_session(b.ctx, st::Side::listening, b.id, a.id, {}, quiet->far());
    });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get().outcome.error(), "key phase timed out");
    EXPECT_EQ(b.peer_value(a, "last_error"), "");
    std::vector<std::string> heard;
    while (true) {
        auto raw = link::frame::read_raw(*quiet->near().recv, link::Clock::now() + std::chrono::seconds(5));
        if (!raw || !*raw) break;
        heard.emplace_back(sw::name_of(sw::decode(**raw)->kind()));
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"hello", "bye"}));

    // An unpaired device is refused before anything is written.
    Device stranger("Stranger");
    auto unknown = StreamPair::make();
    auto refused = std::async(std::launch::async, [&] {
        return st::run_session(b.ctx, st::Side::listening, b.id, stranger.id, {}, unknown->far());
    });
    auto dialled = st::run_session(stranger.ctx, st::Side::dialling, stranger.id, b.id, {}, unknown->near());
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refused.get().outcome.error(), "This device is not paired.");
    EXPECT_EQ(dialled.outcome.error(), "This device is not paired.");
    EXPECT_EQ(b.number(fmt::format("SELECT count(*) FROM sync_peer WHERE peer_key = '{}'", stranger.id)), 0);
}

TEST_F(Sessions, ASilentPeerEndsTheDataPhaseAtItsLimit) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    ASSERT_TRUE(session(a, b).dialler.outcome);
    auto t = link::timing();
    t.sync_frame_wait = std::chrono::milliseconds(300);
    link::set_timing_for_tests(t);
    const auto started = std::chrono::steady_clock::now();
    auto run = session(a, b, sw::Kind::tomb);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(run.dialler.outcome);
    EXPECT_EQ(run.dialler.outcome.error(), "data phase timed out");
    EXPECT_EQ(a.peer_value(b, "last_error"), "data phase timed out");
    EXPECT_EQ(run.dialler_kinds.back(), "bye");
    EXPECT_EQ(run.dialler_last(sw::Kind::bye)->as<sw::Bye>().reason, "timeout");
}

TEST_F(Sessions, RowsPassOnToAThirdDeviceWithoutEchoingBack) {
    Device a("Desk"), b("Laptop"), c("Tablet");
    pair(a, b);
    pair(b, c);
    a.on_conn([](db::Connection& conn) {
        add_thread(conn, uuid(1), "Made on A");
        add_message(conn, uuid(2), uuid(1), "user", "travels twice");
    });
    ASSERT_TRUE(session(a, b).dialler.outcome);
    auto onward = session(b, c);
    expect_ok(onward.dialler, "B");
    EXPECT_EQ(onward.dialler.outcome->second, 2) << "B passes A's rows on";
    EXPECT_EQ(c.dump(), a.dump());
    auto back = session(b, a);
    expect_ok(back.dialler, "B");
    EXPECT_EQ(back.dialler.outcome->second, 0) << "nothing goes back to where it came from";
    EXPECT_EQ(back.listener.outcome->first, 0);
}

TEST_F(Sessions, ThreeDevicesWithoutAKeyEndWithOne) {
    // A's sync id sorts last, so A provides the key to both at once.
    Device a("Desk", std::string(32, 'f')), b("Laptop", std::string(32, '1')), c("Tablet", std::string(32, '2'));
    pair(a, b);
    pair(a, c);
    auto with_b = std::async(std::launch::async, [&] { return session(a, b); });
    auto with_c = std::async(std::launch::async, [&] { return session(a, c); });
    ASSERT_EQ(with_b.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    ASSERT_EQ(with_c.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto rb = with_b.get(), rc = with_c.get();
    expect_ok(rb.dialler, "A with B");
    expect_ok(rc.dialler, "A with C");
    ASSERT_FALSE(a.person_key().empty());
    EXPECT_EQ(b.person_key(), a.person_key());
    EXPECT_EQ(c.person_key(), a.person_key());
    // And B with C now prove the same key at once.
    pair(b, c);
    auto bc = session(b, c);
    expect_ok(bc.dialler, "B with C");
    EXPECT_EQ(std::ranges::count(bc.dialler_kinds, "key_offer") + std::ranges::count(bc.listener_kinds, "key_offer"), 0);
}

TEST_F(Sessions, ALargeMessageCrossesInPieces) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    // Within what chat keeps in a message (400,000 characters) yet far over
    // one batch in bytes, with quotes and accents, so pieces are cut by their
    // escaped size and at character boundaries.
    std::string pattern = "a \"引用\" ";
    for (int i = 0; i < 40; ++i) pattern += "語";
    pattern += " é and \\ backslash. ";
    std::string big;
    for (int i = 0; i < 5820; ++i) big += pattern;
    a.on_conn([&](db::Connection& c) {
        add_thread(c, uuid(1), "Long");
        add_message(c, uuid(2), uuid(1), "user", big);
        add_message(c, uuid(3), uuid(1), "user", "after the long one");
    });
    auto run = session(a, b);
    expect_ok(run.dialler, "A");
    expect_ok(run.listener, "B");
    const auto pieces = std::ranges::count(run.listener_kinds, "row_part") + std::ranges::count(run.dialler_kinds, "row_part");
    EXPECT_GE(pieces, 2);
    EXPECT_EQ(b.value(fmt::format("SELECT content FROM message WHERE id = '{}'", uuid(2))), big);
    EXPECT_EQ(b.number("SELECT count(*) FROM message"), 2);
    EXPECT_EQ(a.dump(), b.dump());
}

TEST_F(Sessions, TwentyThousandDeletionsCrossAlthoughTheTombIsCut) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    a.on_conn([](db::Connection& c) {
        ASSERT_TRUE(sync::enable::enable(c));
        exec(c, "BEGIN");
        exec(c, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) INSERT INTO thread "
                "(id, title, created_at, updated_at) SELECT printf('00000000-0000-4000-8000-%012x', 100000 + i), 't', "
                "'2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z' FROM n");
        exec(c, "DELETE FROM thread");
        exec(c, "COMMIT");
    });
    ASSERT_EQ(a.number("SELECT count(*) FROM sync_tomb"), 20'000);
    auto run = session(a, b);
    expect_ok(run.dialler, "A");
    expect_ok(run.listener, "B");
    const auto tomb = run.dialler_last(sw::Kind::tomb);
    ASSERT_TRUE(tomb);
    const auto sent = tomb->as<sw::Tomb>().entries.size();
    EXPECT_GT(sent, 1000u);
    EXPECT_LT(sent, 20'000u) << "one frame cannot hold them all";
    EXPECT_EQ(b.number("SELECT count(*) FROM sync_tomb"), 20'000);
    EXPECT_EQ(b.number("SELECT count(*) FROM thread"), 0);
}

// Deletions that cannot be read end the session with the reason; an empty
// list would tell the peer there are none.
TEST_F(Sessions, UnreadableDeletionsFailTheSessionInsteadOfSendingNone) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    a.on_conn([](db::Connection& c) {
        ASSERT_TRUE(sync::enable::enable(c));
        add_thread(c, uuid(1), "Gone");
        exec(c, "DELETE FROM thread");
    });
    setenv("TOLVAR_FAIL_AT", "sync::read_tombstones", 1);
    auto run = session(a, b);
    unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(run.dialler.outcome);
    EXPECT_NE(run.dialler.outcome.error().find("injected read failure"), std::string::npos) << run.dialler.outcome.error();
    EXPECT_FALSE(run.listener.outcome);
    EXPECT_FALSE(run.dialler_last(sw::Kind::tomb)) << "no list of deletions was sent";
}

// What each side chose to sync decides whether a message's files cross: a
// side that keeps to chats and memory neither sends them nor takes them,
// and choosing files later brings over what was held back before.
TEST_F(Sessions, FilesCrossOnlyWhereBothSidesChoseThem) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    // A file's whole record, as an attach writes it: a peer refuses less.
    const std::string files =
        R"([{"id":"0a11","kind":"document","name":"plan.pdf","bytes":5,"mime":"application/pdf","path":"0a11/plan.pdf"}])";
    auto choose = [](Device& d, sync::scope::WhatToSync what) {
        d.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::scope::set_what(c, what)); });
    };
    auto attachments = [](Device& d, int message) {
        return d.value(fmt::format("SELECT attachments_json FROM message WHERE id = '{}'", uuid(message)));
    };
    a.on_conn([&](db::Connection& c) {
        add_thread(c, uuid(1), "Trip");
        add_message(c, uuid(2), uuid(1), "user", "from a");
        exec(c, fmt::format("UPDATE message SET attachments_json = '{}' WHERE id = '{}'", files, uuid(2)));
    });
    b.on_conn([&](db::Connection& c) {
        add_thread(c, uuid(3), "Notes");
        add_message(c, uuid(4), uuid(3), "user", "from b");
        exec(c, fmt::format("UPDATE message SET attachments_json = '{}' WHERE id = '{}'", files, uuid(4)));
    });
    choose(b, sync::scope::WhatToSync::all);

    auto first = session(a, b);
    expect_ok(first.dialler, "A");
    expect_ok(first.listener, "B");
    // The messages cross both ways; their files do not, in either direction.
    EXPECT_EQ(b.value(fmt::format("SELECT content FROM message WHERE id = '{}'", uuid(2))), "from a");
    EXPECT_EQ(a.value(fmt::format("SELECT content FROM message WHERE id = '{}'", uuid(4))), "from b");
    EXPECT_EQ(attachments(b, 2), "[]");
    EXPECT_EQ(attachments(a, 4), "[]");
    for (const auto& frame : first.dialler_frames) EXPECT_EQ(frame.find("plan.pdf"), std::string::npos) << "A sent a file";

    choose(a, sync::scope::WhatToSync::all);
    auto second = session(a, b);
    expect_ok(second.dialler, "A");
    expect_ok(second.listener, "B");
    EXPECT_EQ(attachments(b, 2), files);
    EXPECT_EQ(attachments(a, 4), files);
    EXPECT_EQ(a.dump(), b.dump());
}

// On a metered connection: Wi-Fi only holds every session before a byte is
// sent; chats and memory keep files back; files too lets them cross.
TEST_F(Sessions, AMeteredConnectionSyncsWhatMobileDataAllows) {
    using sync::scope::MobileData;
    Device a("Desk"), b("Laptop");
    pair(a, b);
    std::atomic<bool> metered{true};
    a.ctx.metered = [&] { return metered.load(); };
    const std::string files =
        R"([{"id":"0a12","kind":"image","name":"map.png","bytes":9,"mime":"image/png","path":"0a12/map.png"}])";
    a.on_conn([&](db::Connection& c) {
        ASSERT_TRUE(sync::scope::set_what(c, sync::scope::WhatToSync::all));
        add_thread(c, uuid(1), "Trip");
        add_message(c, uuid(2), uuid(1), "user", "hello");
        exec(c, fmt::format("UPDATE message SET attachments_json = '{}' WHERE id = '{}'", files, uuid(2)));
    });
    b.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::scope::set_what(c, sync::scope::WhatToSync::all)); });
    auto mobile = [&](MobileData choice) {
        a.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::scope::set_mobile(c, choice)); });
    };
    const auto held = [&] { return b.number("SELECT count(*) FROM message"); };

    mobile(MobileData::wifi_only);
    auto waiting = session(a, b);
    ASSERT_FALSE(waiting.dialler.outcome);
    EXPECT_EQ(waiting.dialler.outcome.error(), "Waiting for Wi-Fi.");
    EXPECT_EQ(waiting.dialler.bytes_written, 0u);
    EXPECT_EQ(held(), 0);

    mobile(MobileData::chats_memory);
    expect_ok(session(a, b).dialler, "A on mobile data");
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(b.value(fmt::format("SELECT attachments_json FROM message WHERE id = '{}'", uuid(2))), "[]");

    mobile(MobileData::all);
    expect_ok(session(a, b).dialler, "A with files over mobile data");
    EXPECT_EQ(b.value(fmt::format("SELECT attachments_json FROM message WHERE id = '{}'", uuid(2))), files);
}

// A device on the build before the direction and origin lanes: its Hello
// names none of them (as that build's did), and it takes neither.
void speak_as_earlier_build(Device& d) { d.ctx.speaks = std::vector<std::string>{}; }

void add_commitment(db::Connection& c, const std::string& id, const char* direction) {
    exec(c, fmt::format("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, direction) "
                        "VALUES ('{}', 'send the report', 'Sam', '2027-03-01', 'open', 'chat', "
                        "'2026-12-01T10:00:00.000Z', '{}')",
                        id, direction));
}

void add_memory(db::Connection& c, const std::string& id, const std::string& version, const char* words) {
    exec(c, fmt::format("INSERT INTO memory (id, kind, status, created_at) VALUES ('{0}', 'preference', 'active', "
                        "'2026-12-01T10:00:00.000Z'); INSERT INTO memory_version (id, memory_id, content, origin_kind, "
                        "effective_from, created_at) VALUES ('{1}', '{0}', '{2}', 'user_entry', "
                        "'2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z'); UPDATE memory SET "
                        "current_version_id = '{1}' WHERE id = '{0}'",
                        id, version, words));
}

void expect_whole(const Run& run) {
    for (const auto* r : {&run.dialler, &run.listener}) {
        ASSERT_TRUE(r->outcome) << r->outcome.error();
        EXPECT_TRUE(r->refusals.empty()) << r->refusals.front().text();
        EXPECT_EQ(r->refused_there_count, 0u);
    }
}

// A row the peer refuses for its value is refused once: later sessions,
// and a cursor taken back to the start, do not send it again, while the
// person on both sides is still told; once it changes it travels.
TEST_F(Sessions, ARowRefusedForItsValueIsNotSentAgainUntilItChanges) {
    Device a("Desk"), b("Laptop");
    pair(a, b);
    a.on_conn([](db::Connection& c) {
        add_thread(c, uuid(1), "Plans");
        exec(c, "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES ('" + uuid(2) +
                    "', 'send the report', 'Sam', 'someday', 'open', 'chat', '2026-12-01T10:00:00.000Z')");
    });
    auto first = session(a, b);
    ASSERT_TRUE(first.dialler.outcome) << first.dialler.outcome.error();
    ASSERT_EQ(first.dialler.refused_there.size(), 1u);
    EXPECT_EQ(first.dialler.refused_there[0].pk, uuid(2));
    EXPECT_EQ(b.number("SELECT count(*) FROM thread"), 1);
    for (const bool from_start : {false, true}) {
        SCOPED_TRACE(from_start ? "B pulls from the start" : "the next session");
        if (from_start) b.sql(fmt::format("UPDATE sync_peer SET pulled_seq = 0 WHERE peer_key = '{}'", a.id));
        auto again = session(a, b);
        ASSERT_TRUE(again.dialler.outcome) << again.dialler.outcome.error();
        EXPECT_EQ(again.listener.outcome->first, 0) << "nothing applied";
        EXPECT_EQ(again.dialler.outcome->second, from_start ? 1 : 0) << "only the chat, sent again";
        EXPECT_TRUE(again.listener.refusals.size() == 1 && again.listener.refusals[0].pk == uuid(2))
            << "B still names it";
        EXPECT_EQ(again.dialler.refused_there.size(), 1u) << "A still names it";
        EXPECT_EQ(b.number("SELECT count(*) FROM commitment"), 0);
    }
    a.sql(fmt::format("UPDATE commitment SET due_date = '2027-03-01' WHERE id = '{}'", uuid(2)));
    auto mended = session(a, b);
    ASSERT_NO_FATAL_FAILURE(expect_whole(mended));
    EXPECT_EQ(b.value(fmt::format("SELECT due_date FROM commitment WHERE id = '{}'", uuid(2))), "2027-03-01");
}

TEST_F(Sessions, ALaneAPeerOnAnEarlierBuildDoesNotSpeakWaitsForItsUpdateWhileTheRestTravels) {
    const std::string a_made = uuid(1), b_made = uuid(2), memory = uuid(3), version = uuid(4);
    for (bool newer_dials : {true, false}) {
        SCOPED_TRACE(newer_dials ? "the newer build dials" : "the earlier build dials");
        Device a("Desk"), b("Laptop");
        pair(a, b);
        speak_as_earlier_build(b);
        auto hello = st::build_hello(b.ctx, a.id, false, {});
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->hello.caps, (std::vector<std::string>{"chats", "memory"})) << "what the earlier build says";
        auto meet = [&] { return newer_dials ? session(a, b) : session(b, a); };
        const auto direction = [](Device& d, const std::string& id) {
            return d.value(fmt::format("SELECT direction FROM commitment WHERE id = '{}'", id));
        };
        const auto withheld = [](Device& d) { return d.number("SELECT count(*) FROM sync_withheld"); };

        a.on_conn([&](db::Connection& c) {
            add_thread(c, uuid(10), "Made on A");
            add_commitment(c, a_made, "owed_to_me");
            add_memory(c, memory, version, "Likes green tea");
        });
        b.on_conn([&](db::Connection& c) {
            add_thread(c, uuid(11), "Made on B");
            add_commitment(c, b_made, "owed_to_me");
        });
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        // New rows arrive whole, their later lanes' values riding with the
        // key as the earlier build sends and takes them.
        EXPECT_EQ(direction(b, a_made), "owed_to_me");
        EXPECT_EQ(direction(a, b_made), "owed_to_me");
        EXPECT_EQ(b.value(fmt::format("SELECT origin_kind || ':' || content FROM memory_version WHERE id = '{}'", version)),
                  "user_entry:Likes green tea");
        EXPECT_EQ(a.number("SELECT count(*) FROM thread") + b.number("SELECT count(*) FROM thread"), 4);
        EXPECT_EQ(withheld(a), 2) << "A's direction and origin lanes wait for B";
        EXPECT_EQ(withheld(b), 1) << "B's direction lane waits for A";

        // Each turns its own commitment round and edits the other's wording:
        // the wordings travel, the turns wait.
        a.sql(fmt::format("UPDATE commitment SET direction = 'i_owe' WHERE id = '{}'", a_made));
        a.sql(fmt::format("UPDATE commitment SET what = 'sign the form' WHERE id = '{}'", b_made));
        b.sql(fmt::format("UPDATE commitment SET direction = 'i_owe' WHERE id = '{}'", b_made));
        b.sql(fmt::format("UPDATE commitment SET what = 'send the final report' WHERE id = '{}'", a_made));
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        for (auto* d : {&a, &b}) {
            EXPECT_EQ(d->value(fmt::format("SELECT what FROM commitment WHERE id = '{}'", a_made)), "send the final report");
            EXPECT_EQ(d->value(fmt::format("SELECT what FROM commitment WHERE id = '{}'", b_made)), "sign the form");
        }
        EXPECT_EQ(direction(b, a_made), "owed_to_me");
        EXPECT_EQ(direction(a, b_made), "owed_to_me");

        // B updated: what waited for it arrives, both ways, and nothing waits.
        b.ctx.speaks.reset();
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        for (auto* d : {&a, &b}) {
            EXPECT_EQ(direction(*d, a_made), "i_owe");
            EXPECT_EQ(direction(*d, b_made), "i_owe");
        }
        EXPECT_EQ(withheld(a) + withheld(b), 0);
        EXPECT_EQ(a.dump(), b.dump());
    }
}


// Which commitments a correction could not check travels only to a build
// that names that list in its Hello: an earlier build is sent none of it,
// not a row nor a removal, refuses nothing and is refused nothing; once
// updated it is sent what waited, and both devices hold the same list.
TEST_F(Sessions, ATableAddedAfterAnEarlierBuildIsSentOnlyOnceThePeerNamesIt) {
    const std::string commitment = uuid(1), other = uuid(2), memory = uuid(3), version = uuid(4), correction = uuid(5);
    for (bool newer_dials : {true, false}) {
        SCOPED_TRACE(newer_dials ? "the newer build dials" : "the earlier build dials");
        Device a("Desk"), b("Laptop");
        pair(a, b);
        speak_as_earlier_build(b);
        auto meet = [&] { return newer_dials ? session(a, b) : session(b, a); };
        const auto unchecked = [](Device& d) {
            return d.number("SELECT count(*) FROM correction_unchecked_commitment") +
                   d.number("SELECT count(*) FROM sync_meta WHERE tbl = 'correction_unchecked_commitment'") +
                   d.number("SELECT count(*) FROM sync_tomb WHERE tbl = 'correction_unchecked_commitment'");
        };
        a.on_conn([&](db::Connection& c) {
            add_commitment(c, commitment, "i_owe");
            add_commitment(c, other, "i_owe");
            add_memory(c, memory, version, "Likes green tea");
            exec(c, fmt::format("INSERT INTO correction_event (id, memory_id, prior_version_id, actor, reason, occurred_at) "
                                "VALUES ('{}', '{}', '{}', 'user', 'wrong', '2026-12-01T10:00:00.000Z')",
                                correction, memory, version));
        });
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        // Sync is on now: the list and a removal from it are changes it records.
        a.on_conn([&](db::Connection& c) {
            for (const auto* id : {&commitment, &other})
                exec(c, fmt::format("INSERT INTO correction_unchecked_commitment (correction_id, commitment_id, cause) "
                                    "VALUES ('{}', '{}', 'earlier_version_kept')",
                                    correction, *id));
            exec(c, fmt::format("DELETE FROM correction_unchecked_commitment WHERE commitment_id = '{}'", other));
        });
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        EXPECT_EQ(b.number("SELECT count(*) FROM correction_event"), 1) << "the rest travels";
        EXPECT_EQ(b.number("SELECT count(*) FROM commitment"), 2);
        EXPECT_EQ(unchecked(b), 0) << "the earlier build is sent nothing of the list";
        EXPECT_EQ(a.number("SELECT count(*) FROM sync_withheld WHERE tbl = 'correction_unchecked_commitment'"), 2)
            << "the row and the removal wait for B";
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        EXPECT_EQ(unchecked(b), 0) << "nor at a later session";

        b.ctx.speaks.reset();
        ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
        EXPECT_EQ(b.value("SELECT group_concat(commitment_id || ':' || cause) FROM correction_unchecked_commitment"),
                  commitment + ":earlier_version_kept");
        EXPECT_EQ(a.number("SELECT count(*) FROM sync_withheld") + b.number("SELECT count(*) FROM sync_withheld"), 0);
        EXPECT_EQ(a.dump(), b.dump());
    }
}

// What a peer's Hello names as its lanes is read as a set of the lanes this
// build has: a name given twice, a name no build has and a list of thousands
// refuse no session, and a lane it leaves out waits for it and arrives once
// it is named; either way both stores end the same, with nothing waiting.
TEST_F(Sessions, ALaneListOfAnyShapeRefusesNoSessionAndWhatWaitsArrivesOnceNamed) {
    std::vector<std::string> all;
    {
        Device probe("Probe");
        all = st::spoken_lanes(probe.ctx);
    }
    ASSERT_GE(all.size(), 2u) << "the direction and origin lanes";
    const auto with = [&](std::vector<std::string> extra, bool keep_all = true) {
        std::vector<std::string> out = keep_all ? all : std::vector<std::string>{};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    std::vector<std::string> thousands;
    for (int i = 0; i < 5000; ++i) thousands.push_back(fmt::format("lane{:040}", i));
    const std::pair<const char*, std::vector<std::string>> table[] = {
        {"each lane named twice", with(all)},
        {"a lane no build has", with({"nolane", ""})},
        {"thousands of lanes no build has", with(thousands)},
        {"the first lane left out", std::vector<std::string>(all.begin() + 1, all.end())},
        {"one lane twice, the other left out", with({all[0], all[0]}, false)},
    };
    const std::string a_made = uuid(1), b_made = uuid(2), memory = uuid(3), version = uuid(4);
    for (const auto& [what, speaks] : table) {
        for (const bool odd_dials : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {} dials", what, odd_dials ? "the odd peer" : "the other"));
            Device a("Desk"), b("Laptop");
            pair(a, b);
            b.ctx.speaks = speaks;
            auto meet = [&] { return odd_dials ? session(b, a) : session(a, b); };
            a.on_conn([&](db::Connection& c) {
                add_commitment(c, a_made, "owed_to_me");
                add_memory(c, memory, version, "Likes green tea");
            });
            b.on_conn([&](db::Connection& c) { add_commitment(c, b_made, "owed_to_me"); });
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            a.sql(fmt::format("UPDATE commitment SET direction = 'i_owe' WHERE id = '{}'", a_made));
            b.sql(fmt::format("UPDATE commitment SET direction = 'i_owe' WHERE id = '{}'", b_made));
            a.sql(fmt::format("UPDATE commitment SET what = 'sign the form' WHERE id = '{}'", b_made));
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            EXPECT_EQ(b.value(fmt::format("SELECT what FROM commitment WHERE id = '{}'", b_made)), "sign the form");
            b.ctx.speaks.reset();
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            for (auto* d : {&a, &b}) {
                EXPECT_EQ(d->value(fmt::format("SELECT direction FROM commitment WHERE id = '{}'", a_made)), "i_owe");
                EXPECT_EQ(d->value(fmt::format("SELECT direction FROM commitment WHERE id = '{}'", b_made)), "i_owe");
            }
            EXPECT_EQ(a.number("SELECT count(*) FROM sync_withheld") + b.number("SELECT count(*) FROM sync_withheld"), 0);
            EXPECT_EQ(a.dump(), b.dump());
        }
    }
}

// A lane named in one Hello and left out of a later one (a device put back
// to an earlier build): what changed while it was left out waits and then
// arrives, what changed before travels once, and a third device that meets
// both in turn ends the same, nothing sent twice into a refusal.
TEST_F(Sessions, ALaneNamedThenDroppedThenNamedAgainLosesNothingAcrossThreeDevices) {
    const std::string made = uuid(1), memory = uuid(3), version = uuid(4);
    Device a("Desk"), b("Laptop"), c("Tablet");
    pair(a, b);
    pair(b, c);
    pair(a, c);
    const auto direction = [&](Device& d) {
        return d.value(fmt::format("SELECT direction FROM commitment WHERE id = '{}'", made));
    };
    a.on_conn([&](db::Connection& conn) {
        add_commitment(conn, made, "owed_to_me");
        add_memory(conn, memory, version, "Likes green tea");
    });
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(a, b)));
    EXPECT_EQ(direction(b), "owed_to_me");

    speak_as_earlier_build(b);
    a.sql(fmt::format("UPDATE commitment SET direction = 'i_owe' WHERE id = '{}'", made));
    a.sql(fmt::format("UPDATE memory_version SET origin_kind = 'user_correction' WHERE id = '{}'", version));
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(a, b)));
    EXPECT_EQ(direction(b), "owed_to_me") << "the lane waits for B";
    // B, on its earlier build, passes the row on to C with what it holds.
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(b, c)));
    b.sql(fmt::format("UPDATE commitment SET what = 'sign the form' WHERE id = '{}'", made));
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(c, b)));
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(a, c)));
    EXPECT_EQ(direction(c), "i_owe");

    b.ctx.speaks.reset();
    for (int round = 0; round < 2; ++round) {
        for (auto [d, l] : {std::pair<Device*, Device*>{&a, &b}, {&b, &c}, {&c, &a}}) {
            SCOPED_TRACE(fmt::format("round {} {} dials {}", round, d->name, l->name));
            auto run = session(*d, *l);
            ASSERT_NO_FATAL_FAILURE(expect_whole(run));
        }
    }
    for (auto* d : {&a, &b, &c}) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(direction(*d), "i_owe");
        EXPECT_EQ(d->value(fmt::format("SELECT what FROM commitment WHERE id = '{}'", made)), "sign the form");
        EXPECT_EQ(d->value(fmt::format("SELECT origin_kind FROM memory_version WHERE id = '{}'", version)), "user_correction");
        EXPECT_EQ(d->number("SELECT count(*) FROM sync_withheld"), 0);
    }
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_EQ(b.dump(), c.dump());
    // Nothing is left to send: a further round applies nothing.
    auto quiet = session(a, b);
    ASSERT_NO_FATAL_FAILURE(expect_whole(quiet));
    EXPECT_EQ(quiet.dialler.outcome->first + quiet.listener.outcome->first, 0);
}

// What a device keeps for one peer alone (the lanes it was sent without,
// the rows it refused, and those refused here) goes when that peer is unpaired; another peer's stays.
TEST_F(Sessions, UnpairingADeviceDropsWhatWasKeptForItAlone) {
    Device a("Desk"), b("Laptop"), c("Tablet");
    pair(a, b);
    pair(a, c);
    speak_as_earlier_build(b);
    speak_as_earlier_build(c);
    const std::string commitment = uuid(1);
    a.on_conn([&](db::Connection& conn) { add_commitment(conn, commitment, "owed_to_me"); });
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(a, b)));
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(a, c)));
    const auto device_of = [&](const Device& peer) {
        return a.value("SELECT device_id FROM sync_peer WHERE peer_key = '" + peer.id + "'");
    };
    const std::string of_b = device_of(b), of_c = device_of(c);
    ASSERT_FALSE(of_b.empty());
    ASSERT_FALSE(of_c.empty());
    Device again("Tablet", of_c);
    pair(a, again);
    speak_as_earlier_build(again);
    ASSERT_NO_FATAL_FAILURE(expect_whole(session(a, again)));
    ASSERT_EQ(device_of(again), of_c);
    a.on_conn([&](db::Connection& conn) {
        for (const auto& peer : {of_b, of_c}) {
            ASSERT_TRUE(sync::sqlite_store::keep_refused_by(conn, peer, "commitment", commitment, 1000, "refused there"));
            ASSERT_TRUE(sync::sqlite_store::keep_refused_here(conn, peer, {{"commitment", uuid(2), "refused here"}}));
        }
    });
    const auto kept = [&](const std::string& peer) {
        return a.number("SELECT (SELECT count(*) FROM sync_withheld WHERE peer = '" + peer +
                        "') + (SELECT count(*) FROM sync_refused WHERE peer = '" + peer +
                        "') + (SELECT count(*) FROM sync_refused_here WHERE peer = '" + peer + "')");
    };
    ASSERT_EQ(kept(of_b), 3) << "B's direction lane withheld, its refusal there, and one refused here";
    ASSERT_EQ(kept(of_c), 3);
    a.on_conn([&](db::Connection& conn) { ASSERT_TRUE(sync::forget_peer(conn, b.id)); });
    EXPECT_EQ(kept(of_b), 0);
    EXPECT_EQ(a.number("SELECT count(*) FROM sync_peer WHERE peer_key = '" + b.id + "'"), 0);
    EXPECT_EQ(kept(of_c), 3);
    // C paired again under a new link key before its old pairing was
    // forgotten: what is kept for it still waits for it.
    a.on_conn([&](db::Connection& conn) { ASSERT_TRUE(sync::forget_peer(conn, c.id)); });
    EXPECT_EQ(kept(of_c), 3);
    a.on_conn([&](db::Connection& conn) { ASSERT_TRUE(sync::forget_peer(conn, again.id)); });
    EXPECT_EQ(kept(of_c), 0);
}

// Every session start asks for the withheld lanes the peer now names; with
// none kept it takes no write, so it goes on while another writer holds the
// store, where a write transaction would wait out the busy bound and fail.
TEST(SyncWithheld, ASessionStartWithNothingWithheldWritesNothing) {
    Device a("Desk");
    auto other = schema::open_with_key(a.dir.path() / "tolvar.sqlite3", sync_test_key);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    std::vector<std::string> named;
    for (auto lane : sync::registry::announced_lanes()) named.emplace_back(lane);
    ASSERT_FALSE(named.empty());
    const auto released = link::sync_calls::release_withheld_call(*a.db, random_hex(32), named);
    (void)other->exec("ROLLBACK");
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_EQ(*released, 0);
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

TEST(SyncHlc, TextsReadAsStampsOrNot) {
    const std::pair<std::string_view, std::optional<st::Hlc>> table[] = {
        {"65537", st::Hlc{1, 1}}, {"+65536", st::Hlc{1, 0}}, {"0", st::Hlc{0, 0}}, {"-0", st::Hlc{0, 0}},
        {"-1", std::nullopt},     {"", std::nullopt},         {"+", std::nullopt},  {"-", std::nullopt},
        {"1x", std::nullopt},     {" 1", std::nullopt},       {"++1", std::nullopt}, {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, want] : table) EXPECT_EQ(st::parse_hlc(text), want) << text;
    EXPECT_EQ(st::hlc_text(1, 1), "65537");
    EXPECT_EQ(st::hlc_text(std::uint64_t{1} << 47, 0), "0");
}

TEST(SyncHandshake, WhoseKeyBothAdopt) {
    auto hello = [](std::string device, std::optional<std::string> key) {
        sw::Hello h;
        h.device_id = std::move(device);
        h.has_key = key.has_value();
        h.key_id = std::move(key);
        return h;
    };
    struct Case {
        sw::Hello d, l;
        bool dialler_provides;
    };
    const Case table[] = {
        {hello("a", "k1"), hello("b", std::nullopt), true},
        {hello("b", std::nullopt), hello("a", "k1"), false},
        {hello("a", "k1"), hello("b", "k2"), true},
        {hello("a", "k2"), hello("b", "k1"), false},
        {hello("b", std::nullopt), hello("a", std::nullopt), true},
        {hello("a", std::nullopt), hello("b", std::nullopt), false},
        {hello("a", std::nullopt), hello("a", std::nullopt), true},
        {hello("a", "k1"), hello("b", "k1"), false},
    };
    for (const auto& c : table)
        EXPECT_EQ(st::provider_is_dialler(c.d, c.l), c.dialler_provides) << c.d.device_id << " " << c.l.device_id;
}

// The handler alone, on a real store: a state as the handshake leaves it,
// frames handed in one by one, and the answer each gets.
class Handler : public ::testing::Test {
protected:
    void SetUp() override {
        pair(a, b);
        a.on_conn([](db::Connection& c) { ASSERT_TRUE(sync::enable::enable(c)); });
        a.ctx.clock = [] { return now; };
        auto ours = st::build_hello(a.ctx, b.id, true, {});
        auto theirs = st::build_hello(b.ctx, a.id, false, {});
        ASSERT_TRUE(ours && theirs);
        state->s.our_hello = ours->hello;
        state->s.ctx = a.ctx;
        state->s.peer_key = b.id;
        state->s.peer_device_id = theirs->hello.device_id;
        state->s.peer_hello = theirs->hello;
        state->s.dialler = true;
        state->s.binding = link::sync_keys::SessionBinding::build(a.id, b.id, ours->hello.session_nonce,
                                                                  theirs->hello.session_nonce);
    }
    st::Step answer(bool over, sw::SyncFrame frame) { return st::SyncHandler(state).on_frame(over, std::move(frame)); }
    const link::sync_keys::SessionBinding& binding() { return *state->s.binding; }
    sw::KeyOffer offer(std::int64_t expires, const std::string& key_id = "0011223344556677") {
        sw::KeyOffer o{"offer1", key_id, 1, expires, ""};
        o.tag = link::sync_keys::offer_tag(binding(), o.offer_id, o.key_id, o.epoch, o.expires_ms);
        return o;
    }

    static constexpr std::int64_t now = 1'767'000'000'000;
    Device a{"Desk"}, b{"Laptop"};
    std::shared_ptr<st::SyncState> state = std::make_shared<st::SyncState>();
};

TEST_F(Handler, KeyFramesAreCheckedBeforeAnythingMoves) {
    auto refusal = [](const st::Step& s) { return s.variant == st::Step::Refuse ? s.reason : std::string("-"); };
    EXPECT_EQ(refusal(answer(false, offer(now - 1))), "expired");
    auto forged = offer(now);
    forged.tag[0] = forged.tag[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(refusal(answer(false, forged)), "bad_offer");
    EXPECT_EQ(refusal(answer(false, sw::KeyAccept{"offer1", link::sync_keys::accept_tag(binding(), "offer1")})), "bad_offer")
        << "no offer of ours is open";
    // A deliver with a right tag but for no offer this side accepted.
    sw::KeyDeliver stray{"offer1", "0011223344556677", 1, "00", ""};
    stray.tag = link::sync_keys::deliver_tag(binding(), stray);
    EXPECT_EQ(refusal(answer(false, stray)), "bad_offer");
    EXPECT_EQ(a.person_key(), "") << "nothing was stored";

    // An offer that expires this very millisecond is still good.
    auto accepted = answer(false, offer(now));
    ASSERT_EQ(accepted.variant, st::Step::Send);
    EXPECT_EQ(accepted.frame->as<sw::KeyAccept>().tag, link::sync_keys::accept_tag(binding(), "offer1"));
    EXPECT_EQ(state->s.accepted_offer, "offer1");
    // The same id with a sealed value that does not open.
    EXPECT_EQ(refusal(answer(false, stray)), "bad_offer");

    // Holding a key, an offer of another one is a conflict.
    auto mine = *link::sync_keys::PersonKey::generate(1, {});
    ASSERT_TRUE(link::sync_keys::save_person_key(*a.db, *a.keys, mine));
    EXPECT_EQ(refusal(answer(false, offer(now))), "key_conflict");
    EXPECT_EQ(answer(false, offer(now, mine.key_id())).variant, st::Step::Send);

    auto declined = answer(false, sw::KeyDecline{"x"});
    EXPECT_EQ(declined.variant, st::Step::Bye);
    EXPECT_EQ(declined.reason, "declined");
    EXPECT_EQ(answer(false, sw::KeyChange{}).variant, st::Step::Nothing);
    EXPECT_EQ(answer(true, sw::Digest{}).variant, st::Step::Nothing);
}

TEST_F(Handler, DataFramesAnswerByTheirRules) {
    a.on_conn([](db::Connection& c) {
        for (int i = 0; i < 3; ++i) add_thread(c, uuid(1 + i), "t");
    });
    // A pull of 0 rows is served one row.
    auto one = answer(true, sw::Pull{0, std::nullopt, 0u});
    ASSERT_EQ(one.variant, st::Step::Send);
    EXPECT_EQ(one.frame->as<sw::Batch>().rows.size(), 1u);
    EXPECT_TRUE(one.frame->as<sw::Batch>().more);
    // After the end of the log: empty, not more, at the highest position.
    auto past = answer(true, sw::Pull{1000, std::nullopt, std::nullopt});
    EXPECT_EQ(past.frame->as<sw::Batch>(), (sw::Batch{{}, 1000, false}));

    struct Bad {
        sw::Row row;
        std::string text;
    };
    auto lane = [](std::string hlc, std::map<std::string, sw::ColumnValue> cols) {
        return sw::Lane{std::move(hlc), std::string(32, 'b'), std::move(cols)};
    };
    const Bad bad[] = {
        {{"thread", uuid(9), {}, sw::Stamp{"x", "d"}}, "invalid tombstone hlc x"},
        {{"thread", uuid(9), {{"meta", lane("-1", {})}}, std::nullopt}, "invalid lane hlc -1"},
    };
    auto before = a.number("SELECT count(*) FROM thread");
    for (const auto& c : bad) {
        // A good row first: the whole batch is refused, nothing applied.
        const sw::Row good{"thread", uuid(20), {{"meta", lane("65536", {{"id", uuid(20)}, {"title", std::string("ok")}})}}, std::nullopt};
        ASSERT_TRUE(st::incoming_row(good));
        auto step = answer(true, sw::Batch{{good, c.row}, 5, false});
        ASSERT_EQ(step.variant, st::Step::Refuse) << c.text;
        EXPECT_EQ(step.reason, "bad_row");
        EXPECT_EQ(step.message, c.text);
    }
    EXPECT_EQ(a.number("SELECT count(*) FROM thread"), before);
    EXPECT_EQ(state->s.pulled_seq, 0);

    // A newer build's lane, or a lane holding a column this build does not
    // know, is refused alone and named; the row's other lanes, the batch and
    // the session go on. A row left with no lane is not taken at all.
    struct Newer {
        const char* name;
        sw::Row row;
        std::string reason;
        const char* title;   // what A holds after
        std::int64_t pinned;  // -1: A holds no row
    };
    const std::string made = "2025-12-01T10:00:00.000Z";
    const auto meta = [&](const std::string& id) {
        return std::pair<const std::string, sw::Lane>{
            "meta", lane("65536", {{"id", id}, {"title", std::string("kept")}, {"created_at", made}})};
    };
    const Newer newer[] = {
        {"a lane of no build's", {"thread", uuid(30), {meta(uuid(30)), {"nolane", lane("65536", {{"pinned", std::int64_t{1}}})}}, std::nullopt},
         "thread.nolane is not a sync lane this device knows", "kept", 0},
        {"the lane of a table without lanes", {"thread", uuid(31), {{"row", lane("65536", {{"id", uuid(31)}, {"created_at", made}})}}, std::nullopt},
         "thread.row is not a sync lane this device knows", "", -1},
        {"a column in a lane of its own", {"thread", uuid(32), {meta(uuid(32)), {"flags", lane("65536", {{"pinned", std::int64_t{1}}, {"secret", std::int64_t{1}}})}}, std::nullopt},
         "its flags lane holds thread.secret, a column this device does not know", "kept", 0},
        {"a table of no build's", {"nope", uuid(34), {meta(uuid(34))}, std::nullopt}, "nope is not a table this device syncs", "", -1},
        {"a column beside the key", {"thread", uuid(33), {{"meta", lane("65536", {{"id", uuid(33)}, {"created_at", made}, {"title", std::string("x")}, {"secret", std::int64_t{1}}})}, {"flags", lane("65536", {{"pinned", std::int64_t{1}}})}}, std::nullopt},
         "its meta lane holds thread.secret, a column this device does not know", "", 1},
    };
    for (const auto& c : newer) {
        SCOPED_TRACE(c.name);
        state->s.refusals.clear();
        const sw::Row good{"thread", uuid(21),
                           {{"meta", lane("65536", {{"id", uuid(21)}, {"title", std::string("ok")}, {"created_at", made}})}},
                           std::nullopt};
        auto step = answer(true, sw::Batch{{c.row, good}, 6, false});
        ASSERT_EQ(step.variant, st::Step::Send) << step.message;
        const auto& ack = step.frame->as<sw::Ack>();
        ASSERT_EQ(ack.refused.size(), 1u) << ack.refused.back().reason;
        EXPECT_EQ(ack.refused[0].tbl, c.row.tbl);
        EXPECT_EQ(ack.refused[0].pk, c.row.pk);
        EXPECT_EQ(ack.refused[0].reason, c.reason);
        EXPECT_EQ(a.value(fmt::format("SELECT title FROM thread WHERE id = '{}'", c.row.pk)), c.title);
        EXPECT_EQ(a.number(fmt::format("SELECT pinned + 0 FROM thread WHERE id = '{}'", c.row.pk)), c.pinned);
        EXPECT_EQ(a.number(fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(21))), 1);
    }
    state->s.refusals.clear();
    // So is a deletion of a table a newer build syncs; the others apply.
    auto tombs = answer(true, sw::Tomb{{{"nope", uuid(35), "65536", std::string(32, 'b')},
                                        {"thread", uuid(30), "131072", std::string(32, 'b')}}});
    ASSERT_EQ(tombs.variant, st::Step::Send) << tombs.message;
    ASSERT_EQ(state->s.refusals.size(), 1u);
    EXPECT_EQ(state->s.refusals[0].text(), fmt::format("nope {} refused: nope is not a table this device syncs", uuid(35)));
    EXPECT_EQ(a.number(fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(30))), 0);
    state->s.refusals.clear();
    before = a.number("SELECT count(*) FROM thread");

    // A row in pieces that would join to more than any local write makes is
    // refused once the pieces pass the bound, not gathered whole.
    const std::string mib(1u << 20, 'x');
    st::Step big;
    std::uint32_t sent = 0;
    for (; sent < 100; ++sent) {
        big = answer(true, sw::RowPart{"message", uuid(9), sent, 100, mib});
        if (big.variant == st::Step::Refuse) break;
    }
    EXPECT_EQ(big.reason, "bad_row");
    EXPECT_EQ(sent, st::max_joined_row / mib.size()) << big.message;

    // Pieces out of order are refused; an empty last batch still moves the cursor.
    EXPECT_EQ(answer(true, sw::RowPart{"thread", uuid(9), 1, 2, "x"}).reason, "bad_row");
    auto acked = answer(true, sw::Batch{{}, 7, false});
    ASSERT_EQ(acked.variant, st::Step::Send);
    EXPECT_EQ(acked.frame->as<sw::Ack>().pulled_seq, 7u);
    EXPECT_EQ(state->s.pulled_seq, 7);

    // A batch the store refuses is written while the next pull crosses: the
    // pull goes out, and the refusal comes at the next batch, nothing applied.
    const sw::Row unstorable{"thread", "t9", {{"meta", lane("65536", {{"id", std::string("t9")}, {"title", std::string("x")}})}},
                             std::nullopt};
    ASSERT_TRUE(st::incoming_row(unstorable));
    auto pulled = answer(true, sw::Batch{{unstorable}, 9, true});
    ASSERT_EQ(pulled.variant, st::Step::Send);
    EXPECT_EQ(pulled.frame->as<sw::Pull>().after, 9u);
    auto refused = answer(true, sw::Batch{{}, 10, false});
    ASSERT_EQ(refused.variant, st::Step::Refuse);
    EXPECT_EQ(refused.reason, "bad_row");
    EXPECT_NE(refused.message.find("t9 is not a valid thread id"), std::string::npos) << refused.message;
    EXPECT_EQ(a.number("SELECT count(*) FROM thread"), before);
    // The last batch of a pull waits for its write before it is acknowledged.
    auto last = answer(true, sw::Batch{{unstorable}, 11, false});
    ASSERT_EQ(last.variant, st::Step::Refuse);
    EXPECT_EQ(last.reason, "bad_row");
}

// B's rows, a text in each of some spoilt on the way: each spoilt row is
// refused alone and named in the ack, the rest of the page is written, the
// next session is whole, and B, told, does not send the refused rows again.
TEST_F(Handler, ARowWhoseTextIsNotUnicodeIsRefusedAloneAndNotSentAgain) {
    b.on_conn([](db::Connection& c) {
        ASSERT_TRUE(sync::enable::enable(c));
        add_thread(c, uuid(20), "Plans");
        add_thread(c, uuid(21), "@BAD@");
        add_message(c, uuid(22), uuid(20), "user", "@BAD@");
        add_thread(c, uuid(23), "Trips");
        exec(c, "INSERT INTO thread_tag (thread_id, tag_key, tag, created_at) VALUES ('" + uuid(23) +
                    "', 'work', '@BAD@', '2026-12-01T10:00:00.000Z')");
        exec(c, "INSERT INTO person_alias (alias_key, alias, canonical, created_at) VALUES ('ann', '@BAD@', 'Ann', "
                "'2026-12-01T10:00:00.000Z')");
    });
    // B's rows carry the time they were made: A reads the same clock.
    state->s.ctx.clock = [] { return device_link::wall_ms(); };
    const std::string a_device = state->s.our_hello.device_id;
    auto page = link::sync_calls::changes_after_call(*b.db, 0, a_device, 100);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<sw::Row> rows;
    for (const auto& item : page->items) rows.push_back(st::wire_row(item.row));
    auto bytes = sw::encode(sw::Batch{rows, static_cast<std::uint64_t>(page->last_seq), false});
    ASSERT_TRUE(bytes);
    // In the order B logged them: a chat title, a message's content, a tag, an alias.
    struct Spoil {
        std::string bad, tbl, reason;
    };
    const Spoil spoils[] = {
        {R"(\ud800)", "thread", "thread.title is not Unicode text (lone leading surrogate in hex escape)"},
        {R"(x\udc00)", "message", "message.content is not Unicode text (lone trailing surrogate in hex escape)"},
        {"\xff", "thread_tag", "thread_tag.tag is not Unicode text (bytes that are not UTF-8)"},
        {"\xc0\xaf", "person_alias", "person_alias.alias is not Unicode text (bytes that are not UTF-8)"},
    };
    for (const auto& c : spoils) {
        const auto at = bytes->find("@BAD@");
        ASSERT_NE(at, std::string::npos) << c.tbl;
        bytes->replace(at, 5, c.bad);
    }
    const auto n = static_cast<std::uint32_t>(bytes->size() - 4);
    for (int i = 0; i < 4; ++i) (*bytes)[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    auto frame = sw::decode(*bytes);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_EQ(frame->as<sw::Batch>().unreadable.size(), std::size(spoils));

    auto step = answer(true, std::move(*frame));
    ASSERT_EQ(step.variant, st::Step::Send) << step.message;
    const auto& ack = step.frame->as<sw::Ack>();
    std::vector<sw::RefusedRow> named;
    for (const auto& r : ack.refused) named.push_back(r);
    ASSERT_EQ(named.size(), std::size(spoils));
    for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_EQ(named[i].tbl, spoils[i].tbl);
        EXPECT_EQ(named[i].reason, spoils[i].reason);
    }
    EXPECT_EQ(named[0].pk, uuid(21));
    EXPECT_EQ(named[1].pk, uuid(22));
    EXPECT_EQ(ack.refused_count, std::size(spoils));
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE title IN ('Plans', 'Trips')"), 2);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread") + a.number("SELECT count(*) FROM message") +
                  a.number("SELECT count(*) FROM thread_tag") + a.number("SELECT count(*) FROM person_alias"),
              2);
    EXPECT_EQ(state->s.pulled_seq, page->last_seq);

    // B keeps what A's ack names; its next page from the start holds only
    // the rows A took.
    std::vector<sync::apply::Refusal> told;
    for (const auto& r : ack.refused) told.push_back({r.tbl, r.pk, r.reason});
    ASSERT_TRUE(link::sync_calls::keep_refused_call(*b.db, a_device, told, page->last_seq));
    auto again = link::sync_calls::changes_after_call(*b.db, 0, a_device, 100);
    ASSERT_TRUE(again);
    std::vector<std::string> sent;
    for (const auto& item : again->items) sent.push_back(st::wire_row(item.row).pk);
    EXPECT_EQ(sent, (std::vector<std::string>{uuid(20), uuid(23)}));

    // The next session, with a page of sound rows, is whole.
    b.on_conn([](db::Connection& c) { add_thread(c, uuid(24), "Later"); });
    auto later = link::sync_calls::changes_after_call(*b.db, page->last_seq, a_device, 100);
    ASSERT_TRUE(later);
    std::vector<sw::Row> sound;
    for (const auto& item : later->items) sound.push_back(st::wire_row(item.row));
    auto fresh = std::make_shared<st::SyncState>();
    fresh->s.our_hello = state->s.our_hello;
    fresh->s.ctx = state->s.ctx;
    fresh->s.peer_key = state->s.peer_key;
    fresh->s.peer_device_id = state->s.peer_device_id;
    fresh->s.peer_hello = state->s.peer_hello;
    fresh->s.dialler = true;
    fresh->s.binding = state->s.binding;
    auto whole = st::SyncHandler(fresh).on_frame(
        true, sw::Batch{sound, static_cast<std::uint64_t>(later->last_seq), false});
    ASSERT_EQ(whole.variant, st::Step::Send) << whole.message;
    EXPECT_TRUE(whole.frame->as<sw::Ack>().refused.empty());
    EXPECT_EQ(whole.frame->as<sw::Ack>().refused_count, 0u);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE title = 'Later'"), 1);
}

// A deletion in B's tomb and a piece of B's large row, each spoilt on the
// way, are refused alone and named in the ack; the other deletions and
// pieces, and the page after them, are taken.
TEST_F(Handler, ATombEntryOrAPieceWhoseTextIsNotUnicodeIsRefusedAlone) {
    // B's rows carry the time they were made: A reads the same clock.
    state->s.ctx.clock = [] { return device_link::wall_ms(); };
    a.on_conn([](db::Connection& c) {
        add_thread(c, uuid(30), "Gone");
        add_thread(c, uuid(31), "Kept");
    });
    const auto later = st::hlc_text(static_cast<std::uint64_t>(device_link::wall_ms()) + 60'000, 0);
    const std::string dev(32, 'b');
    auto tomb = sw::encode(sw::Tomb{{{"thread", uuid(30), later, dev}, {"thread", uuid(31), later, "@BAD@"}}});
    ASSERT_TRUE(tomb);
    auto spoil = [](std::string bytes, std::string_view bad) {
        const auto at = bytes.find("@BAD@");
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) bytes.replace(at, 5, bad);
        const auto n = static_cast<std::uint32_t>(bytes.size() - 4);
        for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
        auto frame = sw::decode(bytes);
        EXPECT_TRUE(frame) << frame.error().text();
        return frame ? *frame : sw::SyncFrame(sw::Bye{"spoilt"});
    };
    auto step = answer(true, spoil(*tomb, R"(\ud800)"));
    ASSERT_EQ(step.variant, st::Step::Send) << step.message;
    EXPECT_TRUE(step.frame->is<sw::Pull>());
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE id = '" + uuid(30) + "'"), 0);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE id = '" + uuid(31) + "'"), 1);

    // B's rows: one large enough to come in pieces, two sent whole.
    b.on_conn([](db::Connection& c) {
        ASSERT_TRUE(sync::enable::enable(c));
        add_thread(c, uuid(32), "Big");
        add_thread(c, uuid(33), "Fine");
        add_thread(c, uuid(34), "Next");
    });
    auto page = link::sync_calls::changes_after_call(*b.db, 0, state->s.our_hello.device_id, 100);
    ASSERT_TRUE(page) << page.error().message();
    std::map<std::string, sw::Row> of_b;
    for (const auto& item : page->items) {
        auto row = st::wire_row(item.row);
        of_b.emplace(row.pk, std::move(row));
    }
    ASSERT_EQ(of_b.size(), 3u);
    // In three pieces, the middle one with a raw byte that is not UTF-8.
    const auto json = *sw::row_json(of_b.at(uuid(32)));
    const auto third = json.size() / 3;
    const std::string pieces[] = {json.substr(0, third), json.substr(third, third) + "@BAD@", json.substr(2 * third)};
    for (std::uint32_t i = 0; i < 3; ++i) {
        sw::SyncFrame piece = sw::RowPart{"thread", uuid(32), i, 3, pieces[i]};
        if (i == 1) piece = spoil(*sw::encode(piece), "\xff");
        auto pulled = answer(true, std::move(piece));
        ASSERT_EQ(pulled.variant, st::Step::Send) << i << ": " << pulled.message;
        EXPECT_TRUE(pulled.frame->is<sw::Pull>()) << i;
    }
    const sw::Row sound = of_b.at(uuid(33));
    auto acked = answer(true, sw::Batch{{sound}, 9, false});
    ASSERT_EQ(acked.variant, st::Step::Send) << acked.message;
    const auto& ack = acked.frame->as<sw::Ack>();
    EXPECT_EQ(ack.refused, (std::vector<sw::RefusedRow>{
                               {"thread", uuid(31), "thread.dev is not Unicode text (lone leading surrogate in hex escape)"},
                               {"thread", uuid(32), "thread.data is not Unicode text (bytes that are not UTF-8)"},
                           }));
    EXPECT_EQ(ack.refused_count, 2u);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE id IN ('" + uuid(32) + "', '" + uuid(33) + "')"), 1);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE title = 'Fine'"), 1);

    // The next row in pieces, sound, is joined as before.
    const sw::Row next = of_b.at(uuid(34));
    const auto next_json = *sw::row_json(next);
    ASSERT_EQ(answer(true, sw::RowPart{"thread", uuid(34), 0, 2, next_json.substr(0, 10)}).variant, st::Step::Send);
    ASSERT_EQ(answer(true, sw::RowPart{"thread", uuid(34), 1, 2, next_json.substr(10)}).variant, st::Step::Send);
    auto joined = answer(true, sw::Batch{{}, 10, false});
    ASSERT_EQ(joined.variant, st::Step::Send) << joined.message;
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE title = 'Next'"), 1);
}

// A's own rows whose stored key or other text is not UTF-8, as an older
// build or a damaged store left them: named for that, never as too large and
// never sent with the bytes replaced, passed over by every later pull while
// they stay as they were, named again when they change and sent once they
// read as text. A deletion with such a key is left out of the tomb, named the
// same way.
TEST_F(Handler, ALocalRowWhoseTextIsNotUnicodeIsNamedForItAndNotOfferedAgain) {
    const std::string bad_key = "CAST(X'616EFF' AS TEXT)";
    a.on_conn([&](db::Connection& c) {
        add_thread(c, uuid(40), "Sound");
        exec(c, "INSERT INTO person_alias (alias_key, alias, canonical, created_at) VALUES (" + bad_key +
                    ", 'Ann', 'Anna', '2026-12-01T10:00:00.000Z')");
        exec(c, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('" + uuid(41) +
                    "', CAST(X'536FFF' AS TEXT), '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        add_thread(c, uuid(42), "Also sound");
        exec(c, "INSERT INTO sync_tomb (tbl, pk, hlc, dev, deleted_ms) VALUES ('thread', CAST(X'C0AF' AS TEXT), "
                "65536, 'dev', 1)");
    });
    // Every page of a pull from the start, as the peer asks for them.
    auto pulled_ids = [&](std::uint64_t after) {
        std::vector<std::string> ids;
        for (int page = 0; page < 10; ++page) {
            auto step = answer(true, sw::Pull{after, std::nullopt, std::nullopt});
            EXPECT_EQ(step.variant, st::Step::Send) << step.message;
            if (step.variant != st::Step::Send) break;
            const auto& batch = step.frame->as<sw::Batch>();
            for (const auto& r : batch.rows) ids.push_back(r.pk);
            if (!batch.more) break;
            after = batch.upto_seq;
        }
        return ids;
    };
    const std::vector<std::string> sound{uuid(40), uuid(42)};
    EXPECT_EQ(pulled_ids(0), sound);
    const std::string named = "person_alias an\uFFFD: person_alias.pk is not Unicode text (bytes that are not UTF-8)";
    const std::string title = "thread " + uuid(41) + ": thread.title is not Unicode text (bytes that are not UTF-8)";
    EXPECT_EQ(state->s.skipped_rows, (std::vector<std::string>{named, title}));
    EXPECT_EQ(state->s.skipped_for_text, 2u);

    // Asked again from the start, they are passed over unnamed.
    EXPECT_EQ(pulled_ids(0), sound);
    EXPECT_EQ(state->s.skipped_rows.size(), 2u);
    // Changed but no more readable, it is named again and still not sent.
    a.on_conn([&](db::Connection& c) { exec(c, "UPDATE person_alias SET canonical = 'Annie' WHERE alias_key = " + bad_key); });
    EXPECT_EQ(pulled_ids(0), sound);
    EXPECT_EQ(state->s.skipped_rows, (std::vector<std::string>{named, title, named}));

    auto tombs = state->s.read_local_tombstones();
    ASSERT_TRUE(tombs) << tombs.error().message();
    EXPECT_TRUE(tombs->empty());
    ASSERT_EQ(state->s.skipped_rows.size(), 4u);
    EXPECT_EQ(state->s.skipped_rows[3], "thread \uFFFD\uFFFD: thread.pk is not Unicode text (bytes that are not UTF-8)");
    EXPECT_EQ(state->s.skipped_for_text, 4u);

    // Its title made text again, the thread travels with the next pull.
    a.on_conn([&](db::Connection& c) { exec(c, "UPDATE thread SET title = 'Song' WHERE id = '" + uuid(41) + "'"); });
    EXPECT_EQ(pulled_ids(0), (std::vector<std::string>{uuid(40), uuid(42), uuid(41)}));
    EXPECT_EQ(state->s.skipped_rows.size(), 4u);
    ASSERT_TRUE(sw::encode(sw::Tomb{std::move(*tombs)}));

    // A later session, offered none of them, still names the one that
    // stands as it was kept (the alias, kept again once changed), not the
    // thread mended since.
    auto later = std::make_shared<st::SyncState>();
    later->s.ctx = state->s.ctx;
    later->s.peer_device_id = state->s.peer_device_id;
    later->s.name_standing_refusals();
    EXPECT_EQ(later->s.skipped_rows, std::vector<std::string>{named});
    EXPECT_EQ(later->s.skipped_for_text, 1u);
    EXPECT_TRUE(later->s.refused_there.empty());

    // The page's sentence counts them apart from the rows refused.
    EXPECT_EQ(st::incomplete_text(0, {}, 0, 3),
              "Some changes did not sync: 0 refused, 0 left out of full lists. Not sent for text that is not Unicode: 3.");
    EXPECT_EQ(st::incomplete_text(1, {}, 2, 0),
              "Some changes did not sync: 1 refused, 0 left out of full lists. Refused by the other device: 2.");
    // A clock that ran ahead is said with its side, only beside the rows it
    // cost there.
    EXPECT_EQ(st::incomplete_text(1, {}, 2, 0, 3, 4),
              "Some changes did not sync: 1 refused, 0 left out of full lists. Refused by the other device: 2. The other "
              "device's clock ran ahead by about 3 days. This device's clock ran ahead by about 4 days.");
    EXPECT_EQ(st::incomplete_text(0, {}, 2, 0, 3, 0),
              "Some changes did not sync: 0 refused, 0 left out of full lists. Refused by the other device: 2.");
    EXPECT_EQ(st::incomplete_text(1, {}, 0, 0, 0, 4), "Some changes did not sync: 1 refused, 0 left out of full lists.");
}

// Ids no device has: a NUL, another control, a direction mark.
const std::string unnamed_devices[] = {std::string("b\0b", 3), "b\x07", "b\u202E"};

// A change that names its maker by such an id is refused alone and named in
// the ack, as a row or as a deletion, nothing of it stored; the sound
// changes beside it are taken.
TEST_F(Handler, AChangeNamingItsDeviceByAnIdNoDeviceHasIsRefusedAlone) {
    a.on_conn([](db::Connection& c) {
        add_thread(c, uuid(50), "Kept");
        add_thread(c, uuid(51), "Gone");
    });
    const std::string sound(32, 'b');
    const auto thread_cols = [](int n, const char* title) {
        return std::map<std::string, sw::ColumnValue>{{"id", uuid(n)}, {"title", std::string(title)},
                                                      {"created_at", std::string("2025-12-01T10:00:00.000Z")},
                                                      {"private", std::int64_t{0}}};
    };
    const auto later = st::hlc_text(static_cast<std::uint64_t>(now) + 60'000, 0);
    auto tomb = answer(true, sw::Tomb{{{"thread", uuid(50), later, unnamed_devices[0]}, {"thread", uuid(51), later, sound}}});
    ASSERT_EQ(tomb.variant, st::Step::Send) << tomb.message;
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE id = '" + uuid(50) + "'"), 1);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE id = '" + uuid(51) + "'"), 0);

    std::vector<sw::Row> rows;
    for (std::size_t i = 0; i < std::size(unnamed_devices); ++i)
        rows.push_back({"thread", uuid(60 + static_cast<int>(i)),
                        {{"meta", sw::Lane{"65536", unnamed_devices[i], thread_cols(60 + static_cast<int>(i), "Unnamed")}}},
                        std::nullopt});
    rows.push_back({"thread", uuid(63), {{"meta", sw::Lane{"65536", sound, thread_cols(63, "Sound")}}}, std::nullopt});
    auto step = answer(true, sw::Batch{rows, 5, false});
    ASSERT_EQ(step.variant, st::Step::Send) << step.message;
    const auto& ack = step.frame->as<sw::Ack>();
    std::vector<std::string> named;
    for (const auto& r : ack.refused) {
        named.push_back(r.pk);
        EXPECT_EQ(r.reason, sync::check_device_id(unnamed_devices[0]).error().message()) << r.pk;
    }
    EXPECT_EQ(named, (std::vector<std::string>{uuid(50), uuid(60), uuid(61), uuid(62)}));
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE title = 'Unnamed'"), 0);
    EXPECT_EQ(a.number("SELECT count(*) FROM thread WHERE title = 'Sound'"), 1);
    EXPECT_EQ(a.number("SELECT count(*) FROM sync_meta WHERE dev NOT IN ('" + sound + "', (SELECT device_id FROM sync_self))"),
              0);
}

// A peer whose Hello names it by such an id is not taken as a device: the
// handshake fails in words, and nothing of the id is kept.
TEST_F(Handler, AHelloNamingItsDeviceByAnIdNoDeviceHasFailsInWords) {
    for (const auto& id : unnamed_devices) {
        sw::Hello peer = *state->s.peer_hello;
        peer.now_ms = state->s.our_hello.now_ms;
        peer.device_id = id;
        auto verdict = st::validate_handshake(a.ctx, b.id, state->s.our_hello, peer, 0);
        EXPECT_EQ(verdict.variant, st::HandshakeVerdict::Fail);
        EXPECT_EQ(verdict.failure, sync::check_device_id(id).error().message());
    }
    EXPECT_EQ(a.number("SELECT count(*) FROM sync_peer WHERE device_id IS NOT NULL AND device_id != '" +
                       state->s.peer_hello->device_id + "'"),
              0);
}

TEST_F(Handler, AClockOffByExactlyFiveMinutesPasses) {
    sw::Hello peer = *state->s.peer_hello;
    peer.allow_sync = true;
    auto ours = state->s.our_hello;
    ours.allow_sync = true;
    peer.now_ms = ours.now_ms + 300'000;
    EXPECT_EQ(st::validate_handshake(a.ctx, b.id, ours, peer, 0).variant, st::HandshakeVerdict::Go);
    peer.now_ms += 1;
    auto refused = st::validate_handshake(a.ctx, b.id, ours, peer, 0);
    EXPECT_EQ(refused.variant, st::HandshakeVerdict::Refuse);
    EXPECT_EQ(refused.refusal.message,
              "The clock on Laptop is off by 5 minutes. Set its date and time to automatic, then sync again.");
    // Half the time the Hellos took to cross is allowed for.
    EXPECT_EQ(st::validate_handshake(a.ctx, b.id, ours, peer, 2).variant, st::HandshakeVerdict::Go);
    peer.proto = 2;
    EXPECT_EQ(st::validate_handshake(a.ctx, b.id, ours, peer, 0).refusal.reason, "proto");
}

// Every lane an earlier build does not name, with rows written on each side
// after sync is on, in both dialling orders: no session and no row is
// refused for a column one side withheld itself (a version kept waiting for
// its memory kept the columns that rode with its key), the rest travels, and
// once the lane is named both devices hold the same rows, each side's later
// change of the lane included.
TEST_F(Sessions, EveryAnnouncedLaneWrittenOnEitherSideWhileLeftOutTravelsWholeOnceNamed) {
    struct LaneCase {
        const char* lane;
        std::function<void(db::Connection&, int)> write;
        // A later change of the lane's own value, and the query that reads it.
        std::function<void(Device&, int)> change;
        std::function<std::string(Device&, int)> read;
    };
    const auto one = [](const char* sql) {
        return [sql](Device& d, int base) { return d.value(fmt::vformat(sql, fmt::make_format_args(uuid(base + 1)))); };
    };
    const LaneCase cases[] = {
        {"memory_version.origin",
         [](db::Connection& c, int base) { add_memory(c, uuid(base), uuid(base + 1), "Likes green tea"); },
         [](Device& d, int base) {
             d.sql(fmt::format("UPDATE memory_version SET origin_kind = 'user_correction' WHERE id = '{}'", uuid(base + 1)));
         },
         one("SELECT origin_kind || ':' || content FROM memory_version WHERE id = '{}'")},
        {"commitment.direction", [](db::Connection& c, int base) { add_commitment(c, uuid(base + 1), "owed_to_me"); },
         [](Device& d, int base) {
             d.sql(fmt::format("UPDATE commitment SET direction = 'i_owe' WHERE id = '{}'", uuid(base + 1)));
         },
         one("SELECT direction FROM commitment WHERE id = '{}'")},
        {"correction_unchecked_commitment",
         [](db::Connection& c, int base) {
             add_commitment(c, uuid(base + 1), "i_owe");
             add_memory(c, uuid(base + 2), uuid(base + 3), "Likes green tea");
             exec(c, fmt::format("INSERT INTO correction_event (id, memory_id, prior_version_id, actor, reason, "
                                 "occurred_at) VALUES ('{0}', '{1}', '{2}', 'user', 'wrong', '2026-12-01T10:00:00.000Z'); "
                                 "INSERT INTO correction_unchecked_commitment (correction_id, commitment_id, cause) "
                                 "VALUES ('{0}', '{3}', 'earlier_version_kept')",
                                 uuid(base + 4), uuid(base + 2), uuid(base + 3), uuid(base + 1)));
         },
         nullptr, one("SELECT cause FROM correction_unchecked_commitment WHERE commitment_id = '{}'")},
    };
    {
        Device probe("Probe");
        std::vector<std::string> named;
        for (const auto& c : cases) named.emplace_back(c.lane);
        EXPECT_EQ(st::spoken_lanes(probe.ctx), named) << "a lane this table leaves out";
    }
    for (const auto& lane : cases)
        for (const bool newer_dials : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, the {} build dials", lane.lane, newer_dials ? "newer" : "earlier"));
            Device a("Desk"), b("Laptop");
            pair(a, b);
            speak_as_earlier_build(b);
            auto meet = [&] { return newer_dials ? session(a, b) : session(b, a); };
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            a.on_conn([&](db::Connection& c) { lane.write(c, 100); });
            b.on_conn([&](db::Connection& c) { lane.write(c, 200); });
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            if (lane.change) {
                lane.change(a, 100);
                lane.change(b, 200);
                a.on_conn([](db::Connection& c) { add_thread(c, uuid(300), "After"); });
                ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
                EXPECT_EQ(b.number(fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(300))), 1)
                    << "the rest travels";
            }
            b.ctx.speaks.reset();
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            ASSERT_NO_FATAL_FAILURE(expect_whole(meet()));
            for (const int base : {100, 200}) {
                const auto here = lane.read(base == 100 ? a : b, base);
                EXPECT_FALSE(here.empty());
                EXPECT_EQ(lane.read(base == 100 ? b : a, base), here) << "the row made at " << base;
            }
            EXPECT_EQ(a.number("SELECT count(*) FROM sync_withheld") + b.number("SELECT count(*) FROM sync_withheld"), 0);
            EXPECT_EQ(a.dump(), b.dump());
        }
}

}  // namespace
}  // namespace tolvar::testing
