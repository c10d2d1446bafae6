// The device's endpoint key: the 32-byte Ed25519 seed in the data folder's
// "link.key", made once and read at every start, so the device keeps one id
// (and every pairing made with it) across restarts. With the at-rest key at
// hand the file is sealed like the other protected files (a copy of the plain
// seed would let anyone act as this device); a plain one is sealed when read.
//
// One rule: the file is only ever replaced whole (a temporary of mode 0600,
// flushed, renamed), so a crash while it is written leaves no key or the
// whole key, never a torn one that would lose every pairing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "stream.h"

namespace tolvar::link {

using SecretKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view key_file_name = "link.key";
inline constexpr std::string_view damaged_key_text = "the link key file is damaged";

// The key in `path`, or a new random one written there (its folder made
// first) when the file is missing. A file of another length is damaged;
// every other failure gives its I/O error's text.
Io<SecretKey> load_or_create_key(const std::filesystem::path& path);

// The Ed25519 public key of the seed, and its 64 lower-case hex digits: the
// device's id on the link.
std::array<std::uint8_t, 32> public_key(const SecretKey& secret);
std::string endpoint_id(const SecretKey& secret);

}  // namespace tolvar::link
