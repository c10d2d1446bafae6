// The developer tool's subcommands. Each file registers its own with a
// static ToolCommand, so adding one touches nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::tool {

using Args = std::vector<std::string>;

struct ToolCommand {
    ToolCommand(std::string name, std::string usage, std::function<int(const Args&)> run);
    std::string name;
    std::string usage;
    std::function<int(const Args&)> run;
};

const std::vector<const ToolCommand*>& commands();

// Prints one JSON value on standard output (compact, one line).
void print(const json::Value& value);
// Prints {"error": message} on standard output; answers 1.
int print_error(std::string_view message);
// Prints a usage line for the named command on standard error; answers 2.
int usage_error(std::string_view name);
// A file named on the command line, read as a regular file of at most
// `limit` bytes without blocking: a FIFO, device or folder there is refused,
// never waited on. The error is "cannot read PATH: what was found".
std::expected<std::string, std::string> read_named_file(const std::string& path, std::uint64_t limit = 1ull << 30);

}  // namespace tolvar::tool
