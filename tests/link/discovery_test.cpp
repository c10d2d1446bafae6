// LAN discovery: the two datagram formats byte for byte and their refusals,
// then a real responder and real queries on 127.0.0.1 with targets the test
// sets, over the runtime's sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>

#include "device_link/primitives.h"
#include "discovery.h"
#include "pairing.h"
#include "runtime.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using namespace tolvar::link;
using namespace tolvar::link::discovery;

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key;
    key.fill(fill);
    return key;
}
std::string id_of(std::uint8_t fill) {
    auto key = key_of(fill);
    return device_link::hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}
std::array<std::uint8_t, 8> tag_of(std::string_view code) { return pairing::discovery_tag_bytes(code); }

TEST(DiscoveryDatagrams, QueriesHaveTheirExactShapeAndNothingElseReads) {
    const auto by_id = Query{Query::ById{key_of(0xAB)}}.encode();
    EXPECT_EQ(by_id, "TLVL1?\x01" + std::string(32, '\xAB'));
    const auto by_tag = Query{Query::ByTag{{1, 2, 3, 4, 5, 6, 7, 8}}}.encode();
    EXPECT_EQ(by_tag, std::string("TLVL1?\x02\x01\x02\x03\x04\x05\x06\x07\x08", 15));
    ASSERT_TRUE(Query::decode(by_id));
    EXPECT_EQ(std::get<Query::ById>(Query::decode(by_id)->v).key, key_of(0xAB));
    ASSERT_TRUE(Query::decode(by_tag));

    const std::string id_head("TLVL1?\x01", 7), tag_head("TLVL1?\x02", 7);
    const std::string refused[] = {
        id_head + std::string(31, 'k'),           id_head + std::string(33, 'k'),
        tag_head + std::string(7, 't'),           tag_head + std::string(9, 't'),
        std::string("TLVL1!\x01", 7) + std::string(32, 'k'),  // an answer's header
        std::string("TLVX1?\x01", 7) + std::string(32, 'k'),  // the wrong magic
        std::string("TLVL1?\x03", 7) + std::string(32, 'k'),  // no such kind
        id_head + std::string(8, 't'),            // a tag's length under the id's kind
        "TLVL1?",                                 "",
    };
    for (const auto& bytes : refused) EXPECT_FALSE(Query::decode(bytes)) << bytes.size();
}

TEST(DiscoveryDatagrams, RepliesAreCompactJsonCappedAt1400Bytes) {
    const Reply reply{id_of(0x11), {"192.168.1.5:4433", "[fd12::1]:4433"}};
    auto bytes = reply.encode();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "TLVL1!{\"id\":\"" + id_of(0x11) + "\",\"addrs\":[\"192.168.1.5:4433\",\"[fd12::1]:4433\"]}");
    auto back = Reply::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, reply.id);
    EXPECT_EQ(back->addrs, reply.addrs);

    // Header 6 + JSON 86 + one address of L bytes.
    auto sized = [&](std::size_t l) { return Reply{id_of(0x11), {std::string(l, 'x')}}.encode(); };
    ASSERT_TRUE(sized(1308));
    EXPECT_EQ(sized(1308)->size(), 1400u);
    EXPECT_FALSE(sized(1309));

    const std::string id = id_of(0x11);
    struct Case { std::string bytes; bool reads; } cases[] = {
        {"TLVL1!{\"id\":\"" + id + "\",\"addrs\":[]} \n", true},           // white space after
        {"TLVL1!{\"addrs\":[],\"extra\":{\"id\":1},\"id\":\"" + id + "\"}", true},  // extra key, nested "id"
        {"TLVL1!{\"id\":\"" + id + "\",\"addrs\":[]}x", false},            // text after the object
        {"TLVL1!{\"id\":\"" + id + "\",\"addrs\":[]}{}", false},           // a second value
        {"TLVL1!{\"addrs\":[]}", false},                                   // no id
        {"TLVL1!{\"id\":\"" + id + "\"}", false},                          // no addrs
        {"TLVL1!{\"id\":\"a\",\"id\":\"" + id + "\",\"addrs\":[]}", false},  // a repeated id
        {"TLVL1!{\"id\":\"" + id + "\",\"addrs\":[],\"addrs\":[]}", false},
        {"TLVL1!{\"id\":7,\"addrs\":[]}", false},
        {"TLVL1!{\"id\":\"" + id + "\",\"addrs\":[7]}", false},
        {"TLVL1!", false},
        {"TLVL1", false},
        {"TLVL1?{\"id\":\"" + id + "\",\"addrs\":[]}", false},
        {"XLVL1!{\"id\":\"" + id + "\",\"addrs\":[]}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Reply::decode(c.bytes).has_value(), c.reads) << c.bytes;
}

TEST(DiscoverySettings, TheAppsTargetsAndTheTestSeam) {
    for (const char* name : {"TOLVAR_TEST_LINK_DISCOVERY", "TOLVAR_TEST_LINK_RESPONDER", "TOLVAR_TEST_LINK_LOOPBACK"}) ::unsetenv(name);
    auto app = discovery::settings();
    ASSERT_EQ(app.targets.size(), 2u);
    EXPECT_EQ(app.targets[0], udp::endpoint(asio::ip::make_address("239.192.109.114"), 41874));
    EXPECT_EQ(app.targets[1], udp::endpoint(asio::ip::make_address("255.255.255.255"), 41874));
    EXPECT_EQ(app.responder, udp::endpoint(asio::ip::make_address("0.0.0.0"), 41874));
    EXPECT_FALSE(app.allow_loopback);

    ::setenv("TOLVAR_TEST_LINK_DISCOVERY", "127.0.0.1:5001,bad,[::1]:5002", 1);
    ::setenv("TOLVAR_TEST_LINK_RESPONDER", "127.0.0.1:0", 1);
    ::setenv("TOLVAR_TEST_LINK_LOOPBACK", "1", 1);
    auto test = discovery::settings();
    for (const char* name : {"TOLVAR_TEST_LINK_DISCOVERY", "TOLVAR_TEST_LINK_RESPONDER", "TOLVAR_TEST_LINK_LOOPBACK"}) ::unsetenv(name);
    EXPECT_EQ(test.targets, (std::vector<udp::endpoint>{udp::endpoint(asio::ip::make_address("127.0.0.1"), 5001),
                                                        udp::endpoint(asio::ip::make_address("::1"), 5002)}));
    EXPECT_EQ(test.responder, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(test.allow_loopback);
}

// A responder on 127.0.0.1 with a port of the system's choosing.
struct Responder {
    udp::endpoint at;
    runtime::Task task;
};
Responder start(runtime::Runtime& rt, bool allow_loopback, ReplyHandler handler) {
    auto socket = bind_responder(rt.context().get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!socket) {
        ADD_FAILURE() << "no responder: " << socket.error().message();
        return {};
    }
    auto at = socket->local_endpoint();
    return {at, rt.spawn(respond(std::move(*socket), allow_loopback, std::move(handler)))};
}

std::optional<Reply> ask_now(runtime::Runtime& rt, std::chrono::milliseconds timeout, Query query, std::vector<udp::endpoint> targets) {
    auto answer = rt.block_on(ask(timeout, std::move(query), std::move(targets)));
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? *answer : std::nullopt;
}

TEST(DiscoveryResponder, AnswersItsIdAndItsOpenOffersTagFromLocalSendersOnly) {
    runtime::Runtime rt;
    pairing::Offers offers;
    const std::string own = id_of(0x5A);
    auto handler = reply_handler(own, offers, [] { return std::vector<std::string>{"127.0.0.1:4433"}; });
    // Counts the queries that reached the handler: the malformed ones must not.
    auto handled = std::make_shared<std::atomic<int>>(0);
    auto loopback_local = start(rt, true, [handler, handled](const Query& q) {
        ++*handled;
        return handler(q);
    });
    auto loopback_foreign = start(rt, false, handler);
    const std::vector<udp::endpoint> targets{loopback_local.at};

    auto mine = ask_now(rt, 2s, Query{Query::ById{key_of(0x5A)}}, targets);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->id, own);
    EXPECT_EQ(mine->addrs, std::vector<std::string>{"127.0.0.1:4433"});
    EXPECT_FALSE(ask_now(rt, 150ms, Query{Query::ById{key_of(0x5B)}}, targets)) << "another device's id";
    // While loopback is not local, 127.0.0.1 gets nothing.
    EXPECT_FALSE(ask_now(rt, 150ms, Query{Query::ById{key_of(0x5A)}}, {loopback_foreign.at}));

    auto opened = offers.open(std::chrono::steady_clock::now());
    ASSERT_TRUE(opened);
    auto by_tag = ask_now(rt, 2s, Query{Query::ByTag{tag_of(opened->code)}}, targets);
    ASSERT_TRUE(by_tag);
    EXPECT_EQ(by_tag->id, own);
    EXPECT_FALSE(ask_now(rt, 150ms, Query{Query::ByTag{tag_of("ABCD-EFGH-JKMN")}}, targets)) << "another code's tag";
    offers.close();
    EXPECT_FALSE(ask_now(rt, 150ms, Query{Query::ByTag{tag_of(opened->code)}}, targets)) << "a closed offer";

    // Malformed queries get no answer and leave the responder answering.
    const int before = handled->load();
    {
        asio::io_context io;
        udp::socket raw(io, udp::endpoint(udp::v4(), 0));
        raw.set_option(asio::socket_base::receive_buffer_size(1 << 16));
        const std::string bad[] = {"TLVL1?\x01" + std::string(31, '\x5A'), "TLVL1!\x01" + std::string(32, '\x5A'),
                                   std::string(200, 'x')};
        for (const auto& b : bad) raw.send_to(asio::buffer(b), loopback_local.at);
        raw.non_blocking(true);
        std::array<char, 1500> buffer;
        udp::endpoint from;
        std::error_code ec;
        // The good query goes last; the first datagram back must answer it.
        const auto good = Query{Query::ById{key_of(0x5A)}}.encode();
        raw.send_to(asio::buffer(good), loopback_local.at);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        std::size_t n = 0;
        do {
            n = raw.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
        } while (ec == asio::error::would_block && std::chrono::steady_clock::now() < deadline);
        ASSERT_FALSE(ec) << ec.message();
        auto reply = Reply::decode(std::string_view(buffer.data(), n));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, own);
    }
    // The responder takes datagrams in order, so all were read by now.
    EXPECT_EQ(handled->load(), before + 1) << "a malformed query reached the handler";
    loopback_local.task.abort();
    loopback_foreign.task.abort();
}

// A code's query is answered only while this device is discoverable; a
// query by its own id, which only a paired device can make, either way.
TEST(DiscoveryResponder, AnswersACodeOnlyWhileDiscoverable) {
    runtime::Runtime rt;
    pairing::Offers offers;
    const std::string own = id_of(0x5A);
    auto visibility = std::make_shared<Visibility>();
    auto server = start(rt, true, reply_handler(own, offers, [] { return std::vector<std::string>{"127.0.0.1:4433"}; },
                                                visibility));
    const std::vector<udp::endpoint> targets{server.at};
    auto opened = offers.open(std::chrono::steady_clock::now());
    ASSERT_TRUE(opened);
    const Query code{Query::ByTag{tag_of(opened->code)}};

    EXPECT_FALSE(ask_now(rt, 150ms, code, targets)) << "hidden";
    EXPECT_TRUE(ask_now(rt, 2s, Query{Query::ById{key_of(0x5A)}}, targets)) << "its own id, hidden";
    visibility->show_for(std::chrono::seconds(300), std::chrono::steady_clock::now());
    EXPECT_EQ(visibility->left(std::chrono::steady_clock::now()), std::chrono::seconds(300));
    auto found = ask_now(rt, 2s, code, targets);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, own);
    visibility->hide();
    EXPECT_FALSE(ask_now(rt, 150ms, code, targets)) << "hidden again";
    // Shown for a span that is over is hidden too.
    visibility->show_for(std::chrono::seconds(1), std::chrono::steady_clock::now() - std::chrono::seconds(2));
    EXPECT_EQ(visibility->left(std::chrono::steady_clock::now()), std::chrono::seconds(0));
    EXPECT_FALSE(ask_now(rt, 150ms, code, targets)) << "its time ran out";
    server.task.abort();
}

TEST(DiscoveryAsk, TakesTheFirstMatchingReplyAndSkipsTheRest) {
    runtime::Runtime rt;
    // Devices that answer everything: the asking side must sort them.
    auto answering = [](std::string id) { return [id](const Query&) { return std::optional(Reply{id, {"10.0.0.2:1"}}); }; };
    auto other = start(rt, true, answering(id_of(0x01)));
    auto short_id = start(rt, true, answering(std::string(63, 'a')));
    auto wanted = start(rt, true, answering(id_of(0x02)));

    auto by_id = ask_now(rt, 2s, Query{Query::ById{key_of(0x02)}}, {other.at, short_id.at, wanted.at});
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->id, id_of(0x02));
    // By tag, any 64-character id will do, but not a 63-character one.
    auto by_tag = ask_now(rt, 2s, Query{Query::ByTag{}}, {short_id.at, wanted.at});
    ASSERT_TRUE(by_tag);
    EXPECT_EQ(by_tag->id, id_of(0x02));
    EXPECT_FALSE(ask_now(rt, 150ms, Query{Query::ByTag{}}, {short_id.at}));

    // No send succeeds (an IPv6 target from an IPv4 socket, or none at all):
    // none at once, not after the time-out.
    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask_now(rt, 10s, Query{Query::ByTag{}}, {udp::endpoint(asio::ip::make_address("::1"), 9)}));
    EXPECT_FALSE(ask_now(rt, 10s, Query{Query::ByTag{}}, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 2s);
    for (auto* r : {&other, &short_id, &wanted}) r->task.abort();
}

TEST(DiscoveryResponder, BindsWithoutSharingItsPort) {
    asio::io_context io;
    auto first = bind_responder(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(first);
    int reuse = -1;
    socklen_t size = sizeof reuse;
    ASSERT_EQ(::getsockopt(first->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
    EXPECT_EQ(reuse, 0);
    // Another program asking to share the port is refused.
    udp::socket sharer(io);
    sharer.open(udp::v4());
    sharer.set_option(asio::socket_base::reuse_address(true));
    std::error_code ec;
    sharer.bind(first->local_endpoint(), ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
    auto second = bind_responder(io.get_executor(), first->local_endpoint());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), asio::error::address_in_use);
}

}  // namespace
}  // namespace tolvar::testing
namespace tolvar::testing {
namespace {
// This machine's own address is no private one, so a datagram through the
// group would come from a sender the responder rightly ignores; the socket
// itself shows the join: joining again is refused as already done.
TEST(DiscoveryResponder, OnTheAnyAddressJoinsTheMulticastGroup) {
    auto joined = [](udp::socket& socket) {
        std::error_code ec;
        socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(std::string(multicast_group)),
                                                          asio::ip::address_v4::any()),
                          ec);
        return ec == asio::error::address_in_use;
    };
    asio::io_context io;
    auto any = bind_responder(io.get_executor(), udp::endpoint(asio::ip::address_v4::any(), 0));
    ASSERT_TRUE(any);
    EXPECT_TRUE(joined(*any));
    // On a named address there is no join.
    auto named = bind_responder(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(named);
    EXPECT_FALSE(joined(*named));
}
}  // namespace
}  // namespace tolvar::testing
