// The archive readers: the bounded reader a restore trusts with a file from
// anywhere, and the strict reader of our own writer's archives.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "backup/zip.h"

using namespace tolvar::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> archive(data, size);
    auto entries = zip::read_zip_safe(archive);
    auto stored = zip::read_stored(archive);
    // Where both read an archive they agree on its files (the bounded one
    // leaves folder entries out).
    if (stored && entries) {
        std::erase_if(*stored, [](const auto& entry) { return entry.first.ends_with('/'); });
        if (*entries != *stored) __builtin_trap();
    }
    if (stored.has_value() != zip::check_stored(archive).has_value()) __builtin_trap();
    return 0;
}
