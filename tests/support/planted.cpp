#include "support/planted.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace tolvar::testing {

void plant_fifo(const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }

void plant_folder(const std::filesystem::path& at) { ASSERT_TRUE(std::filesystem::create_directory(at)) << at; }

void plant_device_link(const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }

void plant_socket(const std::filesystem::path& at) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A longer name would be cut short and the socket bound somewhere else.
    ASSERT_LT(at.string().size(), sizeof addr.sun_path) << at;
    std::strcpy(addr.sun_path, at.c_str());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(sock);
    ASSERT_EQ(bound, 0) << at;
}

const std::vector<PlantedKind>& planted_kinds() {
    static const std::vector<PlantedKind> all{
        {"a FIFO", plant_fifo, NotRegularKind::fifo},
        {"a folder", plant_folder, NotRegularKind::folder},
        {"a link to /dev/zero", plant_device_link, NotRegularKind::device},
        {"a socket", plant_socket, NotRegularKind::socket},
    };
    return all;
}

}  // namespace tolvar::testing
