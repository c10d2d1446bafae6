// Runs a program with a time limit and captures what it prints.
//
// The program gets /dev/null as standard input; its standard output and
// standard error are read while it runs, so a chatty child never blocks. A
// child past the limit is killed with SIGKILL and reaped. argv only: no shell.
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

struct Output {
    int status = 0;  // exit status, or 128 + signal number
    std::string stdout_text;
    std::string stderr_text;
};

// Fails with a text when the program cannot be started or outlives the limit.
std::expected<Output, std::string> output_with_timeout(const Command& command, std::chrono::milliseconds limit);

// Standard output of a run that started, ended in time with status 0 and
// printed valid UTF-8; nothing otherwise.
std::optional<std::string> stdout_if_ok(const Command& command, std::chrono::milliseconds limit);

bool is_utf8(std::string_view text);

}  // namespace tolvar::inference::subprocess
