// Protected files: stored document copies and chat attachments, sealed one
// file at a time with the at-rest key in the "TLAR" format (magic, 12-byte
// nonce, AES-256-GCM ciphertext, 16-byte tag).
//
// One rule: callers never see the format; a file without the magic is plain
// and returned as it is, and a rewrite never leaves a file half-written
// (sealed rewrites go through a synced sibling and a rename).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "at_rest/at_rest.h"

namespace tolvar {
enum class NotRegularKind : std::uint8_t;  // regular_file.h
class RegularFile;
}

namespace tolvar::at_rest {

inline constexpr std::uint8_t protected_magic[4] = {'T', 'L', 'A', 'R'};
inline constexpr std::size_t protected_overhead = 4 + 12 + 16;
inline constexpr std::string_view no_key_text = "encrypted file without a key";

// An I/O error: the system's code when there is one, and its display text.
struct FileError {
    std::string message;
    std::error_code code;  // empty for the general ("other") kind
    // What sat at the name when it was something other than a file.
    std::optional<NotRegularKind> not_a_file{};
    // A file past the bound its kind was read with, never read, and its size.
    bool too_large = false;
    std::uint64_t size = 0;
};

template <class T = void>
using FileResult = std::expected<T, FileError>;

using Bytes = std::vector<std::uint8_t>;

bool has_protected_magic(std::span<const std::uint8_t> bytes);
AtRestResult<Bytes> seal_file_bytes(const FileKey& key, std::span<const std::uint8_t> content);
// Opens sealed bytes; Damaged when they are short or do not authenticate.
AtRestResult<Bytes> open_sealed_bytes(const FileKey& key, std::span<const std::uint8_t> sealed);

// The largest content any protected file's kind holds (a document or an
// attachment of 32 MB); each kind's own bound lies within it.
inline constexpr std::uint64_t largest_protected_content = 33'554'432;

// `limit`: the most bytes of content the file's kind holds. A file past it,
// its seal counted, is refused as too_large before a byte is read (a sparse
// file of any size costs nothing), and so is one that grows past it.
FileResult<Bytes> read_protected(const std::filesystem::path& path, std::uint64_t limit);
// The same for `rel`, plain parts under the data folder `root`, read through
// no link at any part: a folder of ours moved elsewhere and linked back, or a
// link at the file's own name, is refused as missing or unreadable.
FileResult<Bytes> read_protected_under(const std::filesystem::path& root, const std::filesystem::path& rel,
                                       std::uint64_t limit);
// The same for a file already opened and checked, read from where it stands:
// for a caller that found the file through descriptors and must not open
// its name again.
FileResult<Bytes> read_protected_file(RegularFile file, std::uint64_t limit);
FileResult<> write_protected(const std::filesystem::path& path, std::span<const std::uint8_t> content);
// The same for `name` inside the open folder `folder`.
FileResult<> write_protected_in(int folder, const std::string& name, std::span<const std::uint8_t> content);
// Durable: written to path + ".tmp", flushed, renamed over path, folder synced.
FileResult<> write_protected_synced(const std::filesystem::path& path, std::span<const std::uint8_t> content);
// The same for `name` inside the open folder `folder`, every step taken from it.
FileResult<> write_protected_synced_in(int folder, const std::string& name, std::span<const std::uint8_t> content);
// The files under `folder`, one of the data folder's own, as plain parts
// below it: each folder on the way opened from its parent's descriptor and
// never through a link. A link anywhere under it (to a file, a folder or
// nothing), a FIFO, a device or a socket refuses the whole walk, named by
// its place under the data folder, as the everything export refuses to read
// through one; nothing is followed, read or changed. A missing folder holds none.
AtRestResult<std::vector<std::filesystem::path>> files_to_protect(const std::filesystem::path& folder);
// Seals, in place, every file under folder that is not already sealed with
// key, walked as above and each read and rewritten through its folder's
// descriptor; one past largest_protected_content is no file of ours and left
// as it is, unread, for its reader to refuse as too large.
AtRestResult<> protect_folder(const std::filesystem::path& folder, const FileKey& key);
// What a walk of a protected folder, or the backup of the store's own
// files, found at `shown` (its place under the data folder) that it will not
// go through: a conversion refused in words a person can act on.
AtRestError refused_entry(const std::filesystem::path& shown, const std::string& found);
// The words that mark such a refusal, for a start to pass on as they are.
inline constexpr std::string_view not_turned_on = ", so storage protection was not turned on.";
// Copies the folder tree `from` into `to` (made when missing, nothing at a
// name inside it written through), a link in it as the link it is. Each file
// is opened from its folder's descriptor refusing a link and never waited on,
// so one swapped for a FIFO or a link since the walk looked is refused, not
// waited on or followed; a FIFO, device or socket, or a file past every
// protected file's bound, is refused named by its place under `from`'s name.
// A missing source copies nothing.
AtRestResult<> copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tolvar::at_rest
