// Replacing a file durably: the bytes go to a temporary in the same folder,
// which is flushed, renamed over the file, and the folder flushed too.
//
// One rule: a crash or a failure at any step leaves the old file whole or
// the new one, never a mix, and a failed write leaves no temporary behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tolvar::durable_file {

struct Options {
    // The temporary's name in the file's folder; empty means "<name>.tmp".
    std::string_view temporary_name;
    mode_t mode = 0644;
    // A failure-injection kill point between the write and the flush.
    std::string_view kill_before_sync;
};

struct Failure {
    // `write` covers making, filling and flushing the temporary; `rename`
    // the move into place and the folder's flush.
    enum class Step { write, rename };
    Step step;
    std::error_code code;
};

std::expected<void, Failure> replace(const std::filesystem::path& path, std::string_view bytes, const Options& options = {});

// Renames `from` over `to`, then flushes `to`'s folder so the rename itself
// survives a crash.
std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync on a folder.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace tolvar::durable_file
