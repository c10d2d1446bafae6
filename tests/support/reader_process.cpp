#include "support/reader_process.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "formats/reader.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

namespace fs = std::filesystem;

bool is_reader(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).filename() == formats::reader::program_name;
}

std::optional<pid_t> reader_child_of(pid_t parent, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(parent) / "task", ec)) {
            std::ifstream in(task.path() / "children");
            for (pid_t pid = 0; in >> pid;)
                if (is_reader(pid)) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

bool ended(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

std::string reader_without_its_libraries() {
    std::string bytes = read_file(fs::path(TOLVAR_BINARY_DIR) / "lib" / "tolvar" / formats::reader::program_name);
    // Every build of it is C++ linked to the shared standard library.
    const std::string needed("libstdc++.so.6\0", 15);
    const auto at = bytes.find(needed);
    if (at == std::string::npos || bytes.find(needed, at + 1) != std::string::npos) return {};
    bytes[at + needed.size() - 2] = '0';
    return bytes;
}

}  // namespace tolvar::testing
