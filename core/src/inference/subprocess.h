// Runs a short system command with a time limit and captures what it prints.
//
// The child gets /dev/null as standard input and a process group of its own;
// both output streams are read while it runs, each capped at 1 MiB, so a
// hanging or chatty command can neither hang the app nor fill its memory.
// On a timeout or an overlong output the whole group is killed and the child
// reaped. argv only: never a shell.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::inference::subprocess {

struct Command {
    std::string program;  // found through PATH when it has no slash
    std::vector<std::string> args;
    // When set, the child's whole environment; otherwise it inherits ours.
    std::optional<std::vector<std::string>> env;
};

inline constexpr std::size_t capture_cap = 1024 * 1024;

struct Output {
    int status = 0;  // exit status, or 128 + signal number
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_incomplete = false;  // standard output was cut at the cap
};

struct RunError {
    enum class Kind { ExecutableNotFound, SpawnFailed, Timeout };
    Kind kind;
    int os_error = 0;  // SpawnFailed only
    std::string text() const;
};

std::expected<Output, RunError> output_with_timeout(const Command& command, std::chrono::milliseconds limit);

// Standard output of a run that started, ended in time with status 0 and
// printed valid UTF-8 within the cap; nothing otherwise.
std::optional<std::string> stdout_if_ok(const Command& command, std::chrono::milliseconds limit);


}  // namespace tolvar::inference::subprocess
