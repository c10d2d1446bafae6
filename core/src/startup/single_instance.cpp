#include "startup/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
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
    int fd = ::open((data_folder / ".tolvar.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Unavailable{};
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

}  // namespace tolvar::startup::single_instance
