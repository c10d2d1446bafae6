// The link's primitives against vectors computed outside this code (the
// framing by hand, the seal with an independent AES-GCM), and the paired-
// device store on a real store file.
#include <gtest/gtest.h>

#include "chat_store/fixture.h"
#include "device_link/primitives.h"
#include "device_link/store.h"

namespace tolvar::testing {
namespace {

namespace dl = device_link;

TEST(LinkPrimitives, HexAndUnhex) {
    EXPECT_EQ(dl::hex(std::string_view("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(dl::unhex(""), dl::Bytes{});
    EXPECT_EQ(dl::unhex("0aFf"), (dl::Bytes{10, 255}));
    EXPECT_FALSE(dl::unhex("abc"));
    EXPECT_FALSE(dl::unhex("0g"));
}

TEST(LinkPrimitives, FramedDigestsMatchTheirVectors) {
    // One empty field hashes its four zero length bytes, not the empty string.
    EXPECT_EQ(dl::sha256_hex({""}), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
    EXPECT_EQ(dl::sha256_hex({"ab", "c"}), "f2939f903016e5bb29b1e4a61cdbd376220ca03a24180b39995f2d50f2e0a647");
    EXPECT_NE(dl::sha256_hex({"ab", "c"}), dl::sha256_hex({"a", "bc"}));
    EXPECT_EQ(dl::hex(dl::hmac_sha256("key", {"one", "two"})),
              "893e8a6e643edc2d0ce28a44a4ffea0b4c80a828ac8db33c2798f869395b869e");
}

TEST(LinkPrimitives, RandomBytesComeInTheAskedCount) {
    EXPECT_EQ(dl::random_bytes(0)->size(), 0u);
    auto a = dl::random_bytes(600), b = dl::random_bytes(600);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 600u);
    EXPECT_NE(*a, *b);
}

TEST(LinkPrimitives, SealOpensOnlyUnchanged) {
    std::string key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
    auto sealed = dl::aead_seal(key, "ctx", "hello");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(dl::hex(*sealed), "2c6a4cb9d22994eecdd96111da87279bea6cfa28bb");
    EXPECT_EQ(dl::as_text(*dl::aead_open(key, "ctx", dl::as_text(*sealed))), "hello");

    auto did_not_open = [&](std::string_view k, std::string_view ctx, std::string value) {
        auto opened = dl::aead_open(k, ctx, value);
        return opened ? std::string("opened") : opened.error().message();
    };
    const std::string text(dl::as_text(*sealed));
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto changed = text;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_EQ(did_not_open(key, "ctx", changed), "storage failure: a sealed value did not open") << "byte " << i;
    }
    EXPECT_EQ(did_not_open(key, "other", text), "storage failure: a sealed value did not open");
    EXPECT_EQ(did_not_open(key, "ctx", std::string(15, 'x')), "storage failure: a sealed value did not open");
    EXPECT_EQ(did_not_open(key.substr(1), "ctx", text),
              "storage failure: the sealing key is not a 32-byte AES-256 key");
    auto empty = dl::aead_seal(key, "ctx", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    EXPECT_EQ(dl::aead_open(key, "ctx", dl::as_text(*empty))->size(), 0u);
}

TEST(LinkPrimitives, CleanName) {
    const std::string letters(130, 'a');
    struct Case { std::string in, out; } cases[] = {
        {"", "Device"},
        {"   \t ", "Device"},
        {"\x01\x02\x7f", "Device"},
        {std::string(20, '\x01') + letters, std::string(60, 'a')},
        {"  Anna's phone  ", "Anna's phone"},
        {std::string("\xc3\xa9") + std::string(60, 'b'), std::string("\xc3\xa9") + std::string(59, 'b')},
        {"Ann\xc2\x85" "a", "Anna"},  // U+0085 is a control character
        // A peer's name never reorders or breaks what is shown around it.
        {"evil\u202Eenohp\u2028\u2066", "evilenohp"},
        // Joined emoji stay one picture; a joiner between letters draws nothing.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 phone", "\U0001F468\u200D\U0001F469\u200D\U0001F467 phone"},
        {"\U0001F3F3\uFE0F\u200D\U0001F308 tablet", "\U0001F3F3\uFE0F\u200D\U0001F308 tablet"},
        {"Ann\u200Da\u200D", "Anna"},
    };
    for (const auto& c : cases) EXPECT_EQ(dl::clean_name(c.in), c.out) << c.in;
}

struct Store : ::testing::Test {
    ChatStore store{true};
    std::int64_t now = 1000;
    dl::DeviceStore devices{store.db, [this] { return now; }};
    const std::string key = std::string(64, 'a');
};

TEST_F(Store, PairingAgainKeepsFirstTimeAddressAndKind) {
    auto first = devices.add_kind(key, dl::DeviceRole::client, "  Phone ", "10.0.0.2:5", dl::DeviceKind::phone);
    ASSERT_TRUE(first) << first.error().message();
    now = 2000;
    auto again = devices.add_kind(key, dl::DeviceRole::client, "New name", std::nullopt, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "New name");
    EXPECT_EQ(again->paired_at, 1000);
    EXPECT_EQ(again->addr, "10.0.0.2:5");
    EXPECT_EQ(again->kind, dl::DeviceKind::phone);
    EXPECT_EQ(json::dump(dl::to_json(*again)),
              R"({"role":"client","key":")" + key +
                  R"(","name":"New name","pairedAt":1000,"addr":"10.0.0.2:5","kind":"phone"})");
}

TEST_F(Store, ListsBothRolesInOrderAndDeletesCascade) {
    ASSERT_TRUE(devices.add_kind(key, dl::DeviceRole::server, "A", std::nullopt, std::nullopt));
    ASSERT_TRUE(devices.add_kind(key, dl::DeviceRole::client, "B", std::nullopt, std::nullopt));
    auto all = devices.list(std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].role, dl::DeviceRole::client);
    EXPECT_EQ((*all)[1].role, dl::DeviceRole::server);
    EXPECT_EQ((*all)[1].kind, dl::DeviceKind::computer);

    auto thread = store.thread("From B");
    store.run([&](db::Connection& c) -> Result<> {
        if (auto r = c.execute("INSERT INTO device_link_chat (peer_key, peer_role, remote_chat, thread_id) VALUES "
                               "(?1, 'client', 'c1', ?2)",
                               key, thread);
            !r)
            return std::unexpected(CoreError::from_sqlite(r.error()));
        return {};
    });
    EXPECT_EQ(devices.remove(key, dl::DeviceRole::client), true);
    EXPECT_EQ(devices.remove(key, dl::DeviceRole::client), false);
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM device_link_chat"), "0");
    EXPECT_EQ(devices.is_paired(key, dl::DeviceRole::server), true);
}

TEST_F(Store, OnlyTheExactOneSwitchesTheLinkOn) {
    EXPECT_FALSE(dl::switch_on(*store.db));
    for (auto [value, on] : {std::pair{"1", true}, {"1 ", false}, {"yes", false}, {"0", false}}) {
        ASSERT_TRUE(dl::write_pref(*store.db, "enabled", value));
        EXPECT_EQ(dl::switch_on(*store.db), on) << value;
    }
}

}  // namespace
}  // namespace tolvar::testing
