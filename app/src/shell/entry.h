// Program entry: the sitter when asked, otherwise the desktop app.
#pragma once

#include <span>
#include <string>

namespace tolvar::shell {

// The process's exit code.
int main_entry(int argc, char** argv);

// Assembles and runs the app; returns the exit code when the loop ends.
int run(std::span<char* const> args);

// "tolvar-build: version {} build {} commit {}".
std::string banner();

}  // namespace tolvar::shell
