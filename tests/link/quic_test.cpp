// The QUIC transport between two real endpoints on 127.0.0.1: handshakes
// with pinned Ed25519 keys, streams under flow control, closes with a code
// and reason, the idle time-out, and datagrams that are no QUIC at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "quic/endpoint.h"
#include "udp_relay.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
using namespace std::chrono_literals;
using quic::Closed;
using quic::Endpoint;
using quic::Key;

Key random_seed() {
    Key seed{};
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

Deadline in(std::chrono::milliseconds wait) { return Clock::now() + wait; }

quic::Options options(std::chrono::milliseconds idle = 5000ms, std::chrono::milliseconds keep_alive = 1000ms) {
    quic::Options o;
    o.seed = random_seed();
    o.bind = "127.0.0.1:0";
    o.idle = idle;
    o.keep_alive = keep_alive;
    return o;
}

std::shared_ptr<Endpoint> bound(quic::Options o) {
    auto endpoint = Endpoint::bind(std::move(o));
    EXPECT_TRUE(endpoint.has_value()) << (endpoint ? "" : endpoint.error().text);
    return endpoint ? *endpoint : nullptr;
}

std::string read_all(RecvStream& in, std::size_t up_to, Deadline deadline) {
    std::string out;
    std::vector<char> buf(64 * 1024);
    while (out.size() < up_to) {
        auto n = in.read(buf, deadline);
        if (!n || *n == 0) break;
        out.append(buf.data(), *n);
    }
    return out;
}

std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

struct Pair {
    std::shared_ptr<Endpoint> server, client;
    std::shared_ptr<quic::Connection> at_server, at_client;
};

// A client dials a server that accepts; both ends of the connection.
Pair connected(quic::Options server_options, quic::Options client_options, std::string_view alpn = quic::link_alpn) {
    Pair p;
    p.server = bound(std::move(server_options));
    client_options.accept = false;
    p.client = bound(std::move(client_options));
    if (!p.server || !p.client) return p;
    auto dialled = p.client->connect(p.server->local_address(), p.server->public_key(), alpn, in(5000ms));
    EXPECT_TRUE(dialled.has_value()) << (dialled ? "" : dialled.error().text);
    if (!dialled) return p;
    p.at_client = *dialled;
    auto accepted = p.server->accept(in(5000ms));
    EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().text);
    if (accepted) p.at_server = *accepted;
    return p;
}

std::string closed_text(const quic::Connection& c) {
    auto closed = c.closed();
    if (!closed) return "the connection is open";
    return "closed: kind " + std::to_string(static_cast<int>(closed->kind)) + (closed->by_peer ? " by the peer" : "") +
           ", " + std::to_string(closed->code) + " " + closed->reason;
}

// A stream from the client, taken by the server, one message each way.
void ping_pong(Pair& p) {
    auto out = p.at_client->open_stream(in(3000ms));
    ASSERT_TRUE(out.has_value()) << out.error().text;
    ASSERT_TRUE(out->send->write("ping").has_value());
    ASSERT_TRUE(out->send->finish().has_value());
    auto taken = p.at_server->accept_stream(in(3000ms));
    ASSERT_TRUE(taken.has_value()) << taken.error().text;
    EXPECT_EQ(read_all(*taken->recv, 100, in(3000ms)), "ping");
    ASSERT_TRUE(taken->send->write("pong").has_value());
    ASSERT_TRUE(taken->send->finish().has_value());
    EXPECT_EQ(read_all(*out->recv, 100, in(3000ms)), "pong") << closed_text(*p.at_client);
}

TEST(QuicAddress, ParsesBothFamiliesAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* printed;  // null: refused
    };
    for (auto c : {Case{"127.0.0.1:4433", "127.0.0.1:4433"}, Case{"[::1]:80", "[::1]:80"},
                   Case{"[fe80::1]:0", "[fe80::1]:0"}, Case{"10.0.0.1", nullptr}, Case{"10.0.0.1:65536", nullptr},
                   Case{"10.0.0.1:-1", nullptr}, Case{"host:80", nullptr}, Case{"::1:80", nullptr},
                   Case{"10.0.0.1:80x", nullptr}}) {
        auto parsed = quic::Address::parse(c.text);
        if (!c.printed) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->text(), c.printed);
        }
    }
}

TEST(QuicKeys, OnlyPointsOfTheCurveAreKeys) {
    Key identity{};
    identity[0] = 1;  // the neutral point: small order, refused
    Key not_a_point{};
    not_a_point.fill(0xff);
    EXPECT_FALSE(quic::valid_key(identity));
    EXPECT_FALSE(quic::valid_key(not_a_point));
    EXPECT_FALSE(quic::valid_key(std::span<const std::uint8_t>(identity.data(), 31)));
    auto seed = random_seed();
    EXPECT_TRUE(quic::valid_key(quic::public_key_of(seed)));
    EXPECT_EQ(quic::public_key_of(seed), quic::public_key_of(seed));
}

// Both ends learn the other's key; with an outside loop too, driven by its
// own step and deadline.
TEST(QuicEndpoint, HandshakeWithPinnedKeysTellsEachSideTheOther) {
    for (bool outside_loop : {false, true}) {
        SCOPED_TRACE(outside_loop ? "outside loop" : "own thread");
        auto server_options = options();
        server_options.own_thread = !outside_loop;
        auto client_options = options();
        auto client_seed = client_options.seed;
        auto server = bound(server_options);
        ASSERT_TRUE(server);
        std::atomic<bool> stop{false};
        std::jthread loop;
        if (outside_loop)
            loop = std::jthread([&] {
                while (!stop) {
                    auto next = server->next_deadline();
                    auto cap = Clock::now() + 50ms;
                    server->poll_once(next && *next < cap ? *next : cap);
                }
            });
        client_options.accept = false;
        auto client = bound(client_options);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->public_key(), quic::public_key_of(client_seed));

        for (auto alpn : {quic::link_alpn, quic::sync_alpn}) {
            auto dialled = client->connect(server->local_address(), server->public_key(), alpn, in(5000ms));
            ASSERT_TRUE(dialled.has_value()) << dialled.error().text;
            auto accepted = server->accept(in(5000ms));
            ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
            EXPECT_EQ((*accepted)->peer(), client->public_key());
            EXPECT_EQ((*dialled)->peer(), server->public_key());
            EXPECT_EQ((*accepted)->alpn(), alpn);
            EXPECT_EQ((*dialled)->alpn(), alpn);
            Pair p{server, client, *accepted, *dialled};
            ping_pong(p);
        }
        stop = true;
        if (loop.joinable()) loop.join();
    }
}

// Windows far smaller than what travels: the bytes arrive only if each
// side's reading hands credit back.
// An endpoint bound to "[::]" serves and dials both families; one bound to
// IPv4 cannot dial IPv6.
TEST(QuicEndpoint, ADualStackEndpointReachesAndIsReachedOverIPv4) {
    auto server_options = options();
    server_options.bind = "[::]:0";
    auto server = bound(server_options);
    auto v4_options = options();
    v4_options.accept = false;
    auto v4_client = bound(v4_options);
    ASSERT_TRUE(server && v4_client);
    auto port = server->local_address().port();
    auto server_v4 = *quic::Address::parse("127.0.0.1:" + std::to_string(port));
    auto dialled = v4_client->connect(server_v4, server->public_key(), quic::link_alpn, in(5000ms));
    ASSERT_TRUE(dialled.has_value()) << dialled.error().text;
    auto accepted = server->accept(in(5000ms));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*accepted)->remote().text(), v4_client->local_address().text());
    EXPECT_EQ((*dialled)->remote().text(), server_v4.text());
    Pair p{server, v4_client, *accepted, *dialled};
    ping_pong(p);

    auto v6_only = v4_client->connect(*quic::Address::parse("[::1]:" + std::to_string(port)), server->public_key(),
                                      quic::link_alpn, in(1000ms));
    ASSERT_FALSE(v6_only.has_value());
    EXPECT_EQ(v6_only.error().kind, IoKind::invalid_input);

    // And the IPv6 endpoint dials an IPv4 one.
    auto v4_server_options = options();
    v4_server_options.bind = "127.0.0.1:0";
    auto v4_server = bound(v4_server_options);
    ASSERT_TRUE(v4_server);
    auto back = server->connect(v4_server->local_address(), v4_server->public_key(), quic::sync_alpn, in(5000ms));
    ASSERT_TRUE(back.has_value()) << back.error().text;
    auto there = v4_server->accept(in(5000ms));
    ASSERT_TRUE(there.has_value());
    EXPECT_EQ((*there)->peer(), server->public_key());
}

TEST(QuicEndpoint, StreamCarriesFourMebibytesBothWaysIntact) {
    auto small = [] {
        auto o = options();
        o.stream_window = 64 * 1024;
        o.connection_window = 256 * 1024;
        o.send_buffer = 128 * 1024;
        return o;
    };
    auto p = connected(small(), small());
    ASSERT_TRUE(p.at_client && p.at_server);
    constexpr std::size_t size = 4 << 20;
    const auto up = pattern(size, 1), down = pattern(size, 2);

    auto out = p.at_client->open_stream(in(3000ms));
    ASSERT_TRUE(out.has_value());
    // The stream exists at the server once its first bytes arrive.
    auto writer_up = std::async(std::launch::async, [&] {
        return out->send->write(up).has_value() && out->send->finish().has_value();
    });
    auto taken = p.at_server->accept_stream(in(5000ms));
    ASSERT_TRUE(taken.has_value()) << taken.error().text;
    auto writer_down = std::async(std::launch::async, [&] {
        return taken->send->write(down).has_value() && taken->send->finish().has_value();
    });
    auto got_up = std::async(std::launch::async, [&] { return read_all(*taken->recv, size + 1, in(15000ms)); });
    auto got_down = read_all(*out->recv, size + 1, in(15000ms));
    auto received_up = got_up.get();
    // A writer still waiting for credit (the fault this test is for) ends with the connection.
    p.at_client->close(0, "done");
    EXPECT_TRUE(writer_up.get());
    EXPECT_TRUE(writer_down.get());
    EXPECT_EQ(received_up.size(), size);
    EXPECT_TRUE(received_up == up);
    EXPECT_EQ(got_down.size(), size);
    EXPECT_TRUE(got_down == down);
}

// The host's way: write the reply, finish, and let the stream go while its
// tail is still on its way; the asking side, which never finishes its own
// half, still reads every byte.
TEST(QuicEndpoint, AFinishedStreamDroppedByItsWriterDeliversItsTail) {
    auto p = connected(options(), options());
    ASSERT_TRUE(p.at_client && p.at_server);
    const auto reply = pattern(1 << 20, 3);
    auto out = p.at_client->open_stream(in(3000ms));
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->send->write("ask").has_value());
    {
        auto taken = p.at_server->accept_stream(in(3000ms));
        ASSERT_TRUE(taken.has_value()) << taken.error().text;
        EXPECT_EQ(read_all(*taken->recv, 3, in(3000ms)), "ask");
        ASSERT_TRUE(taken->send->write(reply).has_value());
        ASSERT_TRUE(taken->send->finish().has_value());
    }
    auto got = read_all(*out->recv, reply.size() + 1, in(10000ms));
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
}

// Eight streams at once under small windows, each with its own bytes, then
// more streams one after another than the peer allows open at a time: each
// finished stream gives its place back.
TEST(QuicEndpoint, StreamsRunSideBySideAndFinishedOnesGiveTheirPlaceBack) {
    auto small = [] {
        auto o = options();
        o.stream_window = 32 * 1024;
        o.connection_window = 128 * 1024;
        return o;
    };
    auto p = connected(small(), small());
    ASSERT_TRUE(p.at_client && p.at_server);
    constexpr int streams = 8;
    constexpr std::size_t size = 256 * 1024;
    std::vector<std::future<bool>> asks;
    for (int i = 0; i < streams; ++i) {
        asks.push_back(std::async(std::launch::async, [&, i] {
            auto out = p.at_client->open_stream(in(3000ms));
            if (!out) return false;
            auto mine = pattern(size, 10 + i);
            if (!out->send->write(mine) || !out->send->finish()) return false;
            return read_all(*out->recv, size + 1, in(15000ms)) == mine;  // echoed back
        }));
    }
    std::vector<std::future<void>> echoes;
    for (int i = 0; i < streams; ++i) {
        auto taken = p.at_server->accept_stream(in(5000ms));
        ASSERT_TRUE(taken.has_value()) << taken.error().text;
        echoes.push_back(std::async(std::launch::async, [duplex = *taken] {
            auto got = read_all(*duplex.recv, size + 1, in(15000ms));
            (void)duplex.send->write(got);
            (void)duplex.send->finish();
        }));
    }
    for (auto& ask : asks) EXPECT_TRUE(ask.get());
    for (auto& echo : echoes) echo.get();

    for (int i = 0; i < 150; ++i) {
        ping_pong(p);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Replies whose last bytes all arrived (so the stream is over for QUIC)
// before the reader took them: each one's share of the connection's window
// must come back when it is read, or the next reply finds no room.
TEST(QuicEndpoint, ATailReadAfterItsStreamEndedGivesItsWindowBack) {
    auto small = [] {
        auto o = options();
        o.stream_window = 64 * 1024;
        o.connection_window = 64 * 1024;
        return o;
    };
    auto p = connected(small(), small());
    ASSERT_TRUE(p.at_client && p.at_server);
    const auto reply = pattern(48 * 1024, 4);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto out = p.at_client->open_stream(in(3000ms));
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(out->send->write("ask").has_value());
        ASSERT_TRUE(out->send->finish().has_value());
        auto taken = p.at_server->accept_stream(in(3000ms));
        ASSERT_TRUE(taken.has_value());
        ASSERT_EQ(read_all(*taken->recv, 4, in(3000ms)), "ask");
        ASSERT_TRUE(taken->send->write(reply).has_value());
        ASSERT_TRUE(taken->send->finish().has_value());
        // Time for the reply, its end and the acknowledgements to cross, so
        // QUIC closes the stream before a byte is read; were it slower, the
        // round would pass without reaching the fault, never fail wrongly.
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(read_all(*out->recv, reply.size() + 1, in(3000ms)) == reply);
    }
}

TEST(QuicEndpoint, AnotherKeyThanThePinnedOneFailsTheHandshake) {
    auto server = bound(options());
    auto client_options = options();
    client_options.accept = false;
    auto client = bound(client_options);
    ASSERT_TRUE(server && client);
    auto someone_else = quic::public_key_of(random_seed());
    auto dialled = client->connect(server->local_address(), someone_else, quic::link_alpn, in(5000ms));
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(dialled.error().text, "the other device's key is not the one expected");
    EXPECT_FALSE(server->accept(in(300ms)).has_value());

    // A pin that is no key at all is refused before anything is sent.
    Key identity{};
    identity[0] = 1;
    auto refused = client->connect(server->local_address(), identity, quic::link_alpn, in(5000ms));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoKind::invalid_input);
    EXPECT_EQ(client->connection_count(), 0u);
}

TEST(QuicEndpoint, AProtocolNotServedClosesWithNotAllowed) {
    struct Case {
        std::vector<std::string> served;
        std::string_view offered;
    };
    for (auto c : {Case{{std::string(quic::link_alpn), std::string(quic::sync_alpn)}, "tolvar/other/1"},
                   Case{{std::string(quic::link_alpn)}, quic::sync_alpn}}) {
        SCOPED_TRACE(c.offered);
        auto server_options = options();
        server_options.alpns = c.served;
        auto server = bound(server_options);
        auto client_options = options();
        client_options.accept = false;
        auto client = bound(client_options);
        ASSERT_TRUE(server && client);
        auto dialled = client->connect(server->local_address(), server->public_key(), c.offered, in(5000ms));
        std::optional<Closed> closed;
        if (dialled) {
            closed = (*dialled)->wait_closed(in(5000ms));
        } else {
            ADD_FAILURE() << "the handshake itself failed: " << dialled.error().text;
        }
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->kind, Closed::Kind::application);
        EXPECT_TRUE(closed->by_peer);
        EXPECT_EQ(closed->code, quic::not_allowed_code);
        EXPECT_EQ(closed->reason, "not allowed");
        EXPECT_FALSE(server->accept(in(200ms)).has_value());
    }
}

// Keep-alive holds a silent connection past its idle time; when the path
// goes dark, both sides end it on their own.
TEST(QuicEndpoint, IdleEndsTheConnectionOnBothSidesWhenThePeerVanishes) {
    auto server = bound(options(600ms, 150ms));
    ASSERT_TRUE(server);
    Relay relay(server->local_address());
    auto client_options = options(600ms, 150ms);
    client_options.accept = false;
    auto client = bound(client_options);
    ASSERT_TRUE(client);
    auto dialled = client->connect(relay.address(), server->public_key(), quic::link_alpn, in(5000ms));
    ASSERT_TRUE(dialled.has_value()) << dialled.error().text;
    auto accepted = server->accept(in(5000ms));
    ASSERT_TRUE(accepted.has_value());
    auto at_client = *dialled, at_server = *accepted;
    auto stream = at_client->open_stream(in(1000ms));
    ASSERT_TRUE(stream.has_value());

    EXPECT_FALSE(at_client->wait_closed(in(1500ms)).has_value()) << "closed while the peer was there";
    EXPECT_FALSE(at_server->closed().has_value());

    relay.drop = true;
    auto started = Clock::now();
    auto client_closed = at_client->wait_closed(in(5000ms));
    auto server_closed = at_server->wait_closed(in(5000ms));
    ASSERT_TRUE(client_closed.has_value());
    ASSERT_TRUE(server_closed.has_value());
    EXPECT_EQ(client_closed->kind, Closed::Kind::idle);
    EXPECT_EQ(server_closed->kind, Closed::Kind::idle);
    EXPECT_LT(Clock::now() - started, 4000ms);
    std::array<char, 8> buf{};
    auto read = stream->recv->read(buf, in(1000ms));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, IoKind::broken);
}

TEST(QuicEndpoint, ACloseCarriesItsCodeAndReasonToTheOtherSide) {
    enum class How { close, endpoint, drop };
    struct Case {
        const char* name;
        bool server_closes;
        How how;
        std::uint64_t code;
        std::string reason;
    };
    for (const auto& c : {Case{"client removes", false, How::close, 2, "removed"},
                          Case{"server pauses", true, How::close, 3, "paused"},
                          Case{"server endpoint stops", true, How::endpoint, 0, "bye"},
                          Case{"client lets go of its handle", false, How::drop, 0, "bye"}}) {
        SCOPED_TRACE(c.name);
        auto p = connected(options(), options());
        ASSERT_TRUE(p.at_client && p.at_server);
        auto& closer = c.server_closes ? p.at_server : p.at_client;
        auto& other = c.server_closes ? p.at_client : p.at_server;
        auto waiting = other->open_stream(in(1000ms));
        ASSERT_TRUE(waiting.has_value());
        if (c.how == How::endpoint)
            p.server->close();
        else if (c.how == How::close)
            closer->close(c.code, c.reason);
        else
            closer.reset();  // the connection's only handle
        auto seen = other->wait_closed(in(5000ms));
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->kind, Closed::Kind::application);
        EXPECT_TRUE(seen->by_peer);
        EXPECT_EQ(seen->code, c.code);
        EXPECT_EQ(seen->reason, c.reason);
        std::array<char, 8> buf{};
        auto read = waiting->recv->read(buf, in(1000ms));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, IoKind::broken);
        EXPECT_FALSE(waiting->send->write("late").has_value());
        if (closer) {
            ASSERT_TRUE(closer->closed().has_value());
            EXPECT_FALSE(closer->closed()->by_peer);
        }
        if (c.how == How::endpoint) {
            // The port is free again, and the closed endpoint takes nothing new.
            auto port = p.server->local_address().port();
            EXPECT_FALSE(p.server->accept(in(100ms)).has_value());
            auto again = options();
            again.bind = "127.0.0.1:" + std::to_string(port);
            EXPECT_TRUE(Endpoint::bind(again).has_value());
        }
    }
}

TEST(QuicEndpoint, DatagramsOfGarbageAreDroppedWithoutHarm) {
    auto p = connected(options(), options());
    ASSERT_TRUE(p.at_client && p.at_server);
    ASSERT_EQ(p.server->connection_count(), 1u);

    int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    auto to = p.server->local_address();
    auto send = [&](const std::string& bytes) {
        (void)::sendto(raw, bytes.data(), bytes.size(), 0, to.get(), to.length);
    };
    send("");
    for (std::uint32_t i = 0; i < 50; ++i) send(pattern(1 + i * 29, i));  // random headers of both forms
    // Initials that parse as such and decrypt to nothing.
    for (std::uint32_t i = 0; i < 20; ++i) {
        std::string initial = pattern(1200, 100 + i);
        const unsigned char head[] = {0xc0, 0, 0, 0, 1, 8};
        initial.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
        initial[14] = 8;     // source id length
        initial[23] = 0;     // no token
        initial[24] = 0x44;  // payload length 1100, a two-byte varint
        initial[25] = 0x4c;
        send(initial);
    }
    ::close(raw);

    // The socket keeps order: once a round trip is through, so is the garbage.
    ping_pong(p);
    EXPECT_EQ(p.server->connection_count(), 1u);
    EXPECT_FALSE(p.at_server->closed().has_value());

    auto client_options = options();
    client_options.accept = false;
    auto another = bound(client_options);
    ASSERT_TRUE(another);
    auto dialled = another->connect(to, p.server->public_key(), quic::link_alpn, in(5000ms));
    ASSERT_TRUE(dialled.has_value()) << dialled.error().text;
    auto accepted = p.server->accept(in(5000ms));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*accepted)->peer(), another->public_key());
    EXPECT_FALSE(p.server->accept(in(200ms)).has_value()) << "a garbage datagram became a connection";
}

}  // namespace
}  // namespace tolvar::testing
