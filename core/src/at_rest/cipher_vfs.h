// The encrypting VFS: SQLite's default file layer wrapped so that a database
// keyed with "PRAGMA key = 'x''<64 hex digits>'''" is stored in SQLCipher 4's
// page format (16-byte salt, 4096-byte pages, AES-256-CBC, HMAC-SHA512 in 80
// reserve bytes), main file, write-ahead log and rollback journal alike.
//
// One rule: a file that was never given a key passes straight through, byte
// for byte, so plain databases stay plain SQLite; a keyed file is never
// written in the clear (a page layout that cannot carry the cipher is refused).
//
// It is installed as SQLite's default VFS by install(), which db::Connection
// calls before every open, so no caller has to name it. install() also adds
// the SQL function sqlcipher_export(target [, source]) to every connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace tolvar::at_rest::cipher_vfs {

inline constexpr const char* name = "tolvar-cipher";
inline constexpr int page_size = 4096;
inline constexpr int reserve_bytes = 80;  // 16-byte IV + 64-byte HMAC-SHA512

// Registers the VFS as the default once per process; later calls do nothing.
void install();

// True when the given schema of db is a file of this VFS with a key set.
bool is_keyed(sqlite3* db, const char* schema = "main");

// SQLite's write-ahead log checksum: `n` bytes (a multiple of 8) added to
// the running sums, in the log's byte order (its magic's low bit set: big
// endian). The log's frames chain these sums from its header onwards.
void wal_checksum(bool big_endian, const unsigned char* data, int n, std::uint32_t& s1, std::uint32_t& s2);

// True when the key set on db's main file failed the HMAC of page 1: the key
// is wrong (or page 1 is destroyed, which cannot be told apart). Damage on
// any other page is reported as SQLITE_CORRUPT and leaves this false.
bool key_rejected(sqlite3* db);

}  // namespace tolvar::at_rest::cipher_vfs
