/*
 * Starts the app in a forked child, reaches it through its command socket and watches for its end.
 * The constructor sends the child's output to a log file, which connect() quotes when the app ends
 * too early. The child's end can be collected once only, by reap(), wait_exit() or the destructor;
 * the first two then set `pid_` to -1 and keep the raw wait status in `ended_`, so later questions
 * get the same answer and no signal goes to a pid that may belong to another process. The free
 * functions read text, /proc and gate folders without an AppProcess.
 */
#include "app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `args` wins over `shown`: when it is given, "--headless" is not added. The data folder and
// socket folder are written into `env` last, so they replace the same keys passed by the caller.
AppProcess::AppProcess(const fs::path& data_home, const fs::path& work, std::map<std::string, std::string> env,
                       bool shown, std::optional<std::vector<std::string>> args) {
    ipc_ = work / "ipc";
    log_ = work / "app.log";
    env["XDG_DATA_HOME"] = data_home.string();
    env["TOLVAR_TEST_IPC_DIR"] = ipc_.string();
    pid_ = fork();
    if (pid_ == 0) {
        // Set after the fork, so the test's own environment stays as it was.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // Appending keeps the log of an earlier app started on the same work folder.
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        if (args) {
            std::vector<char*> argv{const_cast<char*>("tolvar")};
            for (auto& a : *args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(app_program().c_str(), argv.data());
        } else if (shown) {
            execl(app_program().c_str(), "tolvar", nullptr);
        } else {
            execl(app_program().c_str(), "tolvar", "--headless", nullptr);
        }
        // Reached only when exec failed. _exit leaves out the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
}

AppProcess::~AppProcess() {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

tool::IpcClient AppProcess::connect(std::chrono::milliseconds limit, std::string window) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (fs::exists(ipc_ / "token")) {
            auto client = tool::IpcClient::connect(ipc_, window);
            if (client) return std::move(*client);
            // The token can be there before the socket answers, so a failed connection is tried
            // again until the limit.
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(client.error());
        }
        // An app that ended will never answer: said at once, with how it
        // ended and its last words, rather than after the whole limit.
        if (auto status = reap(); status) {
            throw std::runtime_error(fmt::format("the app {} before its command socket answered; the end of its output:\n{}",
                                                 how_it_ended(*status), last_lines(output(), 20)));
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no command socket:\n" + output());
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<int> AppProcess::reap() {
    if (pid_ > 0) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the app still runs, so this does not block.
        if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        ended_ = status;
    }
    return ended_;
}

// Walks back from the end, counting newlines. For "a\nb\nc\nd\n" and 3 lines, `from` starts at 7,
// past the final newline, meets newlines at 5, 3 and 1, and stops at 2, giving "b\nc\nd\n".
std::string last_lines(const std::string& text, std::size_t lines) {
    std::size_t from = text.size();
    // The newline that ends the last line starts no line of its own.
    if (from > 0 && text[from - 1] == '\n') --from;
    for (std::size_t seen = 0; from > 0; --from) {
        if (text[from - 1] == '\n' && ++seen == lines) break;
    }
    // With 0 lines the count, which starts at 1, never matches and the loop runs to the start;
    // without this case the whole text would come back.
    return lines == 0 ? std::string() : text.substr(from);
}

// Qualified in full: a test file compiled in one batch with this one may name
// nlohmann's type "json".
tolvar::json::Value AppProcess::wait_until_started(tool::IpcClient& client, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    tolvar::json::Value last;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = client.call("startup_state");
        last = reply.value;
        // A reply without "starting" counts as still starting. When the limit passes, the last
        // reply is returned, so the caller has to look at it.
        if (reply.ok && !reply.value.value("starting", true)) return reply.value;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

// Woken by the exit itself, not by a poll's next turn: what still runs the
// moment the app is seen to end is what a next step meets.
std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    // A signal is told as a shell tells it: SIGKILL, 9, becomes 137.
    const auto code = [](int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); };
    if (pid_ <= 0) return ended_ ? std::optional<int>(code(*ended_)) : std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The descriptor turns readable when the process ends. Where it cannot be had, the loop sleeps
    // in steps of at most 20 ms instead.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        int status = 0;
        // Asked before the time left is checked, so a limit of 0 still finds an app that has
        // ended, and an exit during the last poll is not missed.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            if (exited >= 0) ::close(exited);
            pid_ = -1;
            ended_ = status;
            return code(status);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        if (exited >= 0) {
            pollfd ended{exited, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 20ms));
        }
    }
    if (exited >= 0) ::close(exited);
    return std::nullopt;
}

std::string AppProcess::output() const { return read_file(log_); }

std::map<pid_t, std::string> AppProcess::children() const {
    std::map<pid_t, std::string> out;
    std::error_code ec;
    // The kernel lists children per thread, so each thread's list is read. If the folder cannot be
    // opened the map is empty.
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
        std::ifstream listed(task.path() / "children");
        for (pid_t child = 0; listed >> child;) {
            if (!process_runs(child)) continue;
            std::ifstream comm(fmt::format("/proc/{}/comm", child));
            std::getline(comm, out[child]);
        }
    }
    return out;
}

bool process_runs(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in brackets may itself hold spaces and brackets, so the last ')' ends it. In "7 (x)
    // y) Z 1" that is index 7, and the state letter stands two further on.
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

void open_gate(const fs::path& gate_dir) { write_file(gate_dir / "go", ""); }

bool gate_entered(const fs::path& gate_dir, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A gate folder that does not exist yet reads as empty and is looked at again.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(gate_dir, ec)) {
            if (e.path().filename().string().starts_with("entered-")) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace tolvar::testing
