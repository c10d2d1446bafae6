/*
 * Runs a mock notification daemon as a child process and reads back the log it writes. The
 * constructor returns right after the fork, so a test has to wait for the daemon itself.
 */
#include "support/notice_daemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tolvar::testing {

namespace fs = std::filesystem;

NoticeDaemon::NoticeDaemon(fs::path log) : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
        // The system's python: the one first on PATH may lack dbusmock.
        execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l",
              log_.c_str(), nullptr);
        _exit(127);
    }
}

NoticeDaemon::~NoticeDaemon() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string NoticeDaemon::log() const { return fs::exists(log_) ? read_file(log_) : ""; }

std::size_t NoticeDaemon::notifies() const {
    const std::string text = log();
    std::size_t n = 0;
    // The spaces on both sides keep longer names that contain Notify from being counted.
    for (auto at = text.find(" Notify "); at != std::string::npos; at = text.find(" Notify ", at + 1)) ++n;
    return n;
}

}  // namespace tolvar::testing
