// Word files made in the test: a ZIP archive written field by field (so a
// test can bend any one of them) around a WordprocessingML body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 8 deflates `data`, anything else stores it as it is
    std::uint16_t flags = 0;
    // What the central directory claims, when not the truth.
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> size;
    std::optional<std::uint32_t> packed_size;
};

// Raw deflate (no zlib header), as ZIP stores it.
std::string deflate_raw(std::string_view data);

// The archive; `comment` goes after the end record.
std::string make_zip(const std::vector<ZipEntry>& entries, std::string_view comment = "");

// "word/document.xml" holding `body` inside <w:document><w:body>…, with the
// other parts a Word package carries.
std::string document_xml(std::string_view body);
std::string make_docx(std::string_view body);
std::string make_docx_part(const std::string& xml, std::uint16_t method = 8);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tolvar::testing
