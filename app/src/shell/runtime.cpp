#include "shell/runtime.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/bounded.h"
#include "shell/main_queue.h"
#include "shell/managed_state.h"

namespace tolvar::shell {
namespace {

std::mutex exit_mutex;
std::function<void()> clean_exit_mark;
struct ExitStep {
    std::string name;
    std::chrono::milliseconds budget;
    std::function<void()> step;
};
std::vector<ExitStep> exit_steps;
std::atomic<int> exit_code{0};

std::mutex resume_mutex;
std::optional<std::chrono::steady_clock::time_point> last_resume;

constexpr auto clean_exit_budget = std::chrono::seconds(2);

// This process's children that have not ended, found by their parent's id
// (a thread's own list misses a child whose starting thread has ended); one
// that ended and waits to be reaped writes nothing more.
std::vector<pid_t> running_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream rest(line.substr(name_end + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == self && state != 'Z') out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

}  // namespace

ManagedStates& managed() {
    static ManagedStates states;
    return states;
}

Runtime& runtime() {
    static Runtime r;
    return r;
}

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
    LaunchOptions o;
    for (const auto& a : args) {
        if (a == "--headless") o.headless = true;
#ifdef TOLVAR_TEST_HOOKS
        // Only the WebDriver starts the app with both the flag and the
        // inspector address; automation is never on otherwise.
        if (a == "--automation" && std::getenv("WEBKIT_INSPECTOR_SERVER")) o.automation = true;
#endif
    }
    return o;
}

std::optional<std::string> information_asked(const std::vector<std::string>& args, std::string_view version) {
    for (const auto& a : args) {
        if (a == "--version" || a == "-V") return fmt::format("tolvar {}\n", version);
        if (a == "--help" || a == "-h")
            return "Usage: tolvar [--headless]\n"
                   "Opens Tolvar, or brings its window forward when it is already running.\n"
                   "\n"
                   "  --headless     start without showing the main window\n"
                   "  -h, --help     print this help and end\n"
                   "  -V, --version  print the version and end\n";
    }
    return std::nullopt;
}

void set_clean_exit_mark(std::function<void()> mark) {
    std::lock_guard lock(exit_mutex);
    clean_exit_mark = std::move(mark);
}

void mark_clean_exit() {
    std::function<void()> mark;
    {
        std::lock_guard lock(exit_mutex);
        mark = clean_exit_mark;
    }
    if (mark) bounded_call("tolvar-clean-exit", clean_exit_budget, mark);
}

void add_exit_step(std::string name, std::chrono::milliseconds budget, std::function<void()> step) {
    std::lock_guard lock(exit_mutex);
    exit_steps.push_back({std::move(name), budget, std::move(step)});
}

void run_exit_steps() {
    std::vector<ExitStep> steps;
    {
        std::lock_guard lock(exit_mutex);
        steps = exit_steps;
    }
    for (auto& s : steps) bounded_call(s.name, s.budget, s.step);
}

namespace {

// Each socket open in this process, as descriptor and socket.
std::vector<std::pair<int, ino_t>> open_sockets() {
    std::vector<std::pair<int, ino_t>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.emplace_back(fd, st.st_ino);
    }
    return out;
}

std::mutex inherited_mutex;
std::vector<std::pair<int, ino_t>> inherited;

}  // namespace

void note_inherited_sockets() {
    auto found = open_sockets();
    std::lock_guard lock(inherited_mutex);
    inherited = std::move(found);
}

void end_own_processes(std::chrono::milliseconds budget) {
    // The web view's processes end when their connection to this process
    // closes, and on their way out they still write the page's storage in
    // the data folder. The exit itself would close it only after this
    // process is gone, so every socket is shut here and they are waited for.
    // A socket the app was started holding is shared with whoever started
    // it: shutting it would shut it for them too, so it is left alone.
    std::vector<std::pair<int, ino_t>> theirs;
    {
        std::lock_guard lock(inherited_mutex);
        theirs = inherited;
    }
    for (const auto& socket : open_sockets())
        if (std::find(theirs.begin(), theirs.end(), socket) == theirs.end()) ::shutdown(socket.first, SHUT_RDWR);
    await_own_processes(budget);
}

void await_own_processes(std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (auto left = running_children(); !left.empty(); left = running_children()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            fmt::print(stderr, "tolvar: {} process(es) of the app did not end within {} ms and were killed\n",
                       left.size(), budget.count());
            for (pid_t pid : left) ::kill(pid, SIGKILL);
            // Killed, they are gone a moment later; only one stuck in the
            // kernel could outlast this.
            const auto killed = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!running_children().empty() && std::chrono::steady_clock::now() < killed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void request_exit(int code) {
    exit_code.store(code);
    post_to_main([] {
        // Exit requested: the mark, then the loop ends and run() finishes
        // the exit steps.
        mark_clean_exit();
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

int requested_exit_code() { return exit_code.load(); }

bool note_resumed(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(resume_mutex);
    if (last_resume && (now < *last_resume || now - *last_resume < std::chrono::milliseconds(500))) return false;
    last_resume = now;
    return true;
}

void reset_resume_throttle() {
    std::lock_guard lock(resume_mutex);
    last_resume.reset();
}

}  // namespace tolvar::shell
