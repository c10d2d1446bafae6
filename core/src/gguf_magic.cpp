#include "gguf_magic.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvar {

std::expected<GgufMagic, int> read_gguf_magic(const RegularFile& file) {
    char magic[4];
    ssize_t got;
    do {
        got = ::pread(file.fd(), magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return GgufMagic::empty;
    return got == 4 && std::memcmp(magic, "GGUF", 4) == 0 ? GgufMagic::present : GgufMagic::absent;
}

}  // namespace tolvar
