#include "knowledge/safetensors.h"

#include <limits>
#include <string>

#include "json.h"

namespace tolvar::knowledge::safetensors {

namespace {

std::optional<std::uint64_t> header_unsigned(const json::Value& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}

}  // namespace

std::optional<Matrix> read_f32_matrix(std::span<const std::uint8_t> file, std::string_view name) {
    if (file.size() < 8) return std::nullopt;
    std::uint64_t header_size = 0;
    for (int b = 7; b >= 0; --b) header_size = header_size << 8 | file[b];
    if (header_size == 0 || header_size > file.size() - 8) return std::nullopt;
    const std::string_view header(reinterpret_cast<const char*>(file.data() + 8), header_size);
    const auto data = file.subspan(8 + header_size);

    auto parsed = json::parse(header);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* tensor = nullptr;
    for (const auto& [key, value] : parsed->items()) {
        if (key == "__metadata__") continue;  // free-form strings the format allows
        if (key != name || tensor) return std::nullopt;
        tensor = &value;
    }
    if (!tensor || !tensor->is_object()) return std::nullopt;
    auto dtype = tensor->find("dtype");
    auto shape = tensor->find("shape");
    auto offsets = tensor->find("data_offsets");
    if (dtype == tensor->end() || !dtype->is_string() || dtype->get_ref<const std::string&>() != "F32" ||
        shape == tensor->end() || !shape->is_array() || shape->size() != 2 || offsets == tensor->end() ||
        !offsets->is_array() || offsets->size() != 2)
        return std::nullopt;
    auto rows = header_unsigned((*shape)[0]);
    auto columns = header_unsigned((*shape)[1]);
    auto begin = header_unsigned((*offsets)[0]);
    auto end = header_unsigned((*offsets)[1]);
    if (!rows || !columns || !begin || !end || *rows == 0 || *columns == 0) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (*rows > max / *columns || *rows * *columns > max / 4) return std::nullopt;
    // The one tensor is the whole data section: nothing missing, nothing after it.
    if (*begin != 0 || *end != *rows * *columns * 4 || *end != data.size()) return std::nullopt;
    return Matrix{static_cast<std::size_t>(*rows), static_cast<std::size_t>(*columns), data};
}

}  // namespace tolvar::knowledge::safetensors
