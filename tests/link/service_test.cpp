// Two link services over real QUIC on 127.0.0.1, each over its own store: A
// serves with its chat service behind a scripted provider, B pairs with it
// and asks it for models and replies. LAN lookups go to A's responder on a
// loopback port of its own.
#include <gtest/gtest.h>

#include <atomic>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "ascii.h"
#include "device_link/records.h"
#include "endpoint.h"
#include "frame.h"
#include "link_rig.h"
#include "quic/endpoint.h"
#include "service.h"
#include "support/udp_port.h"
#include "udp_relay.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
using namespace std::chrono_literals;
using device_link::DeviceRole;
namespace pv = providers;


service::LinkConfig loopback_config(const std::filesystem::path& dir, std::uint16_t responder, std::uint16_t asks) {
    service::LinkConfig config;
    config.key_path = dir / "link.key";
    config.default_name = "Desk";
    config.bind = "127.0.0.1:0";
    config.discovery.allow_loopback = true;
    config.discovery.responder = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), responder);
    config.discovery.targets = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), asks)};
    return config;
}

// A device that only asks: its own store, consent gate and ledger.
struct Asker {
    ChatStore store{true};
    std::shared_ptr<network::LedgerStore> ledger = std::make_shared<network::LedgerStore>(store.db);
    std::shared_ptr<network::ConsentGate> consent = std::make_shared<network::ConsentGate>(ledger, nullptr);
    std::shared_ptr<service::LinkService> link;
    Asker(std::uint16_t asks, std::string name, std::chrono::milliseconds idle = 12s) {
        auto config = loopback_config(store.dir.path(), free_udp_port(), asks);
        config.idle = idle;
        config.default_name = std::move(name);
        config.kind = device_link::DeviceKind::phone;
        link = service::LinkService::create(config, device_link::DeviceStore(store.db),
                                            std::make_shared<core_backend::CoreAudit>(consent), nullptr);
    }
    ~Asker() { link->stop(); }
};

// Records each sync stream the endpoint hands over.
struct SeenSync final : endpoint::SyncListener {
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<std::string> keys;
    std::atomic<bool> admit = true;
    bool serve(std::string remote_key, Duplex stream) override {
        if (admit) (void)stream.send->write("ok");
        (void)stream.send->finish();
        std::lock_guard lock(mutex);
        keys.push_back(std::move(remote_key));
        seen.notify_all();
        return admit;
    }
};

struct LinkServiceTest : ::testing::Test {
    Computer a;
    std::uint16_t responder = free_udp_port();
    std::shared_ptr<service::LinkService> link_a;
    std::unique_ptr<Asker> b;

    void SetUp() override {
        set_timing_for_tests(short_timing());
        link_a = service::LinkService::create(loopback_config(a.store.dir.path(), responder, free_udp_port()),
                                              device_link::DeviceStore(a.store.db),
                                              std::make_shared<core_backend::CoreAudit>(a.consent), a.backend);
        b = std::make_unique<Asker>(responder, "Anna's phone");
        a.provider->script = ScriptedProvider::pieces({"Hello ", "from A"});
    }
    void TearDown() override {
        b.reset();
        link_a->stop();
        link_a.reset();
        set_timing_for_tests(Timing{});
    }
    std::string a_id() { return *link_a->endpoint_id(); }
    device_link::PairedDevice pair_by_payload() {
        auto offer = link_a->pair_start_as(std::nullopt);
        EXPECT_TRUE(offer) << offer.error().text();
        auto joined = b->link->pair_join_as(offer->payload, std::nullopt);
        EXPECT_TRUE(joined) << joined.error().text();
        return *joined;
    }
    // A side's row is finished once it sees the connection end.
    static std::string rows_when(ChatStore& store, const std::string& wanted) {
        const auto deadline = Clock::now() + 3s;
        auto got = rows(store);
        while (got != wanted && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            got = rows(store);
        }
        return got;
    }
    std::optional<quic::Address> served_address() {
        auto offer = link_a->pair_start_as(std::nullopt);
        if (!offer) return std::nullopt;
        return quic::Address::parse(offer->payload.substr(offer->payload.rfind('|') + 1));
    }
    static std::string rows(ChatStore& store) {
        return store.sql_text("SELECT group_concat(purpose || '|' || outcome || '|' || coalesce(detail, '-') || '|' || "
                              "(bytes_out > 0) || (bytes_in > 0), ';') FROM (SELECT * FROM network_event ORDER BY at_ms, rowid)");
    }
};

TEST_F(LinkServiceTest, EnablingServesAndThePairingPayloadNamesThisEndpoint) {
    auto before = link_a->pair_start_as(std::nullopt);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text(), "Switch on \"Use Tolvar from your other devices\" first.");
    ASSERT_TRUE(link_a->enable());
    auto status = link_a->status();
    EXPECT_EQ(service::to_json(status).dump(),
              R"({"canServe":true,"enabled":true,"serving":true,"name":"Desk","deviceId":")" + status.device_id +
                  R"(","pairedCount":0,"pairingOpen":false,"paused":false,"connected":0,"connectedNames":[],"discoverable":false,"discoverableSeconds":0})");
    // Enabling again builds nothing new: the same endpoint serves.
    const auto id = a_id();
    ASSERT_TRUE(link_a->enable());
    EXPECT_EQ(a_id(), id);

    const auto wall = device_link::wall_ms();
    auto offer = link_a->pair_start_as(std::nullopt);
    ASSERT_TRUE(offer) << offer.error().text();
    auto first = offer->payload.find('|');
    auto second = offer->payload.find('|', first + 1);
    auto third = offer->payload.find('|', second + 1);
    EXPECT_EQ(offer->payload.substr(0, first), "tolvar-link/1");
    EXPECT_EQ(offer->payload.substr(first + 1, second - first - 1), offer->code);
    EXPECT_EQ(offer->payload.substr(second + 1, third - second - 1), id);
    EXPECT_TRUE(offer->payload.substr(third + 1).starts_with("127.0.0.1:")) << offer->payload;
    EXPECT_EQ(offer->payload.find('|', third + 1), std::string::npos);
    EXPECT_NEAR(static_cast<double>(offer->expires_at), static_cast<double>(wall + 300'000), 2'000.0);
    EXPECT_TRUE(link_a->status().pairing_open);
    // A second code replaces the first.
    auto again = link_a->pair_start_as(std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_NE(again->code, offer->code);
    auto stale = b->link->pair_join_as(offer->payload, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), "pair_closed");
    EXPECT_TRUE(b->link->store().list(std::nullopt)->empty());
}

TEST_F(LinkServiceTest, PairingByPayloadAndByCodeStoresBothSidesAndRecordsRealBytes) {
    ASSERT_TRUE(link_a->enable());
    auto joined = pair_by_payload();
    EXPECT_EQ(joined.key, a_id());
    EXPECT_EQ(joined.role, DeviceRole::server);
    EXPECT_EQ(joined.name, "Desk");
    ASSERT_TRUE(joined.addr);
    EXPECT_TRUE(joined.addr->starts_with("127.0.0.1:"));
    auto clients = device_link::DeviceStore(a.store.db).list(DeviceRole::client);
    ASSERT_TRUE(clients);
    ASSERT_EQ(clients->size(), 1u);
    EXPECT_EQ((*clients)[0].name, "Anna's phone");
    EXPECT_EQ((*clients)[0].kind, device_link::DeviceKind::phone);
    // The pairing connection's row holds the bytes that really went each way.
    EXPECT_EQ(rows(b->store), "device_link|allowed|pairing code|11");
    EXPECT_EQ(rows_when(a.store, "device_link|allowed|pairing code|11"), "device_link|allowed|pairing code|11");
    EXPECT_EQ(link_a->status().paired_count, 1u);

    // A typed code is looked up on the LAN first: its row counts the query
    // sent and the reply read.
    Asker c(responder, "Tablet");
    auto offer = link_a->pair_start_as(std::nullopt);
    ASSERT_TRUE(offer);
    auto typed = offer->code;
    std::erase(typed, '-');
    auto by_code = c.link->pair_join_as(ascii::lower(typed), device_link::DeviceKind::tablet);
    ASSERT_TRUE(by_code) << by_code.error().text();
    EXPECT_EQ(by_code->key, a_id());
    EXPECT_EQ(rows(c.store), "device_link|allowed|pairing code|11;device_link|allowed|pairing code|11");
    EXPECT_EQ(c.store.sql_text("SELECT bytes_out FROM network_event ORDER BY at_ms, rowid LIMIT 1"),
              std::to_string(discovery::Query{discovery::Query::ByTag{}}.encode().size()));
    EXPECT_EQ(device_link::DeviceStore(a.store.db).list(DeviceRole::client)->size(), 2u);
}

TEST_F(LinkServiceTest, JoinFailuresStoreNothing) {
    ASSERT_TRUE(link_a->enable());
    auto offer = link_a->pair_start_as(std::nullopt);
    ASSERT_TRUE(offer);
    const auto id = a_id();
    const auto addr = offer->payload.substr(offer->payload.rfind('|') + 1);
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"hello", "That code is not right. It is 12 letters and numbers, like ABCD-EFGH-JKMN."},
        // A broken id makes the text no QR text; as a typed code it is not one either.
        {"tolvar-link/1|" + offer->code + "|" + id.substr(1) + "|" + addr,
         "That code is not right. It is 12 letters and numbers, like ABCD-EFGH-JKMN."},
        {"tolvar-link/1|" + offer->code + "|" + std::string(64, 'f') + "|" + addr, "That code could not be read."},
        // The wrong code: A answers, but its confirmation cannot match.
        {"tolvar-link/1|ABCD-EFGH-JKMN|" + id + "|" + addr, "That code did not match. Check it and try again."},
        // A code nobody shows.
        {"ZZZZ-ZZZZ-ZZZZ",
         "No device on this Wi-Fi is showing that code. Check that both are on the same network and that the code is "
         "still showing."},
    };
    for (const auto& c : cases) {
        auto joined = b->link->pair_join_as(c.text, std::nullopt);
        ASSERT_FALSE(joined) << c.text;
        EXPECT_EQ(joined.error().text(), c.error) << c.text;
    }
    EXPECT_TRUE(b->link->store().list(std::nullopt)->empty());
    EXPECT_TRUE(device_link::DeviceStore(a.store.db).list(std::nullopt)->empty());
}

TEST_F(LinkServiceTest, BsChatIsAnsweredByAAndAStoppedComputerIsReportedUnreachable) {
    ASSERT_TRUE(link_a->enable());
    pair_by_payload();
    auto listed = b->link->models();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(service::models_json(*listed),
              R"([{"provider":"link:)" + a_id() + R"(","key":")" + a_id() +
                  R"(","name":"Desk","kind":"computer","reachable":true,"problem":null,"models":[{"id":"tiny","name":"Tiny","tps":40}]})"
                  "]");
    EXPECT_EQ(b->link->peers().at(0).models.at(0).id, "tiny");

    RecordingRemoteSink sink;
    chat::remote::RemoteRequest request{a_id(), "chat-1", "Hello", "tiny", {}, std::nullopt};
    auto finished = b->link->stream(request, pv::CancelPair{}, sink);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(sink.text, "Hello from A");
    const auto key = a_id();
    link_a->stop();
    const auto start = Clock::now();
    auto gone = b->link->models();
    EXPECT_LT(Clock::now() - start, 3500ms);
    ASSERT_TRUE(gone);
    EXPECT_EQ(service::models_json(*gone),
              R"([{"provider":"link:)" + key + R"(","key":")" + key +
                  R"(","name":"Desk","kind":"computer","reachable":false,"problem":"Your computer is not reachable.","models":[{"id":"tiny","name":"Tiny","tps":40}]})"
                  "]");
    EXPECT_FALSE(b->link->peers().at(0).reachable);
}

TEST_F(LinkServiceTest, RemovingAClientCutsItsConnectionAndItCannotComeBack) {
    ASSERT_TRUE(link_a->enable());
    pair_by_payload();
    auto dialer = b->link->dialer_for(a_id());
    ASSERT_TRUE(dialer);
    auto hello = peer::hello(*dialer->first, "B");
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_FALSE(dialer->first->paused());
    // Removing B on A ends B's connection: the next open dials again.
    ASSERT_TRUE(*link_a->remove(b->link->endpoint_id().value(), DeviceRole::client));
    const auto deadline = Clock::now() + 3s;
    bool refused = false;
    while (Clock::now() < deadline && !refused) {
        auto again = peer::hello(*dialer->first, "B");
        refused = !again;
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(dialer->first->dials(), 2u);
    // Removing a computer that is no longer there only deletes nothing.
    EXPECT_FALSE(*link_a->remove("00", DeviceRole::server));
}

// Paused on A, B is turned away from its very next request, also one that
// reaches A while A's side of the connection waits for B's next stream: A
// reads no more of B's requests once the pause has returned.
TEST_F(LinkServiceTest, APausedClientIsRefusedFromItsNextRequestOn) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto counting = std::make_shared<core_backend::CoreChatBackend>(
        a.chat, a.store.db,
        [asked] {
            ++*asked;
            return std::vector<wire::ModelInfo>{{"tiny", "Tiny", std::nullopt, std::nullopt, std::nullopt, 40}};
        },
        [](std::string_view m) { return m == "tiny"; });
    link_a->stop();
    link_a = service::LinkService::create(loopback_config(a.store.dir.path(), responder, free_udp_port()),
                                          device_link::DeviceStore(a.store.db),
                                          std::make_shared<core_backend::CoreAudit>(a.consent), counting);
    ASSERT_TRUE(link_a->enable());
    pair_by_payload();
    auto dialer = b->link->dialer_for(a_id());
    ASSERT_TRUE(dialer);
    const std::string b_id = b->link->endpoint_id().value();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto served = peer::hello(*dialer->first, "B");
        ASSERT_TRUE(served) << served.error().text();
        ASSERT_TRUE(link_a->set_client_paused(b_id, true));
        const int before = asked->load();
        auto turned_away = peer::hello(*dialer->first, "B");
        EXPECT_FALSE(turned_away) << "served " << turned_away->name << " after the pause";
        EXPECT_EQ(asked->load(), before) << "A answered a request of B's after the pause";
        ASSERT_TRUE(link_a->set_client_paused(b_id, false));
    }
}

TEST_F(LinkServiceTest, SyncConnectionsGoToTheListenerAndOtherwiseCloseNotAllowed) {
    ASSERT_TRUE(link_a->enable());
    const auto key = *endpoint::public_key(a_id());
    auto target = served_address();
    ASSERT_TRUE(target);
    quic::Options options;
    options.seed = quic::Key{7};
    options.bind = "127.0.0.1:0";
    options.accept = false;
    auto client = quic::Endpoint::bind(options);
    ASSERT_TRUE(client);
    {
        // No listener: closed with 1 "not allowed".
        auto conn = (*client)->connect(*target, key, quic::sync_alpn, Clock::now() + 3s);
        ASSERT_TRUE(conn) << conn.error().text;
        auto closed = (*conn)->wait_closed(Clock::now() + 3s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1u);
        EXPECT_EQ(closed->reason, "not allowed");
    }
    auto seen = std::make_shared<SeenSync>();
    link_a->set_sync_listener(seen);
    ASSERT_TRUE(link_a->disable());
    ASSERT_TRUE(link_a->enable());
    target = served_address();
    ASSERT_TRUE(target);
    auto conn = (*client)->connect(*target, key, quic::sync_alpn, Clock::now() + 3s);
    ASSERT_TRUE(conn) << conn.error().text;
    auto stream = (*conn)->open_stream(Clock::now() + 3s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->send->write("hi"));
    std::array<char, 8> got{};
    ASSERT_TRUE(read_exact(*stream->recv, std::span(got.data(), 2), Clock::now() + 3s));
    EXPECT_EQ(std::string_view(got.data(), 2), "ok");
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->seen.wait_for(lock, 3s, [&] { return !seen->keys.empty(); }));
    EXPECT_EQ(seen->keys.front(), endpoint::key_text(quic::public_key_of(options.seed)));
    lock.unlock();
    // A session the listener does not admit ends the whole connection, not
    // only its stream.
    seen->admit = false;
    auto refused = (*client)->connect(*target, key, quic::sync_alpn, Clock::now() + 3s);
    ASSERT_TRUE(refused) << refused.error().text;
    auto second = (*refused)->open_stream(Clock::now() + 3s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->send->write("hi"));
    auto closed = (*refused)->wait_closed(Clock::now() + 3s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(closed->reason, "not allowed");
    (*client)->close();
}

TEST_F(LinkServiceTest, DisableClosesTheDialersAndShutdownNeedsNothingWhenNeverBuilt) {
    Asker fresh(responder, "Fresh");
    EXPECT_TRUE(fresh.link->shutdown_within(0ms));
    EXPECT_FALSE(fresh.link->runtime_built());
    ASSERT_TRUE(link_a->enable());
    pair_by_payload();
    auto dialer = b->link->dialer_for(a_id());
    ASSERT_TRUE(dialer);
    ASSERT_TRUE(peer::hello(*dialer->first, "B"));
    EXPECT_EQ(link_a->status().connected_names, std::vector<std::string>{"Anna's phone"});
    ASSERT_TRUE(b->link->disable());
    // B's dialer is gone from its map: the next one is new.
    auto next = b->link->dialer_for(a_id());
    ASSERT_TRUE(next);
    EXPECT_NE(next->first, dialer->first);
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline && !link_a->status().connected_names.empty()) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(link_a->status().connected_names.empty());
    // The erase's stop frees the port: another socket can take it at once.
    auto port = served_address();
    ASSERT_TRUE(port);
    EXPECT_TRUE(link_a->shutdown_within(2s));
    EXPECT_FALSE(link_a->status().serving);
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    socket.open(asio::ip::udp::v4());
    std::error_code bound;
    socket.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port->port()), bound);
    EXPECT_FALSE(bound) << bound.message();
}

TEST_F(LinkServiceTest, ARelayThatGoesDarkMidReplyEndsInARedialThatResumesWithoutDoubling) {
    // The reply outlives the break on A; the connections idle out quickly.
    auto timing = short_timing();
    timing.orphan_wait = 10s;
    set_timing_for_tests(timing);
    constexpr auto idle = 1500ms;
    auto config = loopback_config(a.store.dir.path(), free_udp_port(), free_udp_port());
    config.idle = idle;
    auto quick_a = service::LinkService::create(config, device_link::DeviceStore(a.store.db),
                                                std::make_shared<core_backend::CoreAudit>(a.consent), a.backend);
    Asker quick_b(free_udp_port(), "Anna's phone", idle);
    ASSERT_TRUE(quick_a->enable());
    auto offer = quick_a->pair_start_as(std::nullopt);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(quick_b.link->pair_join_as(offer->payload, std::nullopt));
    const auto a_key = *quick_a->endpoint_id();
    Relay relay(*quic::Address::parse(offer->payload.substr(offer->payload.rfind('|') + 1)));
    ASSERT_TRUE(quick_b.link->store().set_addr(a_key, DeviceRole::server, relay.address().text()));

    // A says its first words, then the rest only once the relay is dark.
    std::mutex mutex;
    std::condition_variable cv;
    bool go_on = false;
    a.provider->script = [&](pv::StreamSink& sink, const pv::CancelPair&) {
        pv::StreamOutcome out;
        sink.event({pv::StreamEvent::Text{"first "}});
        out.text = "first ";
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return go_on; });
        for (const auto* piece : {"and ", "the ", "rest"}) {
            sink.event({pv::StreamEvent::Text{piece}});
            out.text += piece;
        }
        return pv::ProviderResult<pv::StreamOutcome>(out);
    };
    std::jthread light;
    RecordingRemoteSink sink;
    sink.on_token = [&](const std::string& text) {
        if (text != "first " || relay.drop) return;
        relay.drop = true;
        {
            std::lock_guard lock(mutex);
            go_on = true;
        }
        cv.notify_all();
        // Dark past the idle limit, so the connection through it ends.
        light = std::jthread([&relay, idle] {
            std::this_thread::sleep_for(idle + 500ms);
            relay.drop = false;
        });
    };
    chat::remote::RemoteRequest request{a_key, "chat-relay", "Hello", "tiny", {}, std::nullopt};
    auto finished = quick_b.link->stream(request, pv::CancelPair{}, sink);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(sink.text, "first and the rest");
    auto dialer = quick_b.link->dialer_for(a_key);
    ASSERT_TRUE(dialer);
    EXPECT_GE(dialer->first->dials(), 2u);
    quick_b.link->stop();
    quick_a->stop();
}

TEST_F(LinkServiceTest, ADialFollowsTheComputerToItsNewAddressAndStopsWhenConnectionsAreBlocked) {
    ASSERT_TRUE(link_a->enable());
    auto paired = pair_by_payload();
    // A starts again on a new port: B's stored address is stale.
    ASSERT_TRUE(link_a->disable());
    ASSERT_TRUE(link_a->enable());
    auto moved = served_address();
    ASSERT_TRUE(moved);
    ASSERT_NE(moved->text(), *paired.addr);
    link_a->close_offer();
    auto dialer = b->link->dialer_for(paired.key);
    ASSERT_TRUE(dialer);
    const auto start = Clock::now();
    auto hello = peer::hello(*dialer->first, "B");
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_LT(Clock::now() - start, 3700ms);
    // The stale address was tried for at most 1.5 s, then the LAN answer moved the dial.
    EXPECT_EQ(dialer->first->last_addr(), std::vector<std::string>{moved->text()});
    EXPECT_EQ(dialer->first->target().addrs.size(), 1u);

    // With every connection blocked a new dial sends nothing: A sees no row.
    network::NetworkPrefsPatch block;
    block.block_all = true;
    ASSERT_TRUE(b->ledger->set_prefs(block));
    dialer->first->drop_connection();
    const auto rows_on_a = a.store.sql_text("SELECT count(*) FROM network_event");
    auto refused = peer::hello(*dialer->first, "B");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "All connections are blocked in your network settings.");
    auto typed = b->link->pair_join_as("ABCD-EFGH-JKMN", std::nullopt);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().code(), "blocked");
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM network_event"), rows_on_a);
}

TEST(LinkEndpoint, KeyTextsAndOfferedAddresses) {
    const auto key = quic::public_key_of(quic::Key{3});
    const auto text = endpoint::key_text(key);
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(endpoint::public_key(upper), key);
    for (const auto& bad : {text.substr(1), text + "0", text.substr(0, 63) + "g", std::string(64, 'f')})
        EXPECT_FALSE(endpoint::public_key(bad)) << bad;
    std::vector<quic::Address> addresses;
    for (const auto* a : {"192.168.1.9:5", "10.0.0.2:7", "10.0.0.1:9", "10.0.0.1:8", "172.16.0.4:1", "169.254.3.3:2",
                          "10.0.0.1:8", "8.8.8.8:53", "127.0.0.1:5", "10.0.0.3:0", "[fe80::1]:4", "[fd00::1]:3",
                          "192.168.0.1:1"})
        addresses.push_back(*quic::Address::parse(a));
    EXPECT_EQ(endpoint::local_only(addresses),
              (std::vector<std::string>{"10.0.0.1:8", "10.0.0.1:9", "10.0.0.2:7", "169.254.3.3:2", "172.16.0.4:1",
                                        "192.168.0.1:1"}));
}

TEST(LinkServiceDialers, AStoredKeyThatIsDamagedOrMissingFailsWithItsSentence) {
    Asker b(free_udp_port(), "B");
    EXPECT_EQ(b.link->dialer_for(std::string(64, 'a')).error().text(), "That device is not paired.");
    for (const auto& key : {std::string(63, 'a'), std::string(64, 'f')}) {
        ASSERT_TRUE(b.link->store().add_kind(key, DeviceRole::server, "Old", std::nullopt, std::nullopt));
        EXPECT_EQ(b.link->dialer_for(key).error().text(), "That computer's key is damaged.");
    }
    auto listed = b.link->models();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).problem, "That computer's key is damaged.");
    EXPECT_TRUE(listed->at(0).models.empty());
}

}  // namespace
}  // namespace tolvar::testing
