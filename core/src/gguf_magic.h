// The four bytes every GGUF file begins with, read from a file already
// opened: for the checks that only ask whether a file is one before
// handing its name to the engine.
#pragma once

#include <cstdint>
#include <expected>

#include "regular_file.h"

namespace tolvar {

enum class GgufMagic : std::uint8_t {
    present,
    absent,  // fewer than four bytes, or other ones
    empty,
};

// What the file's first four bytes are, read at its start whatever its
// position; errno when the read fails.
std::expected<GgufMagic, int> read_gguf_magic(const RegularFile& file);

}  // namespace tolvar
