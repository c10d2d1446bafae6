// The transport over real sockets: the exact request bytes, TCP and UNIX
// sockets, split and stalled responses, and the whole-body limits.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "engine/client.h"
#include "engine/http.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tolvar::engine;
using tolvar::testing::ScriptedConnection;
using tolvar::testing::ScriptedServer;

namespace {

EngineEndpoint tcp_endpoint(const ScriptedServer& server, std::string key = "k3y") {
    return EngineEndpoint{std::move(key), std::nullopt, server.port()};
}

std::string read_all(EngineConnection& connection) {
    auto body = read_body(connection, 1000, 1 << 20);
    EXPECT_TRUE(body) << (body ? "" : body.error().text);
    return body.value_or("");
}

}  // namespace

TEST(Transport, RequestBytesOverTcp) {
    ScriptedServer server([](ScriptedConnection& c) { c.send(tolvar::testing::http_response(200, "{}")); });
    auto connection = open_request(tcp_endpoint(server), "POST", "/tokenize", std::string("{\"content\":\"hi\"}"), 2s, 100ms);
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(read_all(*connection), "{}");
    EXPECT_EQ(connection->status(), 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, fmt::format("POST /tokenize HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer k3y\r\n"
                                           "Connection: close\r\nAccept: */*\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 16\r\n\r\n{{\"content\":\"hi\"}}",
                                           server.port()));
}

TEST(Transport, RequestBytesOverUnixSocketWithEmptyKey) {
    tolvar::testing::TempDir dir;
    const auto path = dir / "e.sock";
    ScriptedServer server([](ScriptedConnection& c) { c.send(tolvar::testing::http_response(200, "ok")); }, path);
    auto connection = open_request(EngineEndpoint{"", path.string(), 0}, "GET", "/health", std::nullopt, 2s, 100ms);
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(connection->kind(), SocketKind::unix_stream);
    EXPECT_EQ(read_all(*connection), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].raw,
              "GET /health HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer \r\nConnection: close\r\nAccept: */*\r\n\r\n");
}

TEST(Transport, RefusedSettings) {
    struct RefusedCase {
        EngineEndpoint endpoint;
        std::chrono::nanoseconds read_step;
        std::string text;
    };
    ScriptedServer server([](ScriptedConnection&) {});
    const std::vector<RefusedCase> cases = {
        {{"k", std::string("/tmp/a\0b", 8), 0}, 100ms, "paths must not contain interior null bytes"},
        {{"k", std::string(104, 'p'), 0}, 100ms, "path must be shorter than SUN_LEN"},
        {tcp_endpoint(server), 0ms, "cannot set a 0 duration timeout"},
    };
    for (const auto& c : cases) {
        auto connection = open_request(c.endpoint, "GET", "/health", std::nullopt, 2s, c.read_step);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().text, c.text);
        EXPECT_EQ(connection.error().kind, IoErrorKind::invalid_input);
    }
}

TEST(Transport, ConnectFailuresCarryTheSystemText) {
    // A port nothing listens on: bind one, note it, close it.
    std::uint16_t port;
    { ScriptedServer gone([](ScriptedConnection&) {}); port = gone.port(); }
    auto tcp = open_request(EngineEndpoint{"k", std::nullopt, port}, "GET", "/health", std::nullopt, 2s, 100ms);
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().text, std::strerror(ECONNREFUSED));

    tolvar::testing::TempDir dir;
    auto unix_missing = open_request(EngineEndpoint{"k", (dir / "none.sock").string(), 0}, "GET", "/health",
                                     std::nullopt, 2s, 100ms);
    ASSERT_FALSE(unix_missing);
    EXPECT_EQ(unix_missing.error().text, std::strerror(ENOENT));
}

TEST(Transport, ResponseSentOneByteAtATimeIsDecoded) {
    const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n";
    ScriptedServer server([&](ScriptedConnection& c) { c.send_in_pieces(response, 1, 1ms); });
    auto connection = open_request(tcp_endpoint(server), "GET", "/x", std::nullopt, 2s, 20ms);
    ASSERT_TRUE(connection);
    std::string body;
    std::size_t byte_steps = 0;
    for (;;) {
        ReadStep step = connection->next_chunk();
        if (step.is<ReadStep::Bytes>()) {
            body += step.as<ReadStep::Bytes>().bytes;
            ++byte_steps;
        } else if (step.is<ReadStep::End>()) {
            break;
        } else {
            ASSERT_TRUE(step.is<ReadStep::Idle>()) << step.as<IoError>().text;
        }
    }
    EXPECT_EQ(body, "abcde");
    EXPECT_GE(byte_steps, 2u) << "pieces are delivered as they come";
    EXPECT_TRUE(connection->next_chunk().is<ReadStep::End>()) << "a complete connection keeps answering End";
}

TEST(Transport, DroppedConnectionErrors) {
    struct DropCase {
        std::string sent;
        std::string text;
    };
    const std::vector<DropCase> cases = {
        {"HTTP/1.1 200 OK\r\nContent-", "connection closed before a response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "connection closed before the body was complete"},
    };
    for (const auto& c : cases) {
        ScriptedServer server([&](ScriptedConnection& conn) { conn.send(c.sent); });
        auto connection = open_request(tcp_endpoint(server), "GET", "/x", std::nullopt, 2s, 50ms);
        ASSERT_TRUE(connection);
        auto body = read_body(*connection, 100, 1 << 20);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().text, c.text);
        EXPECT_EQ(body.error().kind, IoErrorKind::unexpected_eof);
    }
}

TEST(Transport, ReadBodyByteCapIsInclusive) {
    for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
        const std::string body(size, 'b');
        ScriptedServer server([&](ScriptedConnection& c) { c.send(tolvar::testing::http_response(200, body)); });
        auto connection = open_request(tcp_endpoint(server), "GET", "/x", std::nullopt, 2s, 100ms);
        ASSERT_TRUE(connection);
        auto read = read_body(*connection, 100, 65536);
        if (size == 65536) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->size(), size);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text, "response body too large");
            EXPECT_EQ(read.error().kind, IoErrorKind::invalid_data);
        }
    }
}

TEST(Transport, IdleBudgetCountsConsecutiveSilentSteps) {
    // Silent server: 25 idle steps of 20 ms time the read out.
    ScriptedServer silent([](ScriptedConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        c.wait_for_client_close(5s);
    });
    auto stalled = open_request(tcp_endpoint(silent), "GET", "/x", std::nullopt, 2s, 20ms);
    ASSERT_TRUE(stalled);
    auto timed_out = read_body(*stalled, 25, 1024);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text, "response timed out");
    EXPECT_EQ(timed_out.error().kind, IoErrorKind::timed_out);

    // One byte every 60 ms (3 steps) never exhausts a budget of 25.
    ScriptedServer trickle([](ScriptedConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
        c.send_in_pieces("slowly", 1, 60ms);
    });
    auto slow = open_request(tcp_endpoint(trickle), "GET", "/x", std::nullopt, 2s, 20ms);
    ASSERT_TRUE(slow);
    auto body = read_body(*slow, 25, 1024);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "slowly");
}

TEST(Transport, IdleStepsFromLimits) {
    EXPECT_EQ(idle_steps(30s, 100ms), 300u);
    EXPECT_EQ(idle_steps(300s, 100ms), 3000u);
    EXPECT_EQ(idle_steps(50ms, 100ms), 1u) << "at least one step";
    EXPECT_EQ(idle_steps(0ms, 0ms), 1u);
    EXPECT_EQ(idle_steps(std::chrono::nanoseconds(1500000), std::chrono::nanoseconds(999999)), 1u);
}
