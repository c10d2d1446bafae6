// A chat server the person runs, for walks that add one and chat with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/webdriver.h"

namespace tolvar::testing {

// The engine program serving the tiny model on 127.0.0.1 behind a token.
class EngineServer {
public:
    EngineServer(const std::string& token, std::filesystem::path log, int context = 512)
        : log_(std::move(log)) {
        const std::string program = (std::filesystem::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        const std::string model = tiny_chat_model().string();
        const std::string port = std::to_string(port_.port());
        const std::string ctx = std::to_string(context);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            execl(program.c_str(), program.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "--api-key", token.c_str(),
                  "-m", model.c_str(), "-c", ctx.c_str(), nullptr);
            _exit(127);
        }
    }
    ~EngineServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Whether it says its model is loaded within the limit (its health check
    // wants the token, which the plain request here does not send).
    bool ready(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (read_file(log_).find("model loaded") != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int port() const { return port_.port(); }

private:
    ReservedPort port_;  // free until the engine binds it
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace tolvar::testing
