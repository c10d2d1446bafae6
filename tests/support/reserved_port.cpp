#include "support/reserved_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace tolvar::testing {
namespace {

// Ports below the ephemeral range: the system hands out none of them by
// itself, and the only other programs here that bind fixed ports (the local
// API's default among them) sit far below.
std::pair<int, int> reserved_range() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const int top = std::clamp(low, 2048, 32768);
    return {std::max(1024, top - 12000), top};
}

bool bindable(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // A machine without IPv6 loopback: the driver listens on IPv4 alone.
        if (bound != 0 && errno == EADDRNOTAVAIL) bound = 0;
    }
    ::close(fd);
    return bound == 0;
}

}  // namespace

ReservedPort::ReservedPort() {
    const auto [bottom, top] = reserved_range();
    const std::filesystem::path folder = "/tmp/tolvar-test-ports";
    std::error_code ignored;
    // Every user's tests on this machine share the locks.
    if (std::filesystem::create_directories(folder, ignored))
        std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> any(bottom, top - 1);
    for (int tries = 0; tries < 500; ++tries) {
        const int candidate = any(pick);
        const int fd = ::open((folder / std::to_string(candidate)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        // Held by another test on this machine, or bound by some other program.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(AF_INET, candidate) || !bindable(AF_INET6, candidate)) {
            ::close(fd);
            continue;
        }
        port_ = candidate;
        lock_ = fd;
        return;
    }
}

ReservedPort::~ReservedPort() {
    if (lock_ >= 0) ::close(lock_);
}

}  // namespace tolvar::testing
