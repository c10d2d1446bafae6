#include "bounded_child/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tolvar::bounded_child {

namespace {

// Bytes a process has mapped (field 0 of statm) or has resident (field 1).
std::uint64_t statm_bytes(const char* path, int field) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    unsigned long long values[2] = {0, 0};
    if (std::fscanf(f, "%llu %llu", &values[0], &values[1]) != 2) values[0] = values[1] = 0;
    std::fclose(f);
    return values[field] * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void child(int out, const Budget& budget, const std::function<std::string()>& work) {
    // The address-space limit counts from what this process has mapped now,
    // so it holds the same under a sanitizer that maps terabytes up front.
    const rlim_t memory = static_cast<rlim_t>(statm_bytes("/proc/self/statm", 0) + budget.memory_bytes);
    const rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
    const auto cpu_time = budget.cpu.count() > 0 ? budget.cpu : budget.time;
    const rlim_t seconds = static_cast<rlim_t>(cpu_time.count() / 1000 + 1);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::string answer = work();
    if (answer.size() > budget.answer_bytes) answer.resize(budget.answer_bytes);
    ::_exit(write_all(out, answer.data(), answer.size()) ? 0 : 1);
}

}  // namespace

Outcome run(const Budget& budget, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {End::failed, {}, errno};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return {End::failed, {}, error};
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1], budget, work);
    }
    ::close(fds[1]);

    Outcome outcome;
    bool late = false;
    bool too_big = false;
    const auto deadline = std::chrono::steady_clock::now() + budget.time;
    // The address-space limit alone does not hold where an allocator maps
    // its arena before the fork (a sanitizer's does): the child's resident
    // memory is watched too, counted from what this process holds now.
    const std::uint64_t resident_limit = statm_bytes("/proc/self/statm", 1) + budget.memory_bytes;
    const std::string child_statm = "/proc/" + std::to_string(pid) + "/statm";
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        if (statm_bytes(child_statm.c_str(), 1) > resident_limit) {
            too_big = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (outcome.answer.size() < budget.answer_bytes)
            outcome.answer.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), budget.answer_bytes - outcome.answer.size()));
    }
    ::close(fds[0]);
    if (late || too_big) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

    if (too_big) outcome.end = End::too_big;
    else if (late || (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)))
        outcome.end = End::too_slow;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) outcome.end = End::answered;
    else outcome.end = End::failed;
    return outcome;
}

}  // namespace tolvar::bounded_child
