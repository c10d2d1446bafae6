#include "bounded_child/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "formats/decoders.h"
#include "bounded_child/statm.h"
#include "engine/process_group.h"
#include "formats/reader.h"

namespace tolvar::bounded_child {

namespace {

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

// Stopped by a signal or held by a debugger: someone else keeps it from
// working, which its bytes would not do again.
bool held_stopped(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char line[512];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    const char* close = std::strrchr(line, ')');
    return close && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
}

// A descriptor at 3 or above, so that the child's 0 and 1 cannot be it.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Outcome run(const Budget& budget, const Request& request) {
    const auto program = formats::reader_program();
    if (!program) return {End::failed, {}, ENOENT};
    // The file reaches the reader as a file of its own in memory: a pipe
    // would need a writer beside the reader of its answer.
    Fd input{above_standard(::memfd_create("tolvar-reader-input", MFD_CLOEXEC))};
    if (input.fd < 0) return {End::failed, {}, errno};
    if (!write_all(input.fd, reinterpret_cast<const char*>(request.input.data()), request.input.size()) ||
        ::lseek(input.fd, 0, SEEK_SET) != 0)
        return {End::failed, {}, errno != 0 ? errno : EIO};
    const auto cpu = budget.cpu.count() > 0 ? budget.cpu : budget.time;
    std::vector<std::string> argv = {program->string(),
                                     std::to_string(::getpid()),
                                     std::to_string(std::max<std::int64_t>(budget.time.count(), 1)),
                                     std::to_string(std::max<std::int64_t>(cpu.count(), 1)),
                                     std::to_string(budget.memory_bytes),
                                     std::to_string(budget.answer_bytes),
                                     std::string(request.operation)};
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    return run_program(budget, argv, input.fd);
}

Outcome run_program(const Budget& budget, const std::vector<std::string>& argv, int input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {End::failed, {}, errno};
    Fd read_end{above_standard(fds[0])};
    Fd write_end{above_standard(fds[1])};
    if (read_end.fd < 0 || write_end.fd < 0) return {End::failed, {}, errno};

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(std::begin(formats::reader::environment), std::end(formats::reader::environment),
                                          [&](std::string_view set) { return entry.substr(0, set.find('=') + 1) == set.substr(0, set.find('=') + 1); });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto set : formats::reader::environment) env.emplace_back(set);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Between the fork and the exec only what posix_spawn does: the file
    // and the answer's pipe as 0 and 1, the null device as 2, and every
    // other descriptor of the app (its lock, its store, its log) closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, every;
    sigemptyset(&none);
    sigfillset(&every);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &every);
    // A group of its own, so a process it starts is ended with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return {End::failed, {}, rc};
    ::close(write_end.fd);
    write_end.fd = -1;
    const int answer = read_end.fd;
    read_end.fd = -1;
    return watch(pid, answer, budget);
}

Outcome watch(pid_t pid, int answer, const Budget& budget) {
    Outcome outcome;
    bool late = false;
    bool too_big = false;
    const auto deadline = std::chrono::steady_clock::now() + budget.time;
    // The address-space limit alone does not hold where an allocator maps
    // its arena up front (a sanitizer's does): the child's resident memory
    // is watched too, above what this process holds now.
    const std::uint64_t resident_limit = statm_bytes("/proc/self/statm", Statm::resident) + budget.memory_bytes;
    const std::string child_statm = "/proc/" + std::to_string(pid) + "/statm";
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        if (statm_bytes(child_statm.c_str(), Statm::resident) > resident_limit) {
            too_big = true;
            break;
        }
        pollfd p{answer, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::read(answer, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (outcome.answer.size() < budget.answer_bytes)
            outcome.answer.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), budget.answer_bytes - outcome.answer.size()));
    }
    ::close(answer);
    int status = 0;
    rusage used{};
    // Its answer ended; its exit is held to the same deadline. Seen without
    // reaping it, so its group's id stays its own until the group is ended.
    while (!late && !too_big) {
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((seen == 0 && info.si_pid == pid) || (seen < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) late = true;
        else ::usleep(1000);
    }
    const bool held = late && held_stopped(pid);
    if (late || too_big) ::kill(pid, SIGKILL);
    // Whatever it started goes with it, ended or not: only where the child
    // leads a group of its own (a caller's fork may share the caller's).
    if (::getpgid(pid) == pid) engine::supervisor::kill_process_group(pid);
    while (::wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {}
    const auto cpu_used = std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                          std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    // Where the clock is only a backstop, its end tells of the input only
    // when the work reached the CPU budget; short of it, the computer was busy.
    const bool backstop = budget.cpu.count() > 0 && budget.cpu < budget.time;
    outcome.cpu = cpu_used;

    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (too_big) outcome.end = End::too_big;
    // Past the deadline only because it was kept from running: the same
    // bytes read again may well be read.
    else if (held) outcome.end = End::stopped;
    else if (signal == SIGXCPU) outcome.end = End::too_slow;
    // Our clock, or its own where ours was not read in time.
    else if (late || signal == SIGALRM) outcome.end = backstop && cpu_used < budget.cpu ? End::late : End::too_slow;
    // Not by us: the memory of the whole computer ran out, or a person ended it.
    else if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP) outcome.end = End::stopped;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) outcome.end = End::answered;
    else outcome.end = End::failed;
    // The loader's exit when a library the reader needs is missing or cannot
    // be loaded (the reader itself never exits so): it never ran, and says
    // nothing of the bytes, as a program that cannot be started does not.
    if (outcome.end == End::failed && WIFEXITED(status) && WEXITSTATUS(status) == 127) outcome.error = ELIBACC;
    return outcome;
}

}  // namespace tolvar::bounded_child
