#include "startup/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tolvar::startup::single_instance {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

Attempt acquire(const std::filesystem::path& data_folder) {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    if (ec) return Unavailable{};
    // Anything may sit at the lock's name: a FIFO (which a blocking open for
    // writing waits on for good), a link to a device, a folder. The open
    // never blocks and never follows a link, and only a regular file locks.
    int fd = ::open((data_folder / ".tolvar.lock").c_str(),
                    O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return Unavailable{};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Unavailable{};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Acquired{InstanceLock(fd)};
    int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) return HeldElsewhere{};
    return Unavailable{};
}

Attempt acquire_for_startup(const std::filesystem::path& data_folder) {
    Attempt attempt = acquire(data_folder);
    for (int retry = 0; retry < 5 && std::holds_alternative<HeldElsewhere>(attempt); ++retry) {
        timespec left{0, 100'000'000};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        attempt = acquire(data_folder);
    }
    return attempt;
}

void request_focus(const std::filesystem::path& data_folder) {
    const int fd = ::open((data_folder / ".tolvar.focus").c_str(),
                          O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
}

}  // namespace tolvar::startup::single_instance
