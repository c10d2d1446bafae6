#include "knowledge/static_resources.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Defined by the assembled resources when the program has them. Without a
// model in the build they are weak, so the program links and sees null
// addresses, and a test program may link a test model of its own.
#if TOLVAR_STATIC_MODEL_EMBEDDED
#define TOLVAR_RESOURCE extern const unsigned char
#else
#define TOLVAR_RESOURCE extern const unsigned char __attribute__((weak))
#endif
extern "C" {
TOLVAR_RESOURCE tolvar_static_tokenizer[];
TOLVAR_RESOURCE tolvar_static_tokenizer_end[];
TOLVAR_RESOURCE tolvar_static_tensor[];
TOLVAR_RESOURCE tolvar_static_tensor_end[];
TOLVAR_RESOURCE tolvar_static_config[];
TOLVAR_RESOURCE tolvar_static_config_end[];
}
#undef TOLVAR_RESOURCE

namespace tolvar::knowledge {

namespace {

std::optional<StaticResources> embedded() {
    if (!tolvar_static_tokenizer || !tolvar_static_tokenizer_end || !tolvar_static_tensor ||
        !tolvar_static_tensor_end || !tolvar_static_config || !tolvar_static_config_end)
        return std::nullopt;
    auto bytes = [](const unsigned char* begin, const unsigned char* end) {
        return std::span<const std::uint8_t>(begin, static_cast<std::size_t>(end - begin));
    };
    auto text = [](const unsigned char* begin, const unsigned char* end) {
        return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    };
    return StaticResources{text(tolvar_static_tokenizer, tolvar_static_tokenizer_end),
                           bytes(tolvar_static_tensor, tolvar_static_tensor_end),
                           text(tolvar_static_config, tolvar_static_config_end)};
}

#if TOLVAR_TEST_HOOKS
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

struct TestModelFiles {
    std::string tokenizer, tensor, config;
};

// Set but unreadable means no model: a test asks for absence that way.
std::optional<StaticResources> from_test_folder(const char* folder) {
    static const std::optional<TestModelFiles> files = [&]() -> std::optional<TestModelFiles> {
        const std::filesystem::path dir(folder);
        auto tokenizer = read_whole(dir / "tokenizer.json");
        auto tensor = read_whole(dir / "model.safetensors");
        auto config = read_whole(dir / "config.json");
        if (!tokenizer || !tensor || !config) return std::nullopt;
        return TestModelFiles{std::move(*tokenizer), std::move(*tensor), std::move(*config)};
    }();
    if (!files) return std::nullopt;
    return StaticResources{files->tokenizer,
                           std::span(reinterpret_cast<const std::uint8_t*>(files->tensor.data()), files->tensor.size()),
                           files->config};
}
#endif

}  // namespace

std::optional<StaticResources> static_resources() {
#if TOLVAR_TEST_HOOKS
    if (const char* folder = std::getenv("TOLVAR_TEST_STATIC_MODEL")) return from_test_folder(folder);
#endif
    return embedded();
}

}  // namespace tolvar::knowledge
