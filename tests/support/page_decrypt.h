// A store file, its write-ahead log and shared index read the way an
// attacker with the key would: every page and every log frame decrypted
// from the page format alone (16-byte salt, 4096-byte pages, AES-256-CBC,
// HMAC-SHA512 checked), without SQLite or the app's file layer.
#pragma once

#include <filesystem>
#include <string>

namespace tolvar::testing {

struct DecryptedFiles {
    std::string error;   // empty when every page and frame passed its HMAC
    std::string plain;   // the decrypted pages and frames, then the shared index as it is
    std::size_t pages = 0;
    std::size_t frames = 0;
};

// key_hex: the 64 hex digits of the raw store key.
DecryptedFiles decrypt_store_files(const std::filesystem::path& db, const std::string& key_hex);

}  // namespace tolvar::testing
