#include "support/planted.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvar::testing {

namespace {

void must(bool ok, const char* what, const std::filesystem::path& p) {
    if (!ok) throw std::runtime_error(std::string("could not plant ") + what + " at " + p.string());
}

void fifo(const std::filesystem::path& p) { must(::mkfifo(p.c_str(), 0600) == 0, "a FIFO", p); }
void folder(const std::filesystem::path& p) { must(std::filesystem::create_directory(p), "a folder", p); }
void device_link(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_symlink("/dev/zero", p, ec);
    must(!ec, "a link to /dev/zero", p);
}
void socket_at(const std::filesystem::path& p) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    must(sock >= 0, "a socket", p);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool fits = p.string().size() < sizeof addr.sun_path;
    if (fits) std::strcpy(addr.sun_path, p.c_str());
    const bool bound = fits && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(sock);
    must(bound, "a socket", p);
}

}  // namespace

const std::vector<Planted>& planted_kinds() {
    static const std::vector<Planted> kinds = {
        {"a FIFO", "fifo", fifo},
        {"a folder", "folder", folder},
        {"a socket", "socket", socket_at},
        {"a link to /dev/zero", "device", device_link},
    };
    return kinds;
}

}  // namespace tolvar::testing
