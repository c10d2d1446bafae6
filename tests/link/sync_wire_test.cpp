// The sync frames' exact bytes, one golden body per kind; the edges of the
// limits in both directions; what the reader refuses; and a bounded fuzz
// run of the decoder over mutated frames.
#include <gtest/gtest.h>

#include <random>

#include "sync_wire.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link::sync_wire;

// Puts the body's size in front as four bytes, high byte first: a body of 300 bytes starts 00 00
// 01 2c. Each cast to char keeps the low eight bits of its shift. The body is not looked at, so
// broken ones can be wrapped in a correct envelope.
std::string framed(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out.append(body);
}

// Drops the four length bytes. A failed encode is reported and gives an empty string, so the
// caller's comparison still runs; the text after << is evaluated only when the check fails, which
// is why error() may be named there.
std::string body_of(const SyncFrame& frame) {
    auto bytes = encode(frame);
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes ? bytes->substr(4) : std::string();
}

FrameError decode_error(std::string_view body) {
    auto got = decode(framed(body));
    EXPECT_FALSE(got) << body;
    return got ? FrameError{} : got.error();
}

// proto, epoch and schema_rev are left at their defaults, which the golden body shows as 1. Other
// tests edit this Hello's text by searching for pieces such as "role":"server" and [0,17, so a
// value changed here must be changed there too.
Hello sample_hello() {
    Hello h;
    h.device_id = "0123456789abcdef0123456789abcdef";
    h.name = "Ann's \"laptop\"\n\x01\x7f é";
    h.kind = "computer";
    h.role = SyncRole::server;
    h.caps = {"chats", "memory"};
    h.now_ms = 1'766'000'000'000;
    h.registry_hash = "00ff00ff00ff00ff";
    h.allow_sync = true;
    for (std::uint8_t i = 0; i < 16; ++i) h.session_nonce[i] = static_cast<std::uint8_t>(i * 17);
    h.person_proof = "ab";
    h.addrs = {"192.0.2.1:4433"};
    h.key_epoch = 1;
    h.removed = {RemovedDevice{"dd", 2, "ee"}, RemovedDevice{"ff", 3, std::nullopt}};
    h.group_names = {"Ann's laptop"};
    h.last_sync_any = -5;
    h.relationship = Relationship::guest;
    h.my_max_seq = 18'446'744'073'709'551'615ull;
    h.pulled_seq = 7;
    h.has_key = true;
    h.key_id = "0011223344556677";
    h.want = true;
    return h;
}

// The lanes and columns are set out of name order, title before meta and title before id, while
// the golden body has them sorted by name.
Row live_row() {
    Row r;
    r.tbl = "thread";
    r.pk = "k";
    r.lanes["title"] = Lane{"65537", "d1", {{"title", std::string("T")}, {"id", std::string("k")}}};
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit the signed type before the minus is applied. monostate stands for null.
    r.lanes["meta"] = Lane{"2", "d2", {{"pinned", std::int64_t{-9'223'372'036'854'775'807 - 1}}, {"gone", std::monostate{}}}};
    return r;
}

struct Golden {
    SyncFrame frame;
    std::string_view body;
};

TEST(SyncWire, EachKindHasItsExactBytesAndReadsBack) {
    Row dead{"memory", "m", {}, Stamp{"0", "d3"}};
    // Each row is checked both ways, so the table also fixes which empty members are left out. A
    // missing tables, limit_rows or join_id is not written, nor are the refused list and count of
    // Ack{5}, while an empty known_removed is written as []. In the second Ack the count 3 is
    // larger than the one row listed, which is allowed. The Digest names thread before memory but
    // is written in name order.
    const Golden table[] = {
        {sample_hello(),
         R"({"t":"hello","proto":1,"device_id":"0123456789abcdef0123456789abcdef","epoch":1,)"
         R"("name":"Ann's \"laptop\"\n\u0001)" "\x7f" R"( é","kind":"computer","role":"server",)"
         R"("caps":["chats","memory"],"now_ms":1766000000000,"schema_rev":1,"registry_hash":"00ff00ff00ff00ff",)"
         R"("allow_sync":true,"session_nonce":[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255],)"
         R"("person_proof":"ab","addrs":["192.0.2.1:4433"],"key_epoch":1,)"
         R"("removed":[{"device_id":"dd","epoch":2,"removed_by":"ee"},{"device_id":"ff","epoch":3}],)"
         R"("group_names":["Ann's laptop"],"last_sync_any":-5,"relationship":"guest",)"
         R"("my_max_seq":18446744073709551615,"pulled_seq":7,"has_key":true,"key_id":"0011223344556677","want":true})"},
        {Tomb{{TombEntry{"thread", "a\x1f" "b", "131072", "d"}}},
         R"({"t":"tomb","entries":[{"tbl":"thread","pk":"a\u001fb","hlc":"131072","dev":"d"}]})"},
        {Pull{42, std::nullopt, std::nullopt}, R"({"t":"pull","after":42})"},
        {Pull{0, std::vector<std::string>{"thread"}, 250u}, R"({"t":"pull","after":0,"tables":["thread"],"limit_rows":250})"},
        {Batch{{live_row(), dead}, 9, true},
         R"({"t":"batch","rows":[{"tbl":"thread","pk":"k","lanes":{"meta":{"hlc":"2","dev":"d2","cols":)"
         R"({"gone":null,"pinned":-9223372036854775808}},"title":{"hlc":"65537","dev":"d1","cols":{"id":"k","title":"T"}}}},)"
         R"({"tbl":"memory","pk":"m","lanes":{},"deleted":{"hlc":"0","dev":"d3"}}],"upto_seq":9,"more":true})"},
        {RowPart{"message", "p", 1, 3, "xyz"}, R"({"t":"row_part","tbl":"message","pk":"p","part":1,"of":3,"data":"xyz"})"},
        {Ack{5}, R"({"t":"ack","pulled_seq":5})"},
        {Ack{6, {RefusedRow{"commitment", "c1", "what holds a bell"}}, 3},
         R"({"t":"ack","pulled_seq":6,"refused":[{"tbl":"commitment","pk":"c1","reason":"what holds a bell"}],"refused_count":3})"},
        {Digest{{{"thread", TableDigest{3, "ab"}}, {"memory", TableDigest{0, ""}}}},
         R"({"t":"digest","tables":{"memory":{"count":0,"xor":""},"thread":{"count":3,"xor":"ab"}}})"},
        {KeyOffer{"o1", "k1", 1, -1, "t1"}, R"({"t":"key_offer","offer_id":"o1","key_id":"k1","epoch":1,"expires_ms":-1,"tag":"t1"})"},
        {KeyAccept{"o1", "t2"}, R"({"t":"key_accept","offer_id":"o1","tag":"t2"})"},
        {KeyDecline{"o1"}, R"({"t":"key_decline","offer_id":"o1"})"},
        {KeyDeliver{"o1", "k1", 2, "5e", "t3"},
         R"({"t":"key_deliver","offer_id":"o1","key_id":"k1","epoch":2,"sealed_key":"5e","tag":"t3"})"},
        {KeyChange{3, "k2", "5f", {"d9"}, "t4", std::nullopt},
         R"({"t":"key_change","epoch":3,"new_key_id":"k2","sealed_key":"5f","known_removed":["d9"],"tag":"t4"})"},
        {KeyChange{3, "k2", "5f", {}, "t4", std::string("j")},
         R"({"t":"key_change","epoch":3,"new_key_id":"k2","sealed_key":"5f","known_removed":[],"tag":"t4","join_id":"j"})"},
        {Bye{"done"}, R"({"t":"bye","reason":"done"})"},
        {Refused{"clock", "off \\ by"}, R"({"t":"refused","reason":"clock","message":"off \\ by"})"},
    };
    // 17 rows cover 14 kinds, since pull, ack and key_change have two each and a set counts a kind
    // once. A new kind needs a row here and a higher number at the end.
    std::set<Kind> kinds;
    for (const auto& [frame, body] : table) {
        kinds.insert(frame.kind());
        EXPECT_EQ(body_of(frame), body);
        auto back = decode(framed(body));
        ASSERT_TRUE(back) << body << ": " << back.error().text();
        EXPECT_EQ(*back, frame) << body;
    }
    EXPECT_EQ(kinds.size(), 14u);
}

// In the first body t comes last and there are spaces around the object, so the reader cannot
// count on knowing the kind first. null for an optional member reads the same as leaving it out.
TEST(SyncWire, TheReaderTakesAnyOrderAndSkipsUnknownMembers) {
    auto got = decode(framed(R"( {"limit_rows":null,"zzz":{"a":[1.5]},"after":3,"tables":null,"t":"pull"} )"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->as<Pull>(), (Pull{3, std::nullopt, std::nullopt}));

    // Column values: every JSON value is taken in one of the three forms;
    // inside a map a repeated name keeps its last value.
    auto batch = decode(framed(
        R"({"t":"batch","upto_seq":1,"more":false,"rows":[{"tbl":"x","pk":"p","lanes":{"row":{"hlc":"1","dev":"d","cols":{)"
        R"("f":2.5,"big":1e21,"tiny":1e-7,"yes":true,"no":false,"arr":[1,{"b":2}],"o":{"k":"v"},"dup":1,"dup":"last"}},)"
        R"("row":{"hlc":"2","dev":"e","cols":{}}}}]})"));
    ASSERT_TRUE(batch) << batch.error().text();
    const auto& lane = batch->as<Batch>().rows.at(0).lanes.at("row");
    EXPECT_EQ(lane.hlc, "2") << "the later lane of the same name wins";
    // Above, the second lane called row replaced the first as a whole, so nothing of the first
    // lane's columns could be checked there. This body sends that lane alone.
    auto first = decode(framed(
        R"({"t":"batch","upto_seq":1,"more":false,"rows":[{"tbl":"x","pk":"p","lanes":{"row":{"hlc":"1","dev":"d","cols":{)"
        R"("f":2.5,"big":1e21,"tiny":1e-7,"yes":true,"no":false,"arr":[1,{"b":2}],"o":{"k":"v"},"dup":1,"dup":"last"}}}}]})"));
    ASSERT_TRUE(first);
    // Booleans become 1 and 0. Numbers with a point or an exponent become text in plain decimal
    // form, so 1e21 is a 1 with 21 zeros and 1e-7 is 0.0000001. Arrays and objects become their
    // JSON text.
    const std::map<std::string, ColumnValue> want = {
        {"f", std::string("2.5")},  {"big", std::string("1000000000000000000000")}, {"tiny", std::string("0.0000001")},
        {"yes", std::int64_t{1}},   {"no", std::int64_t{0}},  {"arr", std::string(R"([1,{"b":2}])")},
        {"o", std::string(R"({"k":"v"})")}, {"dup", std::string("last")}};
    EXPECT_EQ(first->as<Batch>().rows.at(0).lanes.at("row").cols, want);
}

TEST(SyncWire, BadBodiesAreNotSyncFrames) {
    const std::string hello = body_of(sample_hello());
    auto without = [&](std::string_view member) {
        auto at = hello.find("\"" + std::string(member) + "\":");
        auto end = hello.find(",\"", at + 1);
        return hello.substr(0, at) + hello.substr(end + 1);
    };
    // Several bodies sit one past a type's range: 18446744073709551616 for after, 4294967296 for
    // limit_rows, 9223372036854775808 for expires_ms, 256 for a nonce byte. Types are strict: 1.0,
    // -1 and "1" are no unsigned integer, 0 is no boolean, and an hlc is text. Names are matched
    // by exact case, so Pull and Server are unknown. Replacing [0,17, by [17, leaves the nonce 15
    // bytes instead of 16.
    const std::string bodies[] = {
        "",
        "[]",
        "{}",
        R"({"after":1})",
        R"({"t":"ping"})",
        R"({"t":"Pull","after":1})",
        R"({"t":"pull","after":1,"t":"pull"})",
        R"({"t":"pull","after":1,"after":2})",
        R"({"t":"pull","after":1.0})",
        R"({"t":"pull","after":-1})",
        R"({"t":"pull","after":"1"})",
        R"({"t":"pull","after":18446744073709551616})",
        R"({"t":"pull","after":1,"limit_rows":4294967296})",
        R"({"t":"pull","after":1} x)",
        R"({"t":"pull","after":1,})",
        R"({"t":"ack","pulled_seq":1}{"t":"ack","pulled_seq":1})",
        R"({"t":"bye","reason":"\ud800"})",
        "{\"t\":\"bye\",\"reason\":\"\xff\"}",
        R"({"t":"key_offer","offer_id":"o","key_id":"k","epoch":1,"expires_ms":9223372036854775808,"tag":"t"})",
        R"({"t":"tomb","entries":[{"tbl":"a","pk":"b","hlc":1,"dev":"d"}]})",
        R"({"t":"tomb","entries":[{"tbl":"a","pk":"b","hlc":"1","dev":"d","dev":"e"}]})",
        R"({"t":"batch","rows":[{"tbl":"a","pk":"b","lanes":{"row":{"hlc":"1","dev":"d","dev":"e","cols":{}}}}],"upto_seq":1,"more":false})",
        R"({"t":"batch","rows":[{"tbl":"a","pk":"b","lanes":{"row":{"hlc":"1","dev":"d","cols":{"c":18446744073709551615}}}}],"upto_seq":1,"more":false})",
        R"({"t":"batch","rows":[],"upto_seq":1,"more":0})",
        R"({"t":"digest","tables":{"x":{"count":1,"xor":"a","count":2}}})",
        without("want"),
        without("session_nonce"),
        hello.substr(0, hello.find("\"role\":\"server\"")) + "\"role\":\"Server\"" +
            hello.substr(hello.find("\"role\":\"server\"") + 15),
        hello.substr(0, hello.find("[0,17,")) + "[256,17," + hello.substr(hello.find("[0,17,") + 6),
        hello.substr(0, hello.find("[0,17,")) + "[17," + hello.substr(hello.find("[0,17,") + 6),
        hello.substr(0, hello.find("\"pulled_seq\"")) + "\"pulled_seq\":1,\"pulled_seq\":1," +
            hello.substr(hello.find("\"has_key\"")),
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const auto& body : bodies) EXPECT_EQ(decode_error(body), FrameError::not_sync_frame()) << body;
}

TEST(SyncWire, TheEnvelopeIsExact) {
    // The sizes are passed because a string made from the bare literal would stop at its first
    // zero byte. Three bytes are not even a whole length, so the frame is truncated; four zero
    // bytes are a complete envelope with an empty body, which fails as no sync frame.
    EXPECT_EQ(decode(std::string("\0\0\0", 3)).error(), FrameError::truncated());
    EXPECT_EQ(decode(std::string("\0\0\0\0", 4)).error(), FrameError::not_sync_frame());
    // 00 10 00 01 is 1,048,577, one byte over. Only two body bytes follow, and the answer is still
    // too_large: the length is judged before the bytes present are counted.
    EXPECT_EQ(decode(std::string("\x00\x10\x00\x01{}", 6)).error(), FrameError::too_large("frame", 1'048'577, 1'048'576));
    EXPECT_EQ(decode(std::string("\x00\x10\x00\x01{}", 6)).error().text(),
              "frame is 1048577 bytes, over the 1048576-byte limit");
    auto ack = *encode(Ack{1});
    EXPECT_EQ(decode(ack + " ").error(), FrameError::truncated());
    EXPECT_EQ(decode(ack.substr(0, ack.size() - 1)).error(), FrameError::truncated());
    EXPECT_TRUE(decode(ack));

    Tomb big;
    // 40 bytes as written, 41 with its comma. With a limit of 1,048,576 the division below gives
    // 25,574 entries, 1,048,534 bytes with commas; the 30 set aside cover the 25 bytes around the
    // list, and one more entry would not fit.
    std::string one = R"({"tbl":"t","pk":"p","hlc":"1","dev":"d"})";
    // 1 MiB of tomb entries: the frame limit is the only bound of a tomb.
    const std::size_t entries = (max_body - 30) / (one.size() + 1);
    for (std::size_t i = 0; i < entries; ++i) big.entries.push_back({"t", "p", "1", "d"});
    ASSERT_EQ(check(big), std::nullopt);
    EXPECT_TRUE(encode(big));
    for (std::size_t i = 0; i < 2000; ++i) big.entries.push_back({"t", "p", "1", "d"});
    EXPECT_EQ(encode(big).error().what, "frame");
}

struct LimitCase {
    const char* name;
    SyncFrame frame;
    std::optional<FrameError> error;
};

TEST(SyncWire, FieldLimitsHoldInEncodeAndDecode) {
    auto hello_with = [](std::size_t addrs) {
        auto h = sample_hello();
        h.addrs.assign(addrs, "a");
        return h;
    };
    // All rows share one key; a batch takes them, since rows is a list and not a map. text is the
    // length of the one column, in letters that need no escape, so each adds one byte.
    auto batch_of = [](std::size_t rows, std::size_t text) {
        Batch b;
        for (std::size_t i = 0; i < rows; ++i)
            b.rows.push_back(Row{"t", "p", {{"row", Lane{"1", "d", {{"c", std::string(text, 'x')}}}}}, std::nullopt});
        return b;
    };
    // A row with an empty column, 74 bytes. An array of two takes 3 more for the brackets and the
    // comma, so the fill below is 786,432 - 3 - 148 = 786,281 letters, and extra moves it past the
    // limit by a known amount.
    const auto row_bytes = row_json(batch_of(1, 0).rows[0])->size();
    // Rows whose array is exactly 786,432 bytes, and one byte more.
    auto exact_batch = [&](std::size_t extra) {
        auto b = batch_of(2, 0);
        const std::size_t fill = max_rows_json - 3 - 2 * row_bytes + extra;
        std::get<std::string>(b.rows[0].lanes["row"].cols["c"]) = std::string(fill, 'y');
        return b;
    };
    // Many limits come in pairs, the last size allowed and the first refused. The 1001 rows carry
    // 800 letters each, about 876,000 bytes, so they break the byte limit too, and the count is
    // what gets reported. Parts count from 0, so with of 3 the highest is 2. An Ack's list is held
    // to 200 and also to its own refused_count: two rows against a count of 1 give too_many with 2
    // and 1. Accept and decline share one limit under the name key_reply.
    const LimitCase table[] = {
        {"six addresses", hello_with(6), std::nullopt},
        {"seven addresses", hello_with(7), FrameError::too_many("hello.addrs", 7, 6)},
        {"limit 1000", Pull{0, std::nullopt, 1000u}, std::nullopt},
        {"limit 0", Pull{0, std::nullopt, 0u}, std::nullopt},
        {"limit 1001", Pull{0, std::nullopt, 1001u}, FrameError::too_many("pull.limit_rows", 1001, 1000)},
        {"1000 rows", batch_of(1000, 0), std::nullopt},
        {"1001 rows", batch_of(1001, 800), FrameError::too_many("batch.rows", 1001, 1000)},
        {"rows at the byte limit", exact_batch(0), std::nullopt},
        {"rows over the byte limit", exact_batch(1), FrameError::too_large("batch.rows", 786'433, 786'432)},
        {"of 0", RowPart{"t", "p", 0, 0, ""}, FrameError::too_many("row_part.of", 0, 16)},
        {"of 17", RowPart{"t", "p", 0, 17, ""}, FrameError::too_many("row_part.of", 17, 16)},
        {"part 3 of 3", RowPart{"t", "p", 3, 3, ""}, FrameError::too_many("row_part.part", 3, 2)},
        {"data at the limit", RowPart{"t", "p", 15, 16, std::string(699'048, 'd')}, std::nullopt},
        {"data over", RowPart{"t", "p", 0, 1, std::string(699'049, 'd')}, FrameError::too_large("row_part.data", 699'049, 699'048)},
        {"32 removed", KeyChange{1, "k", "s", std::vector<std::string>(32, "d"), "t", std::nullopt}, std::nullopt},
        {"33 removed", KeyChange{1, "k", "s", std::vector<std::string>(33, "d"), "t", std::nullopt},
         FrameError::too_many("key_change.known_removed", 33, 32)},
        {"200 refused rows", Ack{1, std::vector<RefusedRow>(200, RefusedRow{"t", "p", "r"}), 900}, std::nullopt},
        {"201 refused rows", Ack{1, std::vector<RefusedRow>(201, RefusedRow{"t", "p", "r"}), 900},
         FrameError::too_many("ack.refused", 201, 200)},
        {"more named than counted", Ack{1, std::vector<RefusedRow>(2, RefusedRow{"t", "p", "r"}), 1},
         FrameError::too_many("ack.refused", 2, 1)},
        {"a reason at its bound", Ack{1, {RefusedRow{"t", "p", std::string(1024, 'r')}}, 1}, std::nullopt},
        {"a reason past its bound", Ack{1, {RefusedRow{"t", "p", std::string(1025, 'r')}}, 1},
         FrameError::too_large("ack.refused.reason", 1025, 1024)},
        // {"t":"key_accept","offer_id":"…","tag":""} is 41 bytes plus the id.
        {"accept of 128", KeyAccept{std::string(87, 'o'), ""}, std::nullopt},
        {"accept of 129", KeyAccept{std::string(88, 'o'), ""}, FrameError::too_large("key_reply", 129, 128)},
        {"decline over 128", KeyDecline{std::string(100, 'o')}, FrameError{FrameError::TooLarge, "key_reply", 0, 128}},
        {"offer over 256", KeyOffer{std::string(200, 'o'), "k", 1, 1, ""}, FrameError{FrameError::TooLarge, "key_offer", 0, 256}},
        {"deliver over 512", KeyDeliver{"o", "k", 1, std::string(500, 's'), "t"}, FrameError{FrameError::TooLarge, "key_deliver", 0, 512}},
        {"change over 2048", KeyChange{1, "k", std::string(2100, 's'), {}, "t", std::nullopt},
         FrameError{FrameError::TooLarge, "key_change", 0, 2048}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto bytes = encode(c.frame);
        if (!c.error) {
            ASSERT_TRUE(bytes) << bytes.error().text();
            auto back = decode(*bytes);
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(*back, c.frame);
            continue;
        }
        ASSERT_FALSE(bytes);
        // A TooLarge error with size 0 takes its size from the result. The variant is tested as
        // well because 0 is a real count for row_part.of, and that error must be compared as it
        // stands.
        auto want = *c.error;
        // The key frames' sizes follow from their texts; only the limit is fixed here.
        if (want.size == 0 && want.variant == FrameError::TooLarge) want.size = bytes.error().size;
        EXPECT_EQ(bytes.error(), want) << bytes.error().text();
        if (std::string_view(c.name) == "accept of 129") {
            EXPECT_EQ(bytes.error().text(), "key_reply is 129 bytes, over the 128-byte limit");
        }
    }
}

// The decoder refuses what the encoder would not write: bodies built by hand.
TEST(SyncWire, DecodeRunsTheSameChecks) {
    std::string addrs = R"("addrs":["a","a","a","a","a","a","a"])";
    auto hello = body_of(sample_hello());
    auto at = hello.find("\"addrs\":");
    // Cuts the sample's list from its name to the closing bracket and puts seven addresses there,
    // one over the limit of 6. The rest of the Hello stays valid, so nothing else can cause the
    // error.
    hello = hello.substr(0, at) + addrs + hello.substr(hello.find(']', at) + 1);
    EXPECT_EQ(decode_error(hello), FrameError::too_many("hello.addrs", 7, 6));
    EXPECT_EQ(decode_error(R"({"t":"pull","after":0,"limit_rows":1001})"), FrameError::too_many("pull.limit_rows", 1001, 1000));
    EXPECT_EQ(decode_error(R"({"t":"row_part","tbl":"t","pk":"p","part":3,"of":3,"data":""})"),
              FrameError::too_many("row_part.part", 3, 2));
    const std::string accept = R"({"t":"key_accept","offer_id":")" + std::string(88, 'o') + R"(","tag":""})";
    ASSERT_EQ(accept.size(), 129u);
    EXPECT_EQ(decode_error(accept), FrameError::too_large("key_reply", 129, 128));
    // Extra white space counts toward a key frame's limit.
    EXPECT_EQ(decode_error(R"({"t":"key_decline","offer_id":"o"})" + std::string(100, ' ')).what, "key_reply");
}

// What the reader takes and refuses where the text is not our own writer's:
// the forms a general JSON reader with the map rule would give.
TEST(SyncWire, ForeignTextReadsAsTheMapRuleSays) {
    const auto batch = [](std::string_view lanes) {
        return R"({"t":"batch","rows":[{"tbl":"t","pk":"p","lanes":)" + std::string(lanes) +
               R"(}],"upto_seq":1,"more":false})";
    };
    const auto batch_of = [](std::map<std::string, ColumnValue> cols) {
        return SyncFrame(Batch{{Row{"t", "p", {{"row", Lane{"1", "d", std::move(cols)}}}, std::nullopt}}, 1, false});
    };
    const std::string good = R"({"hlc":"1","dev":"d","cols":{"c":1}})";
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string body;
        std::optional<SyncFrame> want;
    };
    const Case table[] = {
        {R"( { "after" : 1 , "t" : "pull" } )", Pull{1, std::nullopt, std::nullopt}},
        {R"({"\u0074":"ack","pulled_seq":2})", Ack{2}},
        {R"({"t":"ack","pulled_seq":-0})", Ack{0}},
        {R"({"t":"ack","x":{"a":[1,{"b":null}],"c":"d"},"pulled_seq":3,"y":-0.5e3})", Ack{3}},
        // Unknown members are still held to the rule: "tables" at the top is a map.
        {R"({"t":"ack","tables":{"a":1,"a":2},"pulled_seq":4})", Ack{4}},
        {R"({"t":"ack","x":1,"x":1,"pulled_seq":4})", std::nullopt},
        {R"({"t":"ack","x":{"a":1,"a":2},"pulled_seq":4})", std::nullopt},
        {R"({"t":"ack","pulled_seq":4,"t":"ack"})", std::nullopt},
        // In a map the last value for a name stands, whatever came before it...
        {batch(R"({"row":5,"row":)" + good + "}"), batch_of({{"c", std::int64_t{1}}})},
        {batch(R"({"row":{"hlc":1},"row":)" + good + "}"), batch_of({{"c", std::int64_t{1}}})},
        {batch(R"({"row":)" + good + R"(,"row":{"hlc":"1"}})"), std::nullopt},
        {batch(R"({"row":5,"row":)" + good + R"(,"row":5})"), std::nullopt},
        // ...but a record inside the value it replaced still refuses a repeat.
        {batch(R"({"row":{"hlc":"1","hlc":"1","dev":"d","cols":{}},"row":)" + good + "}"), std::nullopt},
        {batch(R"({"row":{"hlc":"1","dev":"d","cols":{"a":-0,"b":true,"c":2.5E0,"d":{"x":1,"x":[2,{"y":3,"y":4}]},)"
               R"("e":"s","f":null,"g":false,"a":7}}})"),
         batch_of({{"a", std::int64_t{7}},
                   {"b", std::int64_t{1}},
                   {"c", std::string("2.5")},
                   {"d", std::string(R"({"x":[2,{"y":4}]})")},
                   {"e", std::string("s")},
                   {"f", std::monostate{}},
                   {"g", std::int64_t{0}}})},
        {batch(R"({"row":{"hlc":"1","dev":"d","cols":{"c":9223372036854775808}}})"), std::nullopt},
        // A column is six levels down: 123 nested arrays reach the depth limit, 124 pass it.
        {batch(R"({"row":{"hlc":"1","dev":"d","cols":{"c":)" + nested(123) + "}}}"),
         batch_of({{"c", nested(123)}})},
        {batch(R"({"row":{"hlc":"1","dev":"d","cols":{"c":)" + nested(124) + "}}}"), std::nullopt},
    };
    for (const auto& c : table) {
        auto got = decode(framed(c.body));
        if (!c.want) {
            EXPECT_EQ(got.error(), FrameError::not_sync_frame()) << c.body;
            continue;
        }
        ASSERT_TRUE(got) << c.body << ": " << got.error().text();
        EXPECT_EQ(*got, *c.want) << c.body;
    }

    // A row joined from pieces reads by the same rule from its own root.
    auto joined = row_from_json(R"({"lanes":{"row":{"hlc":"1","dev":"d","cols":{"c":1,"c":2}}},"pk":"p","tbl":"t"})");
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, (Row{"t", "p", {{"row", Lane{"1", "d", {{"c", std::int64_t{2}}}}}}, std::nullopt}));
    // A repeat inside an unknown member is refused as in a frame, and so is a second value after
    // the row.
    EXPECT_FALSE(row_from_json(R"({"tbl":"t","pk":"p","lanes":{},"x":{"a":1,"a":1}})"));
    EXPECT_FALSE(row_from_json(R"({"tbl":"t","pk":"p","lanes":{}} {})"));
}

// A row whose text is not Unicode, wherever in it, is read past and named;
// the other rows of its page read as they were sent. Outside a row, or in a
// row that is no row besides, the frame is still refused whole.
TEST(SyncWire, ARowWhoseTextIsNotUnicodeIsReadPastAndNamed) {
    auto row_with = [](std::string tbl, std::string pk, std::string column) {
        return Row{std::move(tbl), std::move(pk), {{"meta", Lane{"1", "d", {{std::move(column), std::string("@BAD@")}}}}},
                   std::nullopt};
    };
    // The placeholder, as written, is swapped for the bad text.
    auto spoiled = [](std::string body, std::string_view bad) {
        // Only the first placeholder is swapped, 5 being its length. That matters for the row t2,
        // where both the column's name and its value are @BAD@: the name comes first and is the
        // one spoiled. Callers frame the body after the swap, so the length fits the changed text.
        auto at = body.find("@BAD@");
        EXPECT_NE(at, std::string::npos);
        return at == std::string::npos ? body : body.replace(at, 5, bad);
    };
    struct Case {
        const char* what;
        Row row;
        std::string bad;
        std::string pk, reason;
        // True when the key itself cannot be read, so pk holds a place in the page instead of a
        // key.
        bool by_place = false;
    };
    // lone_high is six characters, a JSON escape, not the bytes of a surrogate. Cases such as \xff
    // put bad bytes straight into the body, and the two sorts get different reasons.
    const std::string lone_high = R"(\ud800)", not_utf8 = "(bytes that are not UTF-8)";
    const Case cases[] = {
        {"a lone high surrogate in a message's content", row_with("message", "m1", "content"), lone_high, "m1",
         "message.content is not Unicode text (lone leading surrogate in hex escape)"},
        {"a lone low surrogate in a chat title", row_with("thread", "t1", "title"), R"(a\udc00)", "t1",
         "thread.title is not Unicode text (lone trailing surrogate in hex escape)"},
        {"a high surrogate before a letter in a tag", row_with("thread_tag", "g1", "tag"), R"(\ud83dA)", "g1",
         "thread_tag.tag is not Unicode text (lone leading surrogate in hex escape)"},
        {"a raw \\xff in an alias", row_with("person_alias", "a1", "alias"), "x\xff", "a1",
         "person_alias.alias is not Unicode text " + not_utf8},
        {"an overlong slash in a message's content", row_with("message", "m2", "content"), "\xc0\xaf", "m2",
         "message.content is not Unicode text " + not_utf8},
        {"a cut sequence in a column's name", row_with("thread", "t2", "@BAD@"), "\xe2\x82", "t2",
         "thread.a column's name is not Unicode text " + not_utf8},
        {"a lone surrogate in the key", Row{"thread", "@BAD@", {}, std::nullopt}, lone_high, "row 2 of the page",
         "thread.pk is not Unicode text (lone leading surrogate in hex escape)", true},
        {"raw bytes in the key", Row{"thread", "@BAD@", {}, std::nullopt}, "\xfe", "row 2 of the page",
         "thread.pk is not Unicode text " + not_utf8, true},
    };
    const Row good = live_row();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The spoiled row stands between two good ones, which makes it row 2 and shows that
        // reading goes on after it. upto_seq and more come after the rows in the body, so they
        // show that the reader found its place again.
        auto got = decode(framed(spoiled(body_of(Batch{{good, c.row, good}, 4, true}), c.bad)));
        ASSERT_TRUE(got) << got.error().text();
        const auto& batch = got->as<Batch>();
        EXPECT_EQ(batch.rows, (std::vector<Row>{good, good}));
        EXPECT_EQ(batch.upto_seq, 4u);
        EXPECT_TRUE(batch.more);
        EXPECT_EQ(batch.unreadable, (std::vector<UnreadableRow>{{c.row.tbl, c.pk, c.reason, c.by_place}}));

        // The same row joined from pieces, by its own reader.
        auto joined = row_from_json(spoiled(*row_json(c.row), c.bad));
        // The error is itself optional, so it is checked before it is read. With no page around it
        // the row counts as row 1, so that place is expected here, not row 2.
        ASSERT_FALSE(joined);
        ASSERT_TRUE(joined.error());
        EXPECT_EQ(*joined.error(), (UnreadableRow{c.row.tbl, c.by_place ? "row 1 of the page" : c.pk, c.reason, c.by_place}));
    }

    // A tomb's entry and a piece of a row are read past and named by the
    // same rule, the other entries of the list read as sent.
    struct Named {
        const char* what;
        SyncFrame frame;
        std::string bad;
        UnreadableRow named;
    };
    const TombEntry sound{"thread", "t1", "65536", "d"};
    // A bad dev or hlc leaves the key readable, so the entry is named by it. With a bad key a
    // tomb's entry is named by its place, counted from 1, and a piece as the row sent in pieces,
    // since such a frame holds just one. The bad part can also follow good text, as in ab and then
    // \xff.
    const Named named[] = {
        {"a lone surrogate in a tomb's key", Tomb{{sound, TombEntry{"thread", "@BAD@", "1", "d"}, sound}}, lone_high,
         {"thread", "entry 2 of the tombs", "thread.pk is not Unicode text (lone leading surrogate in hex escape)", true}},
        {"raw bytes in a tomb's device", Tomb{{sound, TombEntry{"message", "m1", "1", "@BAD@"}, sound}}, "d\xff",
         {"message", "m1", "message.dev is not Unicode text " + not_utf8}},
        {"an overlong sequence in a tomb's clock", Tomb{{sound, TombEntry{"thread", "t2", "@BAD@", "d"}, sound}},
         "\xe0\x80\xaf", {"thread", "t2", "thread.hlc is not Unicode text " + not_utf8}},
        {"raw bytes in a piece's data", RowPart{"message", "m1", 1, 3, "ab@BAD@"}, "\xff",
         {"message", "m1", "message.data is not Unicode text " + not_utf8}},
        {"a lone surrogate in a piece's data", RowPart{"message", "m1", 0, 2, "@BAD@"}, R"(x\udc00)",
         {"message", "m1", "message.data is not Unicode text (lone trailing surrogate in hex escape)"}},
        {"an overlong sequence in a piece's data", RowPart{"message", "m1", 2, 3, "@BAD@"}, "\xc1\xbf",
         {"message", "m1", "message.data is not Unicode text " + not_utf8}},
        {"a lone surrogate in a piece's key", RowPart{"message", "@BAD@", 0, 2, "{"}, lone_high,
         {"message", "the row sent in pieces", "message.pk is not Unicode text (lone leading surrogate in hex escape)",
          true}},
    };
    for (const auto& c : named) {
        SCOPED_TRACE(c.what);
        auto got = decode(framed(spoiled(body_of(c.frame), c.bad)));
        ASSERT_TRUE(got) << got.error().text();
        if (c.frame.is<Tomb>()) {
            EXPECT_EQ(got->as<Tomb>().entries, (std::vector<TombEntry>{sound, sound}));
            EXPECT_EQ(got->as<Tomb>().unreadable, std::vector<UnreadableRow>{c.named});
            continue;
        }
        // A piece read past keeps its place among its row's pieces, and no data.
        const auto& piece = got->as<RowPart>();
        const auto& sent = c.frame.as<RowPart>();
        EXPECT_EQ(piece.unreadable, c.named);
        EXPECT_EQ(std::pair(piece.part, piece.of), std::pair(sent.part, sent.of));
        EXPECT_EQ(piece.data, "");
        // With a bad key pk cannot be the one sent, so it is compared only when the piece is named
        // by its key.
        if (!c.named.named_by_place) { EXPECT_EQ(piece.pk, sent.pk); }
    }
    // A sound piece comes back whole, unmarked.
    auto whole = decode(framed(body_of(RowPart{"message", "m1", 1, 3, "ab\u00e9"})));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->as<RowPart>(), (RowPart{"message", "m1", 1, 3, "ab\u00e9"}));

    const std::string bad_title = R"({"tbl":"thread","pk":"p","lanes":{"meta":{"hlc":"1","dev":"d","cols":{"title":"\ud800"}}}})";
    auto page = [](std::string rows) { return R"({"t":"batch","rows":[)" + rows + R"(],"upto_seq":1,"more":false})"; };
    // "t" last still finds a frame with a bad row.
    auto t_last = decode(framed("{\"rows\":[" + bad_title + R"(],"upto_seq":1,"more":false,"t":"batch"})"));
    // Here the rows are read before the kind is known, so the reader has to be able to name a bad
    // row afterwards.
    ASSERT_TRUE(t_last) << t_last.error().text();
    EXPECT_EQ(t_last->as<Batch>().unreadable.size(), 1u);

    // Refused whole: bad text outside a row, a bad row that is no row
    // besides, an escape or string that does not end.
    const std::string refused[] = {
        R"({"t":"bye","reason":"\ud800"})",
        "{\"t\":\"bye\",\"reason\":\"\xff\"}",
        R"({"t":"refused","reason":"\udc00","message":"m"})",
        page(R"({"tbl":"thread","pk":"p","pk":"q","lanes":{"meta":{"hlc":"1","dev":"d","cols":{"title":"\ud800"}}}})"),
        page(R"({"tbl":"thread","pk":"\ud800"})"),
        page(R"({"tbl":"thread","pk":"p","lanes":{"meta":{"hlc":1,"dev":"\ud800","cols":{}}}})"),
        page(R"({"tbl":"thread","pk":"p","lanes":{"meta":{"hlc":"1","dev":"d","cols":{"title":"\ud800\q"}}}})"),
        page(R"({"tbl":"thread","pk":"p","lanes":{"meta":{"hlc":"1","dev":"d","cols":{"title":"\ud800\u12"}}}})"),
        page(R"({"tbl":"thread","pk":"p","lanes":{"meta":{"hlc":"1","dev":"d","cols":{"title":"\ud800)" "\x01" R"("}}}})"),
        page(bad_title).substr(0, page(bad_title).find("\\ud800") + 7),
        page(bad_title + "," + bad_title).replace(page(bad_title + "," + bad_title).find("\"more\":false"), 12, "\"more\":0"),
        // A tomb's entry or a piece that is no record besides.
        R"({"t":"tomb","entries":[{"tbl":"thread","pk":"\ud800","hlc":"1"}]})",
        R"({"t":"tomb","entries":[{"tbl":"thread","pk":"\ud800","hlc":"1","dev":"d","dev":"d"}]})",
        R"({"t":"row_part","tbl":"message","pk":"m","part":0,"data":"\ud800"})",
        R"({"t":"row_part","tbl":"message","pk":"m","part":"0","of":1,"data":"\ud800"})",
        R"({"t":"row_part","tbl":"message","pk":"m","part":0,"of":1,"data":"\ud800","data":""})",
    };
    for (const auto& body : refused) EXPECT_EQ(decode_error(body), FrameError::not_sync_frame()) << body;
}

// Mutated frames never crash the decoder, and whatever it accepts writes
// back to bytes that decode to the same frame.
TEST(SyncWire, FuzzedFramesDecodeOrFailCleanly) {
    std::vector<std::string> seeds;
    for (const SyncFrame& f : {SyncFrame(sample_hello()), SyncFrame(Batch{{live_row()}, 3, false}),
                               SyncFrame(Tomb{{TombEntry{"a", "b", "1", "d"}}}), SyncFrame(KeyChange{1, "k", "s", {"d"}, "t", "j"}),
                               SyncFrame(Digest{{{"t", TableDigest{1, "x"}}}}), SyncFrame(Pull{1, {{"a"}}, 5u})})
        seeds.push_back(*encode(f));
    // mt19937 gives the same numbers for a seed on every platform, so a failing round can be
    // repeated.
    std::mt19937 random(20261228);
    // JSON's own punctuation, digits, the letters of true, false and null, a control character and
    // pieces of UTF-8, so many edits leave something close to JSON.
    const std::string alphabet = "{}[]\":,0123456789-+.eEtrufalsn\\ \x1f\x80\xc3\xa9";
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // The first four bytes are left alone, and at stays inside the string as long as it
            // has more than four bytes, which the check at the end of this loop restores.
            const std::size_t at = 4 + random() % (bytes.size() - 4);
            // Overwrite one byte, erase up to 8, insert one, or repeat up to 15 in place. erase
            // stops at the end of the string by itself, and substr makes a copy, so the last
            // insert does not read from the string it changes.
            switch (random() % 4) {
                case 0: bytes[at] = alphabet[random() % alphabet.size()]; break;
                case 1: bytes.erase(at, 1 + random() % 8); break;
                case 2: bytes.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                default: bytes.insert(at, bytes.substr(at, std::min<std::size_t>(bytes.size() - at, random() % 16)));
            }
            // A string cut down to its four length bytes would make the next remainder divide by
            // zero, so it starts over from the Hello.
            if (bytes.size() < 5) bytes = seeds[0];
        }
        // Mostly keep the length right, so the body is what gets tested.
        if (random() % 8 != 0) bytes = framed(std::string_view(bytes).substr(4));
        auto frame = decode(bytes);
        if (!frame) continue;
        ++decoded;
        auto again = encode(*frame);
        ASSERT_TRUE(again) << again.error().text();
        auto back = decode(*again);
        ASSERT_TRUE(back);
        // Rows read past for their text are refused where they arrive, never written.
        if (frame->is<Batch>()) frame->as<Batch>().unreadable.clear();
        // back was read from freshly written bytes and has no such marks, so they are taken off
        // frame too before the two are compared.
        if (frame->is<Tomb>()) frame->as<Tomb>().unreadable.clear();
        if (frame->is<RowPart>()) frame->as<RowPart>().unreadable.reset();
        EXPECT_EQ(*back, *frame);
    }
    // Without this the loop would pass even if every round were refused and nothing was written
    // back.
    EXPECT_GT(decoded, 0) << "some mutations stay valid frames";
}

}  // namespace
}  // namespace tolvar::testing
