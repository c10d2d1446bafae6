// docx::read_entry: one entry of a ZIP archive held in memory, found through
// the central directory and checked by size and CRC-32.
//
// One rule: nothing is read outside the input and nothing is unpacked past
// the limit, whatever the headers claim; an archive this reader does not
// fully understand (data before it, ZIP64, encryption, a method other than
// stored or deflate) is refused as damaged rather than guessed at.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "docx/error.h"

namespace tolvar::docx {

// The entry's bytes; no_body when the archive has no entry of exactly that
// name (or none at all), too_large when it would unpack past `limit`.
std::expected<std::string, DocxError> read_entry(std::span<const std::uint8_t> archive, std::string_view name,
                                                 std::uint64_t limit);

}  // namespace tolvar::docx
