/*
 * Holds the person key, its storage record, and the per-session binding that tags and seals the
 * messages handing the key over. The key is kept as a JSON record in the secret store under an
 * item named after this device's id, and move_stored_key brings over a record still lying in the
 * preferences table. SessionBinding derives one key from both ids and both nonces, then uses it
 * for tags and, through a further derived key, for sealing. Both devices must feed in the same
 * values in the same order, or tags differ and sealed values don't open. Many buffers that held
 * key material are wiped with OPENSSL_cleanse, a wipe the compiler doesn't drop as a dead store.
 */
#include "sync_keys.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "device_link/primitives.h"
#include "device_link/store.h"
#include "json.h"
#include "sync/peers.h"
#include "sync_labels.h"

namespace tolvar::link::sync_keys {

namespace dl = tolvar::device_link;

namespace {

constexpr std::string_view old_pref_key = "sync_person_key";

// Reads the device id from the database on each call, so load and save both depend on the database
// as well as on the secret store.
std::expected<std::string, std::string> item_of(db::ChatDb& db) {
    auto id = db.with_conn([](db::Connection& conn) { return sync::local_device_id(conn); });
    if (!id) return std::unexpected(id.error().message());
    return person_key_item(*id);
}

// A view of the nonce's own bytes, not a copy; it must not outlive the nonce.
std::string_view nonce_text(const Nonce& n) { return {reinterpret_cast<const char*>(n.data()), n.size()}; }

// Checks the types before reading any value, so a negative or fractional epoch, or a removed id
// that isn't text, yields no key. The secret's length is left to from_secret.
std::optional<PersonKey> key_from(const json::Value& secret_hex, const json::Value& epoch, const json::Value& removed) {
    if (!secret_hex.is_string() || !epoch.is_number_unsigned() || !removed.is_array()) return std::nullopt;
    std::vector<std::string> known;
    for (const auto& id : removed) {
        if (!id.is_string()) return std::nullopt;
        known.push_back(id.get<std::string>());
    }
    auto secret = dl::unhex(secret_hex.get_ref<const std::string&>());
    if (!secret) return std::nullopt;
    auto key = PersonKey::from_secret(dl::as_text(*secret), epoch.get<std::uint64_t>(), std::move(known));
    // The key has its own copy by now, so the decoded bytes are wiped whether or not from_secret
    // accepted them.
    OPENSSL_cleanse(secret->data(), secret->size());
    return key;
}

}  // namespace

PersonKey::~PersonKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

Result<PersonKey> PersonKey::generate(std::uint64_t epoch, std::vector<std::string> known_removed) {
    auto bytes = TRY(dl::random_bytes(secret_bytes));
    PersonKey key(std::string(dl::as_text(bytes)), epoch, std::move(known_removed));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

// Takes raw bytes, not hex; any length other than secret_bytes gives no key.
std::optional<PersonKey> PersonKey::from_secret(std::string_view secret, std::uint64_t epoch,
                                                std::vector<std::string> known_removed) {
    if (secret.size() != secret_bytes) return std::nullopt;
    return PersonKey(std::string(secret), epoch, std::move(known_removed));
}

// The first 8 bytes of a MAC over a fixed label, written as 16 hex digits. The epoch isn't
// included, so the same secret has the same id in every epoch.
std::string PersonKey::key_id() const {
    auto mac = dl::hmac_sha256(secret_, {labels::key_id});
    mac.resize(8);
    return dl::hex(mac);
}

// Covers the transcript under its own label, so a proof is good only for the exact text it was
// made from.
std::string PersonKey::proof(std::string_view transcript) const {
    return dl::hex(dl::hmac_sha256(secret_, {labels::person_proof, transcript}));
}

bool PersonKey::proof_matches(std::string_view transcript, std::string_view given) const {
    return dl::same_text(proof(transcript), given);
}

// Compares the secrets alone; keys that differ in epoch or removed ids still count as the same.
bool PersonKey::same_secret(const PersonKey& other) const { return dl::same_text(secret_, other.secret_); }

// The secret is written as hex because raw bytes need not be valid JSON text. The returned text
// contains the secret, so the caller has to wipe it, as save_person_key does.
std::string stored_record(const PersonKey& key) {
    json::TextWriter w;
    w.begin_object().key("secret_hex").string(dl::hex(key.secret()));
    w.key("epoch").value(json::Value(key.epoch()));
    w.key("known_removed").begin_array();
    for (const auto& id : key.known_removed()) w.string(id);
    w.end_array().end_object();
    return std::move(w).finish().take();
}

std::optional<PersonKey> read_stored_record(std::string_view text) {
    // The strict reader refuses a member given twice and text after the value.
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    // A record may also be a bare array of exactly three values, in the order secret, epoch,
    // removed ids.
    if (value->is_array()) {
        if (value->size() != 3) return std::nullopt;
        return key_from((*value)[0], (*value)[1], (*value)[2]);
    }
    if (!value->is_object()) return std::nullopt;
    auto secret = value->find("secret_hex");
    auto epoch = value->find("epoch");
    auto removed = value->find("known_removed");
    if (secret == value->end() || epoch == value->end() || removed == value->end()) return std::nullopt;
    return key_from(*secret, *epoch, *removed);
}

std::string person_key_item(std::string_view device_id) { return fmt::format("sync-person-key:{}", device_id); }

// An error means the device id or the secret store couldn't be read. An empty optional means that
// no record is stored or that the stored one doesn't parse.
std::expected<std::optional<PersonKey>, std::string> load_person_key(db::ChatDb& db, secrets::SecretStore& secrets) {
    auto item = item_of(db);
    if (!item) return std::unexpected(item.error());
    auto text = secrets.get(*item);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<PersonKey>{};
    auto key = read_stored_record(**text);
    OPENSSL_cleanse((*text)->data(), (*text)->size());
    return key;
}

std::expected<void, std::string> save_person_key(db::ChatDb& db, secrets::SecretStore& secrets, const PersonKey& key) {
    auto item = item_of(db);
    if (!item) return std::unexpected(item.error());
    if (!secrets.available()) return std::unexpected(std::string(secrets::no_safe_place));
    auto record = stored_record(key);
    auto stored = secrets.set(*item, record);
    // Wiped before the result is checked, so the failing path doesn't skip it.
    OPENSSL_cleanse(record.data(), record.size());
    if (!stored) return std::unexpected(stored.error());
    return {};
}

// Saves first and deletes last: if the secret store fails, the old record stays and a later call
// can try again. Once the record is gone, further calls return at the empty check.
std::expected<void, std::string> move_stored_key(db::ChatDb& db, secrets::SecretStore& secrets) {
    auto text = dl::read_pref(db, old_pref_key);
    if (!text) return std::unexpected(text.error().message());
    if (!*text) return {};
    auto old = read_stored_record(**text);
    OPENSSL_cleanse((*text)->data(), (*text)->size());
    // A record that can't be read has nothing to save and goes straight to the delete.
    if (old) {
        // A key the secret store already holds is the newer: it was stored
        // by this version, after the record was last written.
        auto held = load_person_key(db, secrets);
        if (!held) return std::unexpected(held.error());
        if (!*held)
            if (auto saved = save_person_key(db, secrets, *old); !saved) return saved;
    }
    auto gone = db.with_conn([](db::Connection& conn) -> Result<> {
        auto removed = conn.execute("DELETE FROM device_link_pref WHERE key = ?1", old_pref_key);
        if (!removed) return std::unexpected(CoreError::from_sqlite(removed.error()));
        return {};
    });
    if (!gone) return std::unexpected(gone.error().message());
    return {};
}

// Orders the two Hellos by device id, so both devices get the same text whichever they pass first.
// With ids "b1" and "a7", "a7" leads either way: passed second it is swapped forward, passed first
// it stays.
std::string hello_transcript(const sync_wire::Hello& a, const sync_wire::Hello& b) {
    const bool swap = b.device_id < a.device_id;
    const auto& first = swap ? b : a;
    const auto& second = swap ? a : b;
    return sync_wire::hello_transcript_json(first) + sync_wire::hello_transcript_json(second);
}

SessionBinding::~SessionBinding() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Ids and nonces go in by role, dialler before listener, not as own and peer. A side that mixed
// them up would derive a different key, and no tag would match.
SessionBinding SessionBinding::build(std::string_view dialler_id, std::string_view listener_id,
                                     const Nonce& dialler_nonce, const Nonce& listener_nonce) {
    SessionBinding b;
    auto mac = dl::hmac_sha256(labels::channel,
                               {dialler_id, listener_id, nonce_text(dialler_nonce), nonce_text(listener_nonce)});
    b.key_ = std::string(dl::as_text(mac));
    b.dialler_id_ = std::string(dialler_id);
    b.listener_id_ = std::string(listener_id);
    b.dialler_nonce_ = dialler_nonce;
    b.listener_nonce_ = listener_nonce;
    return b;
}

// The message is the given fields, then both nonces, then both ids. Changing this order, or the
// framing, makes the tags differ from those of a device that still uses the old one.
std::string SessionBinding::tag(const std::vector<std::string_view>& fields) const {
    std::string message;
    for (auto f : fields) dl::frame_into(message, f);
    message += nonce_text(dialler_nonce_);
    message += nonce_text(listener_nonce_);
    dl::frame_into(message, dialler_id_);
    dl::frame_into(message, listener_id_);
    return dl::hex(dl::hmac_sha256(key_, {labels::tag, message}));
}

// Derived under its own label so that sealing doesn't reuse the key that tags are made with.
// Callers wipe the copy they get.
std::string SessionBinding::sealing_key() const {
    return std::string(dl::as_text(dl::hmac_sha256(key_, {labels::seal})));
}

// Puts the session's nonces ahead of the caller's context, so a value sealed in one session
// doesn't open in another with different nonces.
std::string SessionBinding::cipher_context(std::string_view context) const {
    std::string out;
    out.reserve(32 + context.size());
    out += nonce_text(dialler_nonce_);
    out += nonce_text(listener_nonce_);
    out += context;
    return out;
}

Result<std::string> SessionBinding::seal(std::string_view plaintext, std::string_view context) const {
    auto key = sealing_key();
    auto sealed = dl::aead_seal(key, cipher_context(context), plaintext);
    OPENSSL_cleanse(key.data(), key.size());
    if (!sealed) return std::unexpected(sealed.error());
    return dl::hex(*sealed);
}

// The context must equal the one given to seal, byte for byte. The returned plaintext is the
// caller's to wipe; only the intermediate buffer is wiped here.
Result<std::string> SessionBinding::open(std::string_view sealed_hex, std::string_view context) const {
    auto bytes = dl::unhex(sealed_hex);
    if (!bytes) return std::unexpected(CoreError::storage("a sealed value was not hex text"));
    auto key = sealing_key();
    auto plain = dl::aead_open(key, cipher_context(context), dl::as_text(*bytes));
    OPENSSL_cleanse(key.data(), key.size());
    if (!plain) return std::unexpected(plain.error());
    std::string out(dl::as_text(*plain));
    OPENSSL_cleanse(plain->data(), plain->size());
    return out;
}

// Always eight bytes, highest first, whatever the machine's byte order: 258 is 0x0102 and gives
// six zero bytes, then 1, then 2.
std::string be64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    return out;
}

std::string offer_tag(const SessionBinding& binding, std::string_view offer_id, std::string_view key_id,
                      std::uint64_t epoch, std::int64_t expires_ms) {
    // The be64 strings are temporaries that live until this statement ends, long enough for tag,
    // which only views them. A negative expiry is carried as its two's complement bits, so -1
    // becomes eight 0xFF bytes.
    return binding.tag({labels::offer_tag, offer_id, key_id, be64(epoch), be64(static_cast<std::uint64_t>(expires_ms))});
}

std::string accept_tag(const SessionBinding& binding, std::string_view offer_id) {
    return binding.tag({labels::accept_tag, offer_id});
}

// Here the epoch is decimal text, not be64: offer "o1", key "k9" and epoch 3 give the label
// followed by "|o1|k9|3". Sealing and opening must both use this form.
std::string deliver_context(std::string_view offer_id, std::string_view key_id, std::uint64_t epoch) {
    return fmt::format("{}|{}|{}|{}", labels::deliver_context, offer_id, key_id, epoch);
}

// Covers the sealed text itself, so sealed_key has to be filled in before the tag is made.
std::string deliver_tag(const SessionBinding& binding, const sync_wire::KeyDeliver& d) {
    return binding.tag({labels::deliver_tag, d.offer_id, d.key_id, be64(d.epoch), d.sealed_key});
}

}  // namespace tolvar::link::sync_keys
