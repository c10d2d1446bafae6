// The person key's golden values (key id, proof, tags, sealed key) as an
// independent HMAC and AES-GCM computation gives them, the transcript's
// fixed form, and the stored record read and written through a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat_store/fixture.h"
#include "device_link/primitives.h"
#include "device_link/store.h"
#include "secrets/store.h"
#include "sync_keys.h"
#include "sync_labels.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link::sync_keys;
using tolvar::link::sync_wire::Hello;
using tolvar::link::sync_wire::KeyDeliver;

// Gives n consecutive raw byte values starting at from, so counting(32, 0xa0) is a0 to bf. With
// the default start the first byte is zero, which is why the text must be handled by length and
// not as a C string.
std::string counting(std::size_t n, std::uint8_t from = 0) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(from + i));
    return out;
}

Nonce nonce_from(std::uint8_t from) {
    Nonce n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(from + i);
    return n;
}

// Sets three fields and leaves the rest at Hello's defaults. plain_json spells those defaults out,
// so changing a default or adding a field to the transcript breaks the golden comparison.
Hello plain_hello(std::string device_id, std::string name) {
    Hello h;
    h.device_id = std::move(device_id);
    h.name = std::move(name);
    h.kind = "phone";
    return h;
}

// The transcript of one plain_hello, byte for byte, so field order and the lack of spaces matter.
// id and name go in unescaped: pass only text that JSON would leave as it is. Doubled braces are
// how fmt writes a single one.
std::string plain_json(std::string_view id, std::string_view name) {
    return fmt::format(
        R"({{"proto":1,"device_id":"{}","epoch":1,"name":"{}","kind":"phone","role":"client","caps":[],"now_ms":0,)"
        R"("schema_rev":1,"registry_hash":"","allow_sync":false,"session_nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
        R"("addrs":[],"key_epoch":0,"removed":[],"group_names":[],"relationship":"own","my_max_seq":0,"pulled_seq":0,)"
        R"("has_key":false,"want":false}})",
        id, name);
}

// The transcript of one side alone. hello_transcript is two of these joined with nothing between
// them.
std::string sync_wire_body(const Hello& h) { return link::sync_wire::hello_transcript_json(h); }

// One fixed session, built on first use and shared by the tests. The golden tags and the sealed
// text depend on these two keys and two nonces, so changing any of them means computing those
// values again.
const SessionBinding& binding() {
    static const SessionBinding b = SessionBinding::build("dialler-key", "listener-key", nonce_from(0), nonce_from(16));
    return b;
}

// Comparing with fixed values catches a changed label, field order or framing, which a round trip
// would miss because both directions would change together.
TEST(SyncKeys, GoldenValues) {
    auto key = *PersonKey::from_secret(counting(32), 1, {});
    EXPECT_EQ(key.key_id(), "ea12ab2c4c06dbf8");

    const auto a = plain_hello("aa", "A"), b = plain_hello("bb", "B");
    // Passed as b, a and still expected as a then b, since "aa" sorts before "bb". Both ends can
    // so build the same text whichever Hello is their own.
    const auto transcript = hello_transcript(b, a);
    EXPECT_EQ(transcript, plain_json("aa", "A") + plain_json("bb", "B"));
    EXPECT_EQ(hello_transcript(a, b), transcript) << "the lower device id comes first either way";
    const std::string proof = "32f9aa53487a4a512dcf01bf6aa24601ee2db405866ba358319f5c0648e8e06c";
    EXPECT_EQ(key.proof(transcript), proof);
    EXPECT_TRUE(key.proof_matches(transcript, proof));

    EXPECT_EQ(accept_tag(binding(), "o1"), "22048da2288e100cd0c923287679cfbad125342a3a3520b07bfffcfcc19ec34d");
    EXPECT_EQ(offer_tag(binding(), "o1", "k1", 1, 1'767'000'000'000),
              "86103ededfcd45ec6ca6912af46e41eaa35ac0fe6f05a741250a712eac97e42f");
    const std::string sealed =
        "bd6c422f22398165f87d49eff64dbee2c4acb1ae1a18eeddd1ab9479f8e42eb95784e591917dd516881795e886c68b61";
    // The 96 hex characters are 48 bytes: the 32 byte secret and the 16 byte GCM tag. The text has
    // no room for a nonce, so the opening side has to arrive at it from the session and not from
    // the message. Equal inputs must also give equal text here.
    EXPECT_EQ(*binding().seal(key.secret(), deliver_context("o1", "k1", 1)), sealed);
    EXPECT_EQ(deliver_context("o1", "k1", 1), "tolvar-sync-key-deliver-1|o1|k1|1");
    EXPECT_EQ(deliver_tag(binding(), KeyDeliver{"o1", "k1", 1, sealed, ""}),
              "83cab497f9a88a228a3f94cc2482cb0b83c442c13cf4cdff5ea7a5dd1eaabaf8");
    EXPECT_EQ(*binding().open(sealed, deliver_context("o1", "k1", 1)), key.secret());
}

TEST(SyncKeys, ProofsHoldOnlyForTheirTranscript) {
    auto key = *PersonKey::generate(1, {});
    EXPECT_EQ(key.secret().size(), 32u);
    EXPECT_NE(key.secret(), PersonKey::generate(1, {})->secret());
    // The name mixes a quote, a newline, a control byte and a non-ASCII letter, as a proof covers
    // the exact bytes of the JSON. The space after \x02 also ends the escape, which would
    // otherwise take in any hex digits that follow.
    auto a = plain_hello("aa", "Ann's \"tab\"\n\x02 é"), b = plain_hello("bb", "B");
    EXPECT_NE(hello_transcript(a, b).find(R"("name":"Ann's \"tab\"\n\u0002 é")"), std::string::npos);
    const auto plain = hello_transcript(a, b);
    const auto proof = key.proof(plain);
    // A proof in the Hello, or a key id left out, changes nothing or leaves no trace.
    a.person_proof = proof;
    // The proof is computed over the transcript, so it can't be part of it: the receiver has to
    // rebuild the same text from a Hello that already carries the proof.
    EXPECT_EQ(hello_transcript(a, b), plain);
    EXPECT_EQ(plain.find("key_id"), std::string::npos);
    EXPECT_EQ(plain.find("null"), std::string::npos);

    std::string upper = proof;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Matching is on the exact lower-case text: upper case, nothing, 63 characters and 65
    // characters all fail. The last case is well formed but made for a transcript one space
    // longer.
    const std::string cases[] = {upper, "", proof.substr(0, 63), proof + "0", key.proof(plain + " ")};
    for (const auto& wrong : cases) EXPECT_FALSE(key.proof_matches(plain, wrong)) << wrong;
    EXPECT_FALSE(PersonKey::generate(1, {})->proof_matches(plain, proof)) << "another key";
    EXPECT_FALSE(PersonKey::from_secret(counting(31), 1, {"x"}));
    EXPECT_FALSE(PersonKey::from_secret(counting(33), 1, {}));

    // Equal device ids: the first given comes first.
    auto twin = plain_hello("aa", "Z");
    // The two calls give opposite orders, so no other field, such as the name, breaks the tie.
    // With equal ids the result depends on the order of the arguments.
    EXPECT_EQ(hello_transcript(a, twin), sync_wire_body(a) + sync_wire_body(twin));
    EXPECT_EQ(hello_transcript(twin, a), sync_wire_body(twin) + sync_wire_body(a));
}

TEST(SyncKeys, TagsAndSealsBelongToOneSessionAndOneUse) {
    // Differs from binding() in the first nonce alone.
    auto other = SessionBinding::build("dialler-key", "listener-key", nonce_from(1), nonce_from(16));
    // The same two keys with their roles exchanged, which shows that a binding depends on which
    // side is which.
    auto swapped = SessionBinding::build("listener-key", "dialler-key", nonce_from(0), nonce_from(16));
    EXPECT_NE(accept_tag(binding(), "o1"), accept_tag(other, "o1"));
    EXPECT_NE(accept_tag(binding(), "o1"), accept_tag(swapped, "o1"));
    // Equal field text under two labels, so a tag made for one use can't stand in for another.
    EXPECT_NE(binding().tag({link::sync_keys::labels::accept_tag, "o1"}),
              binding().tag({link::sync_keys::labels::offer_tag, "o1"}));
    // Field lengths are framed: moving a byte between fields changes the tag.
    EXPECT_NE(binding().tag({"ab", "c"}), binding().tag({"a", "bc"}));

    auto sealed = *binding().seal("secret", deliver_context("o1", "k1", 1));
    struct Case {
        std::string_view name;
        Result<std::string> opened;
        std::string text;
    };
    // Each row changes one thing against the seal above. "secret" seals to 22 bytes, or 44
    // characters; the 30 kept by the cut are still valid hex, so that row fails at opening. The
    // "not hex" row keeps the length at 44, so it is the bad character that is caught, with its
    // own message.
    const Case cases[] = {
        {"another offer", binding().open(sealed, deliver_context("o2", "k1", 1)), "a sealed value did not open"},
        {"another key id", binding().open(sealed, deliver_context("o1", "k2", 1)), "a sealed value did not open"},
        {"another epoch", binding().open(sealed, deliver_context("o1", "k1", 2)), "a sealed value did not open"},
        {"another session", other.open(sealed, deliver_context("o1", "k1", 1)), "a sealed value did not open"},
        {"cut short", binding().open(sealed.substr(0, 30), deliver_context("o1", "k1", 1)), "a sealed value did not open"},
        {"not hex", binding().open(sealed.substr(1) + "g", deliver_context("o1", "k1", 1)), "a sealed value was not hex text"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.opened) << c.name;
        // Asserted first because the next line dereferences the pointer.
        ASSERT_TRUE(c.opened.error().as<errors::StorageFailure>()) << c.name;
        EXPECT_EQ(c.opened.error().as<errors::StorageFailure>()->detail, c.text) << c.name;
    }
    // The right session and context still open the value, so the failures above came from the
    // changed parts and used nothing up.
    EXPECT_EQ(*binding().open(sealed, deliver_context("o1", "k1", 1)), "secret");
}

TEST(SyncKeys, TheStoredRecordReadsStrictly) {
    const std::string hex = device_link::hex(counting(32));
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool reads;
    };
    // The first four rows read: fields may come in any order, with spaces or an unknown field, as
    // a bare array, or with upper-case hex. The others are refused for a missing, repeated or
    // wrongly typed field, a secret of 31 or 33 bytes, a bad hex character, trailing text or a
    // wrong array length.
    const Case cases[] = {
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":["d1"]}})", hex), true},
        {fmt::format(R"( {{ "known_removed" : ["d1"], "x": {{"y":[]}}, "epoch":3, "secret_hex":"{}" }} )", hex), true},
        {fmt::format(R"(["{}",3,["d1"]])", hex), true},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":["d1"]}})", upper), true},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3}})", hex), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":"3","known_removed":[]}})", hex), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3.0,"known_removed":[]}})", hex), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":-3,"known_removed":[]}})", hex), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":[1]}})", hex), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"epoch":3,"known_removed":[]}})", hex), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":[]}})", hex.substr(2)), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":[]}})", hex + "00"), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":[]}})", hex.substr(1) + "z"), false},
        {fmt::format(R"({{"secret_hex":"{}","epoch":3,"known_removed":[]}} x)", hex), false},
        {fmt::format(R"(["{}",3])", hex), false},
        {fmt::format(R"(["{}",3,[],4])", hex), false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto key = read_stored_record(c.text);
        EXPECT_EQ(key.has_value(), c.reads) << c.text;
        // EXPECT_EQ doesn't stop the test, so a row that wrongly failed to read must not be
        // dereferenced here.
        if (key && c.reads) {
            EXPECT_EQ(key->secret(), counting(32));
            EXPECT_EQ(key->epoch(), 3u);
            EXPECT_EQ(key->known_removed(), std::vector<std::string>{"d1"});
        }
    }
}

// The name of a store's entry in the secret store is made from this id, which keeps two chat
// stores apart there.
std::string device_id(ChatStore& store) {
    return store.sql_text("SELECT value FROM device_link_pref WHERE key = 'device_id'");
}

TEST(SyncKeys, LoadAndSaveGoThroughTheSecretStore) {
    auto keys = secrets::migrating_store();
    ChatStore store, other;
    ASSERT_TRUE(load_person_key(*store.db, *keys));
    // Loading answers on two levels: the outer result says whether the lookup worked, the inner
    // one whether there is a key. The star checks the inner level.
    EXPECT_FALSE(*load_person_key(*store.db, *keys)) << "no entry is no key";
    auto key = *PersonKey::from_secret(counting(32, 0xa0), 2, {"gone"});
    ASSERT_TRUE(save_person_key(*store.db, *keys, key));
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM device_link_pref WHERE key = 'sync_person_key'"), "0");
    EXPECT_EQ(keys->get(person_key_item(device_id(store)))->value_or(""),
              fmt::format(R"({{"secret_hex":"{}","epoch":2,"known_removed":["gone"]}})", device_link::hex(counting(32, 0xa0))));
    auto loaded = load_person_key(*store.db, *keys);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE((*loaded)->same_secret(key));
    EXPECT_EQ((*loaded)->key_id(), key.key_id());
    EXPECT_EQ((*loaded)->known_removed(), key.known_removed());
    EXPECT_FALSE(*load_person_key(*other.db, *keys)) << "another store in the same keychain has a key of its own";

    // Two fields are missing and the secret is one byte long. The load still succeeds and reports
    // no key, just as for an absent entry.
    ASSERT_TRUE(keys->set(person_key_item(device_id(store)), "{\"secret_hex\":\"00\"}"));
    EXPECT_FALSE(*load_person_key(*store.db, *keys)) << "a damaged record is no key";
    store.db->release();
    // No star here: with the database released the outer result fails, so a store that can't be
    // reached is not taken for one without a key.
    EXPECT_FALSE(load_person_key(*store.db, *keys));
    auto failed = save_person_key(*store.db, *keys, key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the memory store is not available");
}

TEST(SyncKeys, ARecordKeptBesideTheSettingsMovesIntoTheSecretStore) {
    auto keys = secrets::migrating_store();
    ChatStore store(true);
    const auto secret = counting(32, 0x51);
    auto key = *PersonKey::from_secret(secret, 3, {});
    // Puts the record straight into the settings table, the place that move_stored_key empties.
    ASSERT_TRUE(device_link::write_pref(*store.db, "sync_person_key", stored_record(key)));
    ASSERT_TRUE(move_stored_key(*store.db, *keys));
    auto loaded = load_person_key(*store.db, *keys);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE((*loaded)->same_secret(key));
    EXPECT_EQ((*loaded)->epoch(), 3u);
    ASSERT_TRUE(move_stored_key(*store.db, *keys)) << "a second start has nothing to move";
    EXPECT_TRUE((*load_person_key(*store.db, *keys))->same_secret(key));

    const auto hex = device_link::hex(secret);
    // Searches every value and not just the old key's row, so a copy under another name would be
    // found too.
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM device_link_pref WHERE instr(value, '" + hex + "') > 0"), "0");
    // Brings the write-ahead log into the main file and cuts it to zero length. Without this, old
    // log frames could still hold the record when the files are scanned below.
    ASSERT_TRUE(store.db->with_conn([](db::Connection& c) -> Result<> {
        if (!c.exec("PRAGMA wal_checkpoint(TRUNCATE);")) return std::unexpected(CoreError::storage("checkpoint"));
        return {};
    }));
    // Reads the files themselves, since a deleted row can leave its bytes in free pages that no
    // query shows. Both the raw secret and its hex form must be gone.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.dir.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(hex), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace tolvar::testing
