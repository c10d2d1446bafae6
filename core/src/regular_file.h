// Reading a small file someone else may have put there, without ever
// blocking on it or holding more than asked: a FIFO, socket, device or
// folder at the path is refused, not waited on or read without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tolvar {

// The file's bytes when it is a regular file of at most limit bytes: opened
// without blocking (a FIFO or device never stalls the reader) and read up to
// limit + 1 bytes, so a file growing past the limit is refused too.
struct FileBytes {
    std::vector<std::uint8_t> bytes;
    std::int64_t mtime_ms = 0;
};
std::optional<FileBytes> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tolvar
