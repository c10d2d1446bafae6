// Whether the web view composites with GL: only where a GPU render node is.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "shell/rendering.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::shell {
namespace {

constexpr const char* variable = "WEBKIT_DISABLE_COMPOSITING_MODE";
// Set with compositing off, so neither GTK nor WebKit brings up a software GL.
constexpr const char* probes[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"};

void clear_probes() {
    for (const char* name : probes) ::unsetenv(name);
}

TEST(WebRendering, CompositingOffWithoutARenderNodeAndTheEnvironmentKept) {
    testing::TempDir dri;
    struct Case {
        const char* devices;  // names made in the folder, space-separated
        const char* preset;   // the variable before, or null
        const char* after;    // the variable after, or null
    };
    const Case cases[] = {
        {"", nullptr, "1"},
        {"card0", nullptr, "1"},             // a display controller draws nothing itself
        {"card0 renderD128", nullptr, nullptr},
        {"renderD129", nullptr, nullptr},
        {"", "0", "0"},                       // the person's own choice stands
        {"renderD128", "1", "1"},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        std::string names = c.devices;
        for (std::size_t at = 0; at < names.size();) {
            auto end = names.find(' ', at);
            if (end == std::string::npos) end = names.size();
            std::ofstream(folder.path() / names.substr(at, end - at));
            at = end + 1;
        }
        if (c.preset) ::setenv(variable, c.preset, 1);
        else ::unsetenv(variable);
        clear_probes();
        choose_web_rendering(folder.path());
        const char* now = std::getenv(variable);
        SCOPED_TRACE(std::string("devices '") + c.devices + "', preset " + (c.preset ? c.preset : "none"));
        if (c.after) {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.after);
        } else {
            EXPECT_EQ(now, nullptr);
        }
        // The GL probes are turned off exactly when this call turned compositing off.
        const bool turned_off = !c.preset && c.after;
        for (const char* name : probes) EXPECT_EQ(std::getenv(name) != nullptr, turned_off) << name;
        forget_web_start_choices();
    }
    ::unsetenv(variable);
    clear_probes();
    EXPECT_FALSE(has_render_node(dri.path() / "missing")) << "no folder, no GPU";
}

TEST(WebRendering, GlProbesOffNameNoDeviceAndKeepThePersonsOwn) {
    testing::TempDir folder;
    std::ofstream(folder.path() / "card0");
    ::unsetenv(variable);
    clear_probes();
    choose_web_rendering(folder.path());
    ASSERT_NE(std::getenv("GDK_GL"), nullptr);
    EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    // The render device WebKit is pointed at is not there: it finds none
    // without asking a GL display.
    const char* device = std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(std::filesystem::exists(device)) << device;
    // GTK's choice ends once GTK has started: programs the app opens do not inherit it.
    forget_web_start_choices();
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    EXPECT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr) << "later web processes still read it";

    // Values the person set stay as they are, and are not dropped later.
    ::unsetenv(variable);
    ::setenv("GDK_GL", "gles", 1);
    ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD130", 1);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    choose_web_rendering(folder.path());
    forget_web_start_choices();
    EXPECT_STREQ(std::getenv("GDK_GL"), "gles");
    EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/renderD130");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    ::unsetenv(variable);
    clear_probes();
}

TEST(WebRendering, TheVoicePreloadNamesTheLoadedFileKeepsThePersonsOwnAndEnds) {
    ::unsetenv("LD_PRELOAD");
    preload_web_voice();
    const auto voice = loaded_library("libflite_cmu_time_awb.so.1");
    if (voice) {
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr);
        EXPECT_EQ(std::filesystem::path(std::getenv("LD_PRELOAD")), *voice);
        EXPECT_TRUE(voice->is_absolute()) << *voice;
    } else {
        EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr) << "nothing this process loaded is preloaded";
    }
    forget_web_start_choices();
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr) << "programs the app opens would inherit it";
    EXPECT_FALSE(loaded_library("libtolvar-no-such-library.so.1"));

    ::setenv("LD_PRELOAD", "libmine.so", 1);
    preload_web_voice();
    forget_web_start_choices();
    EXPECT_STREQ(std::getenv("LD_PRELOAD"), "libmine.so");
    ::unsetenv("LD_PRELOAD");
}

// The environment a process started with, from /proc.
std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

// A child of parent whose name starts with comm, or -1.
pid_t child_named(pid_t parent, std::string_view comm) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid: the name may hold spaces, so read from its end.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1).starts_with(comm)) return std::stoi(name);
    }
    return -1;
}

pid_t wait_for_child(pid_t parent, std::string_view comm) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (pid_t found = child_named(parent, comm); found > 0) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The file of a library the process has mapped whose name starts with name, or "".
std::string mapped_library(pid_t pid, std::string_view name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::filesystem::path file = line.substr(slash);
        if (file.filename().string().starts_with(name)) return file.string();
    }
    return "";
}

TEST(WebRendering, TheMainViewsWebProcessStartsWithTheAppsChoices) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    testing::TempDir home;
    const std::string program = std::string(TOLVAR_BINARY_DIR) + "/app/tolvar";
    pid_t app = fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        ::unsetenv(variable);
        ::unsetenv("LD_PRELOAD");
        clear_probes();
        execl(program.c_str(), program.c_str(), "--headless", nullptr);
        _exit(127);
    }
    const pid_t web = wait_for_child(app, "WebKitWebProces");
    const auto web_env = web > 0 ? environment_of(web) : std::map<std::string, std::string>{};
    const std::string voice = mapped_library(app, "libflite_cmu_time_awb");
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ASSERT_GT(web, 0) << "no web process started";
    if (has_render_node("/dev/dri")) {
        EXPECT_EQ(web_env.count("GDK_GL"), 0u) << "a GPU draws: GTK keeps its own choice";
    } else {
        ASSERT_EQ(web_env.count("GDK_GL"), 1u) << "the web process's GTK would bring up a software GL";
        EXPECT_EQ(web_env.at("GDK_GL"), "disable");
        EXPECT_EQ(web_env.count(variable), 1u);
    }
    // The web engine's voice, where it has one, is loaded first there too.
    if (voice.empty()) {
        EXPECT_EQ(web_env.count("LD_PRELOAD"), 0u);
    } else {
        ASSERT_EQ(web_env.count("LD_PRELOAD"), 1u) << "the web process binds the voice's symbols the slow way";
        EXPECT_EQ(std::filesystem::canonical(web_env.at("LD_PRELOAD")), std::filesystem::canonical(voice));
    }
}

}  // namespace
}  // namespace tolvar::shell
