// Proof that a model file is the file its digest names: SHA-256 hashing of
// model files, the ".verified" stamps beside them, the process-wide cache
// of proved digests and the model file shipped with the app.
//
// Rule: a stamp or a cached digest only ever stands for the exact file it was
// made from (same size and modification time); anything else is hashed again.
// The cache's mutex is never held while a file is hashed or a stamp written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/http.h"

// The SHA-256 of the model file qualified for memory work, 64 lowercase hex
// characters; empty while no qualified file is pinned.
#ifndef TOLVAR_QUALIFIED_MODEL_SHA256
#define TOLVAR_QUALIFIED_MODEL_SHA256 ""
#endif

namespace tolvar::inference::engine {

inline constexpr std::string_view qualified_model_sha256 = TOLVAR_QUALIFIED_MODEL_SHA256;
// The shipped model's file name inside the install's "share/tolvar/models".
inline constexpr std::string_view bundled_model_name = "granite-4.1-3b-Q4_K_M.gguf";

using tolvar::engine::IoError;
using tolvar::engine::IoResult;

// Who a file is, from its metadata. The modification time is always known
// on Linux; it is kept optional so a time before the epoch has no key.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t size = 0;

    // Nanoseconds since the epoch; nothing before the epoch.
    std::optional<unsigned __int128> mtime_ns() const;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What the digest cache is keyed by (besides the path).
struct ContentKey {
    unsigned __int128 mtime_ns = 0;
    std::uint64_t size = 0;
    friend bool operator==(const ContentKey&, const ContentKey&) = default;
};
std::optional<ContentKey> content_key(const FileIdentity& identity);
// The identity of the regular file a path names (links followed); nothing
// for anything else or a file that cannot be examined.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);
// The same for a file already open.
std::optional<FileIdentity> opened_file_identity(int fd);

struct VerifiedModel {
    FileIdentity identity;
    std::string name;
    std::string sha256;

    // The same regular file (links followed) as when it was proved: device,
    // inode, size, modification and change time all unchanged.
    bool still_current(const std::filesystem::path& path) const;
};

struct HashedFile {
    std::string sha256;
    FileIdentity identity;  // read before hashing
};

// The file's SHA-256 as 64 lowercase hex characters, read in 64 KiB pieces
// without a memory map. Fails with "the model path is not a regular file"
// and "the model file changed while it was being read".
IoResult<HashedFile> hash_file_identified(const std::filesystem::path& path);
// The same for a regular file already open, read from its start through `fd`
// whatever its offset: for a caller that hashes the file it checked or wrote,
// never what its name holds by then.
IoResult<HashedFile> hash_opened_file(int fd);
// The digest alone.
IoResult<std::string> hash_file(const std::filesystem::path& path);

// The stamp of a file: "{file}.verified".
std::filesystem::path stamp_path(const std::filesystem::path& path);

struct Stamp {
    std::string sha256;
    FileIdentity identity;
};
// A stamp that matches the file's size and modification time and names a
// 64-byte digest; anything else reads as none.
std::optional<Stamp> read_stamp(const std::filesystem::path& path);

// Writes "{file}.verified" (size, modification time, digest) through
// "{file}.verified.tmp" and a rename, and remembers the digest as proved
// for the file as it is now: the registry calls it for a digest it checked.
IoResult<void> stamp_verified(const std::filesystem::path& path, std::string_view sha256);

struct Unreadable {
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
struct Mismatch {
    std::string actual;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
};
using VerifyFailure = std::variant<Unreadable, Mismatch>;

// Proves the file has the expected digest. With `trust`, a matching stamp
// or a cached digest stands in for hashing.
std::expected<VerifiedModel, VerifyFailure> verify_model_file(const std::filesystem::path& path,
                                                              std::string_view name, std::string_view expected,
                                                              bool trust);

// The proved digest of an unchanged file, if the cache holds one.
std::optional<std::string> proved_digest(const std::filesystem::path& path);

void forget_digest(const std::filesystem::path& path);
// Every entry whose path lies in the folder or below it (component-wise).
void forget_digests_under(const std::filesystem::path& folder);

// "share/tolvar/models/{bundled_model_name}" under the parent of the
// program's folder, when that is a regular file.
std::optional<std::filesystem::path> bundled_model_path(const std::filesystem::path& program);

#if TOLVAR_TEST_HOOKS
namespace test_hooks {
// How many files were hashed since the process started.
std::uint64_t files_hashed();
}  // namespace test_hooks
#endif

}  // namespace tolvar::inference::engine
