// knowledge::safetensors: reads the one weight table of the built-in
// knowledge model from a file in the safetensors layout (an 8-byte
// little-endian header length, a JSON header, then the tensor bytes).
//
// Strict on purpose: exactly one tensor of the given name, dtype "F32", two
// dimensions, data that fills the data section exactly. A truncated file,
// offsets out of range or a header that is not JSON read as none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvar::knowledge::safetensors {

struct Matrix {
    std::size_t rows = 0;
    std::size_t columns = 0;
    // rows × columns little-endian floats, row after row, inside the file's
    // bytes (not necessarily aligned).
    std::span<const std::uint8_t> data;
};

std::optional<Matrix> read_f32_matrix(std::span<const std::uint8_t> file, std::string_view name);

}  // namespace tolvar::knowledge::safetensors
