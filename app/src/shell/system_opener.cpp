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
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const auto host = url.substr(scheme.size());
    // The opener would read a leading "-" as an option, an empty host as a path.
    return !host.empty() && host.front() != '/' && host.front() != '-';
}

bool open_with_system(const std::string& url) {
    const char* program = "xdg-open";
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(url.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) return false;
    try {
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

}  // namespace tolvar::shell::system_opener
