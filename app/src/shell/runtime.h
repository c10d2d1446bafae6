// The running app's process-wide pieces: launch options, the data folder,
// the window registry, and the orderly exit with its bounded steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "shell/geometry.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvar::shell {

struct LaunchOptions {
    bool headless = false;    // "--headless": the main window stays hidden
    bool automation = false;  // started by the WebDriver (test builds only)
};

LaunchOptions parse_launch_options(const std::vector<std::string>& args);

// What "--help" (-h) or "--version" (-V) prints, or none when neither is asked for:
// either is answered by this process alone, never by a running copy.
std::optional<std::string> information_asked(const std::vector<std::string>& args, std::string_view version);

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Main thread only.
class WindowRegistry {
public:
    void add(Window window) { windows_[window.label] = window; }
    void remove(const std::string& label) { windows_.erase(label); }
    Window* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }
    std::vector<Window> all() const {
        std::vector<Window> out;
        for (const auto& [_, w] : windows_) out.push_back(w);
        return out;
    }

private:
    std::map<std::string, Window> windows_;
};

struct Runtime {
    const context::AppContext* context = nullptr;
    LaunchOptions options;
    std::filesystem::path data_folder;
    std::optional<GeometryStore> geometry;  // none until a store is given
    WindowRegistry windows;
};

Runtime& runtime();

// --- Orderly exit.

// The clean-exit mark of the newest app start; set by start-up once the
// store exists. Runs up to three times on one exit.
void set_clean_exit_mark(std::function<void()> mark);
void mark_clean_exit();

// Steps run in order when the app exits (download keep-alive stop, service
// shutdown), each on its own thread within its budget.
void add_exit_step(std::string name, std::chrono::milliseconds budget, std::function<void()> step);
void run_exit_steps();

// The last step before the process ends: the app's own processes (the web
// view's among them) end first, each given until `budget` and then killed,
// so that none still changes the data folder once the app is seen to end.
void end_own_processes(std::chrono::milliseconds budget);
// Called first thing: the sockets the app was started holding, which
// end_own_processes leaves open for the process that shares them.
void note_inherited_sockets();
// The same wait without shutting anything, for a thread that ends the
// process while the main thread may still use its connections: a library
// that sees its bus connection shut under it ends the process with code 1.
void await_own_processes(std::chrono::milliseconds budget);

// Asks the event loop to end with code; from any thread.
void request_exit(int code);
int requested_exit_code();

// Throttles "resumed" events to one per 500 ms; answers whether this one
// should act. Stores the instant even when nothing acts on it.
bool note_resumed(std::chrono::steady_clock::time_point now);
void reset_resume_throttle();

}  // namespace tolvar::shell
