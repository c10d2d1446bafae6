// The GGUF header reader, for models and projectors alike: the bytes as a
// file's descriptor, its metadata, the summary a model record keeps and the
// capabilities read from it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "models/capabilities.h"
#include "models/gguf.h"

using namespace tolvar::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t at = 0; at < size;) {
        const auto n = ::write(fd, data + at, size - at);
        if (n <= 0) { ::close(fd); return 0; }
        at += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    auto metadata = read_gguf_metadata(fd);  // closes fd
    if (!metadata) return 0;
    (void)is_embedding_model(*metadata);
    (void)detect_gguf_capabilities(*metadata, false);
    if (auto info = GgufInfo::from_metadata(*metadata)) {
        auto back = read_gguf_info_json(to_json(*info));
        if (!back || !(*back == *info)) __builtin_trap();  // a record must read back as written
    }
    return 0;
}
