#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvar::testing {

SmallDisk::SmallDisk(const std::string& size) : at_(dir_.path()) { mount(size); }

SmallDisk::SmallDisk(const std::string& size, const std::filesystem::path& at) : at_(at) {
    std::error_code ignored;
    std::filesystem::create_directories(at_, ignored);
    mount(size);
}

void SmallDisk::mount(const std::string& size) {
    const std::string options = "size=" + size;
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        error_ = std::string("mounting a small tmpfs needs root: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
    const auto fill = at_ / "fill";
    int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct statvfs info{};
    if (::statvfs(at_.c_str(), &info) == 0 && info.f_bavail > 0) {
        struct stat st{};
        off_t have = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        (void)::posix_fallocate(fd, have, static_cast<off_t>(info.f_bavail * info.f_frsize));
    }
    // What the reservation left, byte by byte at the end.
    static const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {}
    while (::write(fd, block.data(), 1) > 0) {}
    ::close(fd);
}

void SmallDisk::free() {
    std::error_code ignored;
    std::filesystem::remove(at_ / "fill", ignored);
}

}  // namespace tolvar::testing
