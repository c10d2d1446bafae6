// Codes, QR texts, local addresses, the proofs' vectors (computed outside
// this code from the framing and the fixed labels) and the one open offer.
#include <gtest/gtest.h>

#include <thread>

#include "pairing.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link::pairing;

const std::string computer(64, 'a'), joiner(64, 'b');

TEST(PairingCode, TypedFormsNormalise) {
    struct Case { std::string in; std::optional<std::string> out; } cases[] = {
        {"ABCDEFGHJKMN", "ABCD-EFGH-JKMN"},
        {" abcd-efgh jkmn ", "ABCD-EFGH-JKMN"},
        {"a-b-c-d e\tf\u3000ghjkmn", "ABCD-EFGH-JKMN"},  // an ideographic space
        {"ABCDEFGHJKM", std::nullopt},
        {"ABCDEFGHJKMNP", std::nullopt},
        {"ABCDEFGHJKMO", std::nullopt},
        {"ABCDEFGHJKM0", std::nullopt},
        {"ABCDEFGHJKMI", std::nullopt},
        {"ABCDEFGHJKM\xc3\x89", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_code(c.in), c.out) << c.in;
}

TEST(PairingCode, NewCodesHaveTheShape) {
    auto a = new_code(), b = new_code();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 14u);
    EXPECT_EQ(normalize_code(*a), *a);
}

TEST(PairingProofs, GoldenVectors) {
    const std::string code = "ABCD-EFGH-JKMN";
    EXPECT_EQ(client_proof(code, computer, joiner), "bf9588536abf8843d6cd576fbc4cd85f0be5af8afdba1f513d24cf181224a58f");
    EXPECT_EQ(server_confirm(code, computer, joiner), "182dd922f85ca8eedc4e443bf0829fbff4119edc53882a0acff96b48b7d740d3");
    EXPECT_NE(server_confirm(code, joiner, computer), server_confirm(code, computer, joiner));
    EXPECT_EQ(discovery_tag(code), 13549609404400279228ull);
    auto tag = discovery_tag_bytes(code);
    EXPECT_EQ(tag[0], 0xbc);
    EXPECT_EQ(tag[7], 0xbc);
}

TEST(PairingAddresses, LocalIps) {
    struct Case { const char* ip; bool local, with_loopback; } cases[] = {
        {"10.1.2.3", true, true},        {"172.15.255.255", false, false}, {"172.16.0.0", true, true},
        {"172.31.255.255", true, true},  {"172.32.0.0", false, false},     {"192.168.1.1", true, true},
        {"169.254.1.1", true, true},     {"169.253.1.1", false, false},    {"8.8.8.8", false, false},
        {"127.0.0.1", false, true},      {"0.0.0.0", false, false},        {"fd12::1", true, true},
        {"fe80::1", false, false},       {"::1", false, true},             {"::ffff:192.168.1.1", true, true},
        {"2001:db8::1", false, false},
    };
    for (const auto& c : cases) {
        auto ip = IpAddress::parse(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(is_local_ip(*ip, false), c.local) << c.ip;
        EXPECT_EQ(is_local_ip(*ip, true), c.with_loopback) << c.ip;
    }
}

TEST(PairingPayload, ParsesAndKeepsOnlyUsableAddresses) {
    const std::string upper_id(64, 'A');
    auto p = Payload::parse_with("  tolvar-link/1|abcd-efgh-jkmn|" + upper_id +
                                     "|192.168.1.5:7000,8.8.8.8:1,127.0.0.1:9,192.168.1.6:0,[fd00::1]:80,junk \n",
                                 false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, "ABCD-EFGH-JKMN");
    EXPECT_EQ(p->id, computer);
    EXPECT_EQ(p->addrs, (std::vector<std::string>{"192.168.1.5:7000", "[fd00::1]:80"}));
    auto loop = Payload::parse_with("tolvar-link/1|ABCDEFGHJKMN|" + computer + "|192.168.1.5:7000,127.0.0.1:9", true);
    EXPECT_EQ(loop->addrs, (std::vector<std::string>{"192.168.1.5:7000", "127.0.0.1:9"}));

    EXPECT_TRUE(Payload::parse_with("tolvar-link/1|ABCDEFGHJKMN|" + computer, false)->addrs.empty());
    EXPECT_TRUE(Payload::parse_with("tolvar-link/1|ABCDEFGHJKMN|" + computer + "|", false)->addrs.empty());
    for (const auto& bad : {"tolvar-link/1|ABCDEFGHJKMN|" + computer + "||", "tolvar-link/1 |ABCDEFGHJKMN|" + computer,
                            "tolvar-link/2|ABCDEFGHJKMN|" + computer, "tolvar-link/1|ABCDEFGHJKM|" + computer,
                            "tolvar-link/1|ABCDEFGHJKMN|" + computer.substr(1), "tolvar-link/1|ABCDEFGHJKMN|" + computer + "a",
                            "tolvar-link/1|ABCDEFGHJKMN|" + std::string(63, 'a') + "g"})
        EXPECT_FALSE(Payload::parse_with(bad, true)) << bad;
    EXPECT_EQ(payload_text("ABCD-EFGH-JKMN", computer, {"10.0.0.1:5", "10.0.0.2:6"}),
              "tolvar-link/1|ABCD-EFGH-JKMN|" + computer + "|10.0.0.1:5,10.0.0.2:6");
}

struct Offer : ::testing::Test {
    Offers offers;
    Instant t0 = Instant{} + std::chrono::hours(1);
    std::string code;
    void SetUp() override { code = offers.open(t0)->code; }
    Redeem redeem(std::chrono::seconds at, std::string_view proof) { return offers.redeem(t0 + at, computer, joiner, proof); }
    std::string proof() const { return client_proof(code, computer, joiner); }
};

TEST_F(Offer, FourWrongProofsLeaveItOpenTheFifthClosesIt) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::holds_alternative<Wrong>(redeem(std::chrono::seconds(i), "x")));
    auto right = proof();
    std::string upper = right;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(std::holds_alternative<Closed>(redeem(std::chrono::seconds(5), upper)));
    EXPECT_TRUE(std::holds_alternative<Closed>(redeem(std::chrono::seconds(6), right)));
    EXPECT_FALSE(offers.is_open(t0 + std::chrono::seconds(6)));
}

TEST_F(Offer, ExpiresAtThreeHundredSecondsAndRedeemsOnce) {
    EXPECT_TRUE(offers.is_open(t0 + std::chrono::seconds(299)));
    EXPECT_FALSE(offers.is_open(t0 + std::chrono::seconds(300)));
    auto tag = discovery_tag_bytes(code);
    const std::string_view tag_text(reinterpret_cast<const char*>(tag.data()), 8);
    EXPECT_TRUE(offers.tag_matches(t0, tag_text));
    EXPECT_FALSE(offers.tag_matches(t0, tag_text.substr(0, 7)));
    EXPECT_FALSE(offers.tag_matches(t0 + std::chrono::seconds(300), tag_text));

    auto used = redeem(std::chrono::seconds(299), proof());
    ASSERT_TRUE(std::holds_alternative<Redeemed>(used));
    EXPECT_EQ(std::get<Redeemed>(used).code, code);
    EXPECT_TRUE(std::holds_alternative<Closed>(redeem(std::chrono::seconds(299), proof())));

    code = offers.open(t0)->code;
    EXPECT_TRUE(std::holds_alternative<Closed>(redeem(std::chrono::seconds(300), proof())));
    EXPECT_FALSE(offers.is_open(t0));
}

TEST_F(Offer, ANewOfferRetiresTheOldCode) {
    const auto old = proof();
    auto old_tag = discovery_tag_bytes(code);
    code = offers.open(t0)->code;
    EXPECT_FALSE(offers.tag_matches(t0, std::string_view(reinterpret_cast<const char*>(old_tag.data()), 8)));
    EXPECT_TRUE(std::holds_alternative<Wrong>(redeem(std::chrono::seconds(1), old)));
    EXPECT_TRUE(std::holds_alternative<Redeemed>(redeem(std::chrono::seconds(1), proof())));
}

TEST_F(Offer, OfTwoRacingRedeemsOnePairs) {
    std::atomic<int> paired{0};
    std::vector<std::jthread> racers;
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&] {
            if (std::holds_alternative<Redeemed>(redeem(std::chrono::seconds(1), proof()))) ++paired;
        });
    racers.clear();
    EXPECT_EQ(paired.load(), 1);
}

}  // namespace
}  // namespace tolvar::testing
