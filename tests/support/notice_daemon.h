// python3-dbusmock's notification daemon on the test's session bus, standing
// in for the desktop's notification service and logging every call it gets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace tolvar::testing {

class NoticeDaemon {
public:
    // Logs to `log`; the daemon runs until this object goes.
    explicit NoticeDaemon(std::filesystem::path log);
    ~NoticeDaemon();
    NoticeDaemon(const NoticeDaemon&) = delete;
    NoticeDaemon& operator=(const NoticeDaemon&) = delete;

    std::string log() const;
    // The Notify calls logged so far.
    std::size_t notifies() const;

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace tolvar::testing
