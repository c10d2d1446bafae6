// Test-made ZIP archives: entries stored or deflated, with any header field
// made to lie, for the bounded reader's refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::testing {

std::vector<std::uint8_t> as_bytes(std::string_view text);
std::string as_text(const std::vector<std::uint8_t>& bytes);

struct ZipEntryOptions {
    std::uint16_t method = 0;                    // 8 deflates; any other stores the bytes as they are
    std::optional<std::uint32_t> crc;            // else the true checksum
    std::optional<std::uint32_t> packed;         // else the bytes written
    std::optional<std::uint32_t> stated;         // uncompressed size; else the true one
    std::optional<std::uint32_t> local_offset;   // else where the local header is
};

class ZipMaker {
public:
    ZipMaker& add(std::string name, std::string_view content, ZipEntryOptions options = {});
    ZipMaker& comment(std::string text);
    ZipMaker& counts(std::uint16_t this_disk, std::uint16_t total);
    std::vector<std::uint8_t> bytes() const;

private:
    struct Entry {
        std::string name;
        std::vector<std::uint8_t> data;
        std::uint32_t crc, packed, stated, offset;
        std::uint16_t method;
    };
    std::vector<std::uint8_t> locals_;
    std::vector<Entry> entries_;
    std::string comment_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> counts_;
};

}  // namespace tolvar::testing
