// The real app as a child process: its own data folder and headless command
// socket, output kept in a file, killed when the test ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc_client.h"

namespace tolvar::testing {

class AppProcess {
public:
    // Headless unless `shown`: then the main window opens as a person's would.
    // `args`, when given, are its whole command line after the program name.
    AppProcess(const std::filesystem::path& data_home, const std::filesystem::path& work,
               std::map<std::string, std::string> env = {}, bool shown = false,
               std::optional<std::vector<std::string>> args = std::nullopt);
    ~AppProcess();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Throws once the limit passes, and at once when the app ends first (its
    // exit status and the end of its output then say why).
    tool::IpcClient connect(std::chrono::milliseconds limit = std::chrono::seconds(20), std::string window = "main");
    // Calls startup_state until it no longer says starting.
    tolvar::json::Value wait_until_started(tool::IpcClient& client, std::chrono::milliseconds limit = std::chrono::seconds(60));
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or none when it did not end within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::string output() const;
    // The processes the app started that still run, by id, with their names.
    std::map<pid_t, std::string> children() const;
    const std::filesystem::path& ipc_dir() const { return ipc_; }

private:
    // The wait status once the app was seen to end, reaping it.
    std::optional<int> reap();

    pid_t pid_ = -1;
    std::optional<int> ended_;
    std::filesystem::path ipc_;
    std::filesystem::path log_;
};

// The last `lines` lines of text, each with its newline.
std::string last_lines(const std::string& text, std::size_t lines);

// Whether a process runs: one that ended and waits to be reaped does not.
bool process_runs(pid_t pid);

// Lets a gated start-up go on.
void open_gate(const std::filesystem::path& gate_dir);
// Waits until a process has entered the gate.
bool gate_entered(const std::filesystem::path& gate_dir, std::chrono::milliseconds limit);

}  // namespace tolvar::testing
