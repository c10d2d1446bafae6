// Proof that a model file is the file its digest names: SHA-256 hashing of
// model files, the ".verified" stamps beside them and the process-wide cache
// of proved digests.
//
// Rule: a stamp or a cached digest only ever stands for the exact file it was
// made from (same size and modification time); anything else is hashed again.
//
// Least form for the model registry: hash_file is the real hash; the stamp
// and the digest cache are kept as plain as they can be (no stamp is read
// back yet) until the engine's own verification lands behind this interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/http.h"

// The SHA-256 of the model file qualified for memory work, 64 lowercase hex
// characters; empty while no qualified file is pinned.
#ifndef TOLVAR_QUALIFIED_MODEL_SHA256
#define TOLVAR_QUALIFIED_MODEL_SHA256 ""
#endif

namespace tolvar::inference::engine {

inline constexpr std::string_view qualified_model_sha256 = TOLVAR_QUALIFIED_MODEL_SHA256;

using tolvar::engine::IoError;
using tolvar::engine::IoResult;

// The file's SHA-256 as 64 lowercase hex characters, read in 64 KiB pieces.
// Fails with "the model path is not a regular file" and with "the model
// file changed while it was being read" (size or modification time moved).
IoResult<std::string> hash_file(const std::filesystem::path& path);

// Writes "{file}.verified" (size, modification time, digest) through a
// temporary file and a rename, and remembers the digest as proved.
IoResult<void> stamp_verified(const std::filesystem::path& path, std::string_view sha256);

// The proved digest of an unchanged file, if the cache holds one.
std::optional<std::string> proved_digest(const std::filesystem::path& path);

void forget_digest(const std::filesystem::path& path);
void forget_digests_under(const std::filesystem::path& folder);

}  // namespace tolvar::inference::engine
