#include "inference/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "utf8.h"

extern char** environ;

namespace tolvar::inference::subprocess {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

struct Capture {
    std::string bytes;
    bool incomplete = false;
    bool open = true;
};

// Reads what is ready; past the cap one more byte decides completeness.
void drain(int fd, Capture& c) {
    char buffer[8192];
    std::size_t room = capture_cap - c.bytes.size();
    std::size_t want = room == 0 ? 1 : std::min(room, sizeof buffer);
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        if (n < 0) c.incomplete = true;
        c.open = false;
        return;
    }
    if (room == 0) {
        c.incomplete = true;
        c.open = false;
        return;
    }
    c.bytes.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string RunError::text() const {
    switch (kind) {
        case Kind::ExecutableNotFound: return "the program was not found";
        case Kind::SpawnFailed: return fmt::format("the program could not be started: {}", std::strerror(os_error));
        case Kind::Timeout: return "the program did not finish in time";
    }
    return "the program could not be run";
}

std::expected<Output, RunError> output_with_timeout(const Command& command, std::chrono::milliseconds limit) {
    Fd out_r, out_w, err_r, err_w;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(RunError{RunError::Kind::SpawnFailed, errno});
    out_r.fd = fds[0];
    out_w.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(RunError{RunError::Kind::SpawnFailed, errno});
    err_r.fd = fds[0];
    err_w.fd = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (command.env) {
        for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    int rc = 0;
    // A program file still being written answers ETXTBSY for a moment.
    for (int retry = 0;; ++retry) {
        rc = posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), command.env ? envp.data() : environ);
        if (rc != ETXTBSY || retry == 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (retry + 1)));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == ENOENT) return std::unexpected(RunError{RunError::Kind::ExecutableNotFound});
    if (rc != 0) return std::unexpected(RunError{RunError::Kind::SpawnFailed, rc});
    out_w.reset();
    err_w.reset();

    Capture captures[2];
    int readers[2] = {out_r.fd, err_r.fd};
    auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    bool ended = false;
    while (true) {
        if (!ended) {
            pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
            if (done == pid) ended = true;
            else if (done < 0 && errno != EINTR) break;
        }
        bool streams_open = captures[0].open || captures[1].open;
        if (ended && !streams_open) break;
        // A capture past its cap lets go of its pipe, as a reader that
        // stopped would; the child then ends on its own or by the limit.
        for (int i = 0; i < 2; ++i)
            if (!captures[i].open && readers[i] >= 0) {
                ::close(readers[i]);
                readers[i] = -1;
                (i == 0 ? out_r : err_r).fd = -1;
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!streams_open) {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
            continue;
        }
        pollfd pfds[2];
        for (int i = 0; i < 2; ++i) pfds[i] = {captures[i].open ? readers[i] : -1, POLLIN, 0};
        int wait_ms = static_cast<int>(std::min<long long>(left.count(), 50));
        if (::poll(pfds, 2, wait_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i)
            if (captures[i].open && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) drain(readers[i], captures[i]);
    }
    bool streams_done = !captures[0].open && !captures[1].open;
    bool overflow = captures[0].incomplete || captures[1].incomplete;
    if (!ended || overflow || !streams_done) {
        ::kill(-pid, SIGKILL);
        if (!ended) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (!ended) return std::unexpected(RunError{RunError::Kind::Timeout});
    Output result;
    result.status = status_of(wstatus);
    result.stdout_text = std::move(captures[0].bytes);
    result.stderr_text = std::move(captures[1].bytes);
    result.stdout_incomplete = captures[0].incomplete || captures[0].open;
    return result;
}

std::optional<std::string> stdout_if_ok(const Command& command, std::chrono::milliseconds limit) {
    auto out = output_with_timeout(command, limit);
    if (!out || out->status != 0 || out->stdout_incomplete || !utf8::is_valid(out->stdout_text)) return std::nullopt;
    return std::move(out->stdout_text);
}

}  // namespace tolvar::inference::subprocess
