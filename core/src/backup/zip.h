// The archive container of the everything export: our own writer of stored
// entries (fixed headers, no extra fields, so two exports of the same data
// are the same bytes), the strict reader that checks what it wrote, and the
// bounded reader a restore trusts with a file from anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "at_rest/protected_files.h"
#include "regular_file.h"

namespace tolvar::backup::zip {

using Bytes = std::vector<std::uint8_t>;
using Entry = std::pair<std::string, Bytes>;
using at_rest::FileError;
using at_rest::FileResult;

// The text every size or count limit of the writer fails with.
inline constexpr std::string_view too_large_text = "the export is larger than 4 GB";

// The standard ZIP checksum; 0 for no bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// Writes stored entries to an open file descriptor (not owned) through an
// 8,192-byte buffer.
class ZipWriter {
public:
    explicit ZipWriter(int fd) : fd_(fd) { buffer_.reserve(buffer_size); }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    FileResult<> add_stored(std::string_view name, std::span<const std::uint8_t> bytes);
    // The central directory and the end record, then the buffer flushed.
    FileResult<> finish();
    FileResult<> flush();
    std::uint64_t offset() const { return offset_; }

    static constexpr std::size_t buffer_size = 8192;

private:
    struct Central {
        std::string name;
        std::uint32_t crc;
        std::uint32_t length;
        std::uint32_t offset;
    };
    FileResult<> write(std::span<const std::uint8_t> bytes);

    int fd_;
    Bytes buffer_;
    std::vector<Central> central_;
    std::uint64_t offset_ = 0;
};

// An archive's bytes, from memory or from a file opened as a regular one,
// read where asked: the bounded reader never holds an archive whole. A file
// is read as far as its size when the source is made, however it grows since.
class Source {
public:
    explicit Source(std::span<const std::uint8_t> bytes);
    explicit Source(const RegularFile& file);
    std::uint64_t size() const { return size_; }
    // Exactly into.size() bytes from `at`; false past the end or when the read fails.
    bool read(std::uint64_t at, std::span<std::uint8_t> into) const;

private:
    std::span<const std::uint8_t> bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Exactly what ZipWriter writes, checksums included; anything else refused
// with a sentence.
std::expected<std::vector<Entry>, std::string> read_stored(std::span<const std::uint8_t> archive);
// The same checks without copying any entry out: of an archive read where
// its parts lie, a chunk at a time, however large.
std::expected<void, std::string> check_stored(const Source& archive);
std::expected<void, std::string> check_stored(std::span<const std::uint8_t> archive);

// A whole file in one buffer, read in large blocks.
FileResult<Bytes> read_whole_file(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> limit = std::nullopt);
// The same of a file already opened as a regular one (regular_file.h).
FileResult<Bytes> read_whole_file(const RegularFile& file, std::optional<std::uint64_t> limit = std::nullopt);

// Limits of the bounded reader, inclusive.
inline constexpr std::size_t max_entries = 50'000;
inline constexpr std::uint64_t max_entry_bytes = 128ull << 20;
inline constexpr std::uint64_t max_total_bytes = 512ull << 20;

// Why the bounded reader refused an archive: it is damaged (or no archive
// it reads), or it holds more than one of the limits above; and in words.
struct Refusal {
    enum class Why : std::uint8_t { damaged, too_large };
    Why why = Why::damaged;
    std::string text;
};

// Where one entry's bytes lie, as the directory states them.
struct Located {
    std::string name;
    bool deflated = false;
    std::uint32_t crc = 0;
    std::uint64_t data = 0;    // where its bytes begin
    std::uint64_t packed = 0;  // how many bytes lie there
    std::uint64_t size = 0;    // how many they unpack to
};

// The directory of any ZIP an outside tool may have written (stored or
// deflated entries): refuses unsafe or duplicate names and sizes over the
// limits, reading only the end record, the directory and each local header.
// Directory entries are checked and left out.
std::expected<std::vector<Located>, Refusal> list_zip_safe(const Source& source);
// One listed entry unpacked a chunk at a time, refused on inflation past its
// stated size or a bad checksum: check_entry keeps nothing, read_entry its bytes.
std::expected<void, Refusal> check_entry(const Source& source, const Located& entry);
std::expected<Bytes, Refusal> read_entry(const Source& source, const Located& entry);

// Any ZIP an outside tool may have written (stored or deflated entries);
// refuses unsafe or duplicate names, sizes over the limits (checked before
// anything is allocated), inflation past the stated size and bad checksums.
// Directory entries are checked and left out. Pure.
std::expected<std::vector<Entry>, Refusal> read_zip_safe(std::span<const std::uint8_t> archive);

}  // namespace tolvar::backup::zip
