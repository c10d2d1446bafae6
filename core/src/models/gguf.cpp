#include "models/gguf.h"

#include <fstream>

namespace tolvar::models::gguf {

bool has_gguf_magic(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::string_view(magic, 4) == "GGUF";
}

std::expected<GgufInfo, std::string> read_gguf_info(const std::filesystem::path& path) {
    if (!has_gguf_magic(path)) return std::unexpected(std::string("not a GGUF file"));
    return GgufInfo{};
}

}  // namespace tolvar::models::gguf
