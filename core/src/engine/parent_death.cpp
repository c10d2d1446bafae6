#include "engine/parent_death.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace tolvar::engine::parent_death {
namespace {

constexpr long poll_interval_ns = 250'000'000;

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
        if (extra == 4 || i + extra >= text.size() + (extra == 0)) return false;
        std::uint32_t point = lead & (0x7F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The kernel sends this when the thread that started the sitter ends; that
// may be only a thread of the app, so it merely wakes the loop, which then
// checks the parent's id.
void note_parent_death(int) {}

void kill_and_reap(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void note_signal(int) { shutdown_requested.store(true); }

void install_signal_handling() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::optional<int> run_sitter_if_requested(std::span<char* const> args) {
    if (args.size() < 2 || args[1] == nullptr) return std::nullopt;
    std::string_view flag = args[1];
    if (!valid_utf8(flag) || flag != "--sit") return std::nullopt;

    std::vector<std::string> command;
    for (std::size_t i = 2; i < args.size() && args[i] != nullptr; ++i) {
        if (!valid_utf8(args[i])) break;
        command.emplace_back(args[i]);
    }
    if (command.empty()) return 2;

    pid_t parent = getppid();
    if (getppid() != parent) return 1;

    install_signal_handling();
    struct sigaction wake {};
    wake.sa_handler = note_parent_death;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR1, &wake, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (getppid() != parent) return 1;  // the app died before the request took

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fmt::print(stderr, "could not run {}: {}\n", command[0], std::strerror(errno));
        return 127;
    }
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t sitter = getpid();
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        fmt::print(stderr, "could not run {}: {}\n", command[0], std::strerror(err));
        return 127;
    }
    if (child == 0) {
        // The child dies with the sitter even if the sitter is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != sitter) _exit(1);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
        execvp(argv[0], argv.data());
        int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    while ((got = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == sizeof exec_error) {
        int status = 0;
        waitpid(child, &status, 0);
        fmt::print(stderr, "could not run {}: {}\n", command[0], std::strerror(exec_error));
        return 127;
    }

    for (;;) {
        if (shutdown_requested.load()) {
            kill_and_reap(child);
            return 143;
        }
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done < 0) return 1;
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        if (getppid() != parent) {
            kill_and_reap(child);
            return 1;
        }
        // A signal cuts the sleep short, so a termination or the parent's
        // death is acted on at once.
        timespec pause{0, poll_interval_ns};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace tolvar::engine::parent_death
