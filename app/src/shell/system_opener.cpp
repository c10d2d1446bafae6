/*
 * Checks a link's form and starts programs without waiting for them. The check and the launch are
 * separate: opening a link does not run the check itself, so callers must do so first.
 */
#include "shell/system_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "utf8.h"

extern char** environ;

namespace tolvar::shell::system_opener {

bool is_https_link(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || url.size() > 8192 || !utf8::is_valid(url)) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    // Bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass while spaces, control
    // characters and DEL are refused.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const auto host = url.substr(scheme.size());
    // The opener would read a leading "-" as an option, an empty host as a path.
    return !host.empty() && host.front() != '/' && host.front() != '-';
}

// Arguments go straight to the program with no shell between, so nothing in them is expanded or
// split. The first is the program's name, hence the refusal of an empty list.
bool start_program(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    try {
        // Waiting for the child on a detached thread keeps it from staying a zombie; a wait broken
        // by a signal is retried.
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No reaper thread: the child is collected when the app ends.
    }
    return true;
}

bool open_with_system(const std::string& url) { return start_program({"xdg-open", url}); }

}  // namespace tolvar::shell::system_opener
