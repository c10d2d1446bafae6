#include "app_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AppProcess::AppProcess(const fs::path& data_home, const fs::path& work, std::map<std::string, std::string> env,
                       bool shown, std::optional<std::vector<std::string>> args) {
    ipc_ = work / "ipc";
    log_ = work / "app.log";
    env["XDG_DATA_HOME"] = data_home.string();
    env["TOLVAR_TEST_IPC_DIR"] = ipc_.string();
    pid_ = fork();
    if (pid_ == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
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
        _exit(127);
    }
}

AppProcess::~AppProcess() {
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
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(client.error());
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no command socket:\n" + output());
        std::this_thread::sleep_for(50ms);
    }
}

// Qualified in full: a test file compiled in one batch with this one may name
// nlohmann's type "json".
tolvar::json::Value AppProcess::wait_until_started(tool::IpcClient& client, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    tolvar::json::Value last;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = client.call("startup_state");
        last = reply.value;
        if (reply.ok && !reply.value.value("starting", true)) return reply.value;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string AppProcess::output() const { return read_file(log_); }

void open_gate(const fs::path& gate_dir) { write_file(gate_dir / "go", ""); }

bool gate_entered(const fs::path& gate_dir, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(gate_dir, ec)) {
            if (e.path().filename().string().starts_with("entered-")) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace tolvar::testing
