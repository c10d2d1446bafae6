#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvar {

std::optional<FileBytes> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    FileBytes out;
    const std::int64_t ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
    out.mtime_ms = ms > 0 ? ms : 0;
    // One byte past the limit tells a file that grew while being read.
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    while (have < out.bytes.size()) {
        const auto n = ::read(fd, out.bytes.data() + have, out.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > limit) return std::nullopt;
        if (have == out.bytes.size()) out.bytes.resize(std::min<std::uint64_t>(limit + 1, out.bytes.size() * 2 + 1));
    }
    out.bytes.resize(have);
    return out;
}

}  // namespace tolvar
