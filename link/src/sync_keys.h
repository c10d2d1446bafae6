// The cryptography of a sync group: the person key that every device of one
// person shares, its stored record, the key id, the person proof over a
// session's two Hellos, and the session binding from which every key-phase
// tag and every sealed key is derived.
//
// One rule: nothing here outlives one call. The secret is only ever in a
// PersonKey (wiped when it goes) or sealed under a binding, which holds only
// for the one session whose identities and nonces made it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "secrets/store.h"
#include "sync_wire.h"

namespace tolvar::link::sync_keys {

inline constexpr std::size_t secret_bytes = 32;
using Nonce = std::array<std::uint8_t, 16>;

class PersonKey {
public:
    // A fresh secret from the system random source.
    static Result<PersonKey> generate(std::uint64_t epoch, std::vector<std::string> known_removed);
    // None unless exactly 32 bytes.
    static std::optional<PersonKey> from_secret(std::string_view secret, std::uint64_t epoch,
                                                std::vector<std::string> known_removed);

    PersonKey(const PersonKey&) = default;
    PersonKey(PersonKey&&) = default;
    PersonKey& operator=(const PersonKey&) = default;
    PersonKey& operator=(PersonKey&&) = default;
    ~PersonKey();

    // 16 hex digits that name the key without revealing it.
    std::string key_id() const;
    // 64 hex digits over the transcript of a session's Hellos.
    std::string proof(std::string_view transcript) const;
    // The whole text compared, without stopping early; upper case never matches.
    bool proof_matches(std::string_view transcript, std::string_view proof) const;

    std::string_view secret() const { return secret_; }
    std::uint64_t epoch() const { return epoch_; }
    const std::vector<std::string>& known_removed() const { return known_removed_; }
    bool same_secret(const PersonKey& other) const;

private:
    PersonKey(std::string secret, std::uint64_t epoch, std::vector<std::string> known_removed)
        : known_removed_(std::move(known_removed)), secret_(std::move(secret)), epoch_(epoch) {}
    std::vector<std::string> known_removed_;
    std::string secret_;
    std::uint64_t epoch_ = 1;
};

// The record as kept: compact, members in order.
std::string stored_record(const PersonKey& key);
// An object (any order, extra members skipped, each of the three once) or
// the array of the three values; anything else, or a secret that is not 64
// hex digits of either case, is no key.
std::optional<PersonKey> read_stored_record(std::string_view text);
// The key is kept in the secret store, as the app's other secrets are, under
// an entry named for the store's sync id: two stores can share one keychain.
std::string person_key_item(std::string_view device_id);
// A damaged record reads as a device without a key; a secret store that
// cannot be read is the error's text, so that no caller makes a second key
// over one it could not see.
std::expected<std::optional<PersonKey>, std::string> load_person_key(db::ChatDb& db, secrets::SecretStore& secrets);
// The error's text on failure.
std::expected<void, std::string> save_person_key(db::ChatDb& db, secrets::SecretStore& secrets, const PersonKey& key);
// A record an earlier version kept in the clear under "sync_person_key" of
// `device_link_pref` moves into the secret store, the same key, so every
// pairing and the sync group hold; the preference goes only once the secret
// store holds the key.
std::expected<void, std::string> move_stored_key(db::ChatDb& db, secrets::SecretStore& secrets);

// Both Hellos re-written in their fixed order without the proofs, the one
// with the lower device id first (the first given on equal ids).
std::string hello_transcript(const sync_wire::Hello& a, const sync_wire::Hello& b);

class SessionBinding {
public:
    // The same five values on both devices: the dialler's identity and nonce first.
    static SessionBinding build(std::string_view dialler_id, std::string_view listener_id, const Nonce& dialler_nonce,
                                const Nonce& listener_nonce);

    // 64 hex digits, valid only within this session.
    std::string tag(const std::vector<std::string_view>& fields) const;
    Result<std::string> seal(std::string_view plaintext, std::string_view context) const;
    Result<std::string> open(std::string_view sealed_hex, std::string_view context) const;

    SessionBinding(const SessionBinding&) = default;
    SessionBinding& operator=(const SessionBinding&) = default;
    ~SessionBinding();

private:
    SessionBinding() = default;
    std::string sealing_key() const;
    std::string cipher_context(std::string_view context) const;

    std::string key_;
    std::string dialler_id_;
    std::string listener_id_;
    Nonce dialler_nonce_{};
    Nonce listener_nonce_{};
};

// An unsigned value as 8 bytes, most significant first.
std::string be64(std::uint64_t value);

std::string offer_tag(const SessionBinding& binding, std::string_view offer_id, std::string_view key_id,
                      std::uint64_t epoch, std::int64_t expires_ms);
std::string accept_tag(const SessionBinding& binding, std::string_view offer_id);
std::string deliver_context(std::string_view offer_id, std::string_view key_id, std::uint64_t epoch);
std::string deliver_tag(const SessionBinding& binding, const sync_wire::KeyDeliver& deliver);

}  // namespace tolvar::link::sync_keys
