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
#include <vector>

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

TEST(WebRendering, ThePreloadNamesTheLoadedFilesInOrderKeepsThePersonsOwnAndEnds) {
    const auto maths = loaded_library("libm.so.6"), c = loaded_library("libc.so.6");
    ASSERT_TRUE(maths && c) << "the test program loads both";
    EXPECT_TRUE(maths->is_absolute()) << *maths;
    EXPECT_EQ(preload_list("libm.so.6:libtolvar-no-such-library.so.1::libc.so.6"), maths->native() + ":" + c->native());
    EXPECT_EQ(preload_list("libtolvar-no-such-library.so.1"), "");
    EXPECT_FALSE(loaded_library("libtolvar-no-such-library.so.1"));

    ::unsetenv("LD_PRELOAD");
    preload_web_libraries();
    const std::string early = preload_list(web_early_libraries());
    if (early.empty()) {
        EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr) << "nothing this process loaded is preloaded";
    } else {
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr);
        EXPECT_EQ(std::string(std::getenv("LD_PRELOAD")), early);
    }
    forget_web_start_choices();
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr) << "programs the app opens would inherit it";

    ::setenv("LD_PRELOAD", "libmine.so", 1);
    preload_web_libraries();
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
    const pid_t network = wait_for_child(app, "WebKitNetworkPr");
    const auto web_env = web > 0 ? environment_of(web) : std::map<std::string, std::string>{};
    const auto network_env = network > 0 ? environment_of(network) : std::map<std::string, std::string>{};
    // The web process opens the software GL with its display; wait for it.
    std::string compiler;
    for (int i = 0; web > 0 && i < 100 && compiler.empty(); ++i) {
        compiler = mapped_library(web, "libLLVM");
        if (compiler.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The files the app itself loaded for the libraries it names first.
    std::vector<std::string> early;
    for (std::string_view names = web_early_libraries(); !names.empty();) {
        auto end = names.find(':');
        // A soname's file may carry another number (the voice's ".so.1" is "libflite_cmu_time_awb.so.2.2").
        auto name = names.substr(0, end);
        std::string file = mapped_library(app, name.substr(0, name.find(".so") + 3));
        if (!file.empty()) early.push_back(std::filesystem::canonical(file).string());
        names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    }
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
    // The libraries the app names first are loaded first there too, and
    // where the web process draws with the software GL, the compiler library
    // under it last; the network process, which draws nothing, goes without.
    auto files_of = [](const std::map<std::string, std::string>& env) {
        std::vector<std::string> files;
        auto it = env.find("LD_PRELOAD");
        std::istringstream list(it == env.end() ? "" : it->second);
        for (std::string file; std::getline(list, file, ':');) files.push_back(std::filesystem::canonical(file).string());
        return files;
    };
    const auto preloaded = files_of(web_env);
    EXPECT_EQ(files_of(network_env), early);
    if (early.empty()) {
        EXPECT_TRUE(preloaded.empty());
    } else {
        ASSERT_GE(preloaded.size(), early.size()) << "the web process binds its symbols the slow way";
        EXPECT_EQ(std::vector(preloaded.begin(), preloaded.begin() + early.size()), early);
        if (!has_render_node("/dev/dri") && !compiler.empty()) {
            EXPECT_EQ(preloaded.back(), std::filesystem::canonical(compiler).string());
        } else {
            EXPECT_EQ(preloaded.size(), early.size());
        }
    }
}

// What the loader bound each reference of a process to, from its LD_DEBUG
// "bindings" account: "file symbol version" → the file that provides it.
std::map<std::string, std::string> bindings_in(const std::filesystem::path& account) {
    std::map<std::string, std::string> out;
    std::ifstream in(account);
    constexpr std::string_view from = "binding file ", to = " to ", what = ": normal symbol `";
    for (std::string line; std::getline(in, line);) {
        auto a = line.find(from), b = line.find(to), c = line.find(what);
        if (a == std::string::npos || b == std::string::npos || c == std::string::npos || !(a < b && b < c)) continue;
        std::string file = line.substr(a + from.size(), b - a - from.size());
        std::string provider = line.substr(b + to.size(), c - b - to.size());
        out[file + " " + line.substr(c + what.size())] = provider;
    }
    return out;
}

// The bindings of the main view's web process, with the app's preload or
// (person_preloads) with the person's own empty one, which the app keeps.
std::map<std::string, std::string> web_process_bindings(bool person_preloads) {
    testing::TempDir home, accounts;
    const std::string program = std::string(TOLVAR_BINARY_DIR) + "/app/tolvar";
    pid_t app = fork();
    if (app < 0) return {};
    if (app == 0) {
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        if (person_preloads) ::setenv("LD_PRELOAD", "", 1);
        else ::unsetenv("LD_PRELOAD");
        ::setenv("LD_DEBUG", "bindings", 1);
        ::setenv("LD_DEBUG_OUTPUT", (accounts.path() / "account").c_str(), 1);
        execl(program.c_str(), program.c_str(), "--headless", nullptr);
        _exit(127);
    }
    const pid_t web = wait_for_child(app, "WebKitWebProces");
    const auto account = accounts.path() / ("account." + std::to_string(web));
    // Its start's bindings are in once the account stops growing.
    std::error_code error;
    std::uintmax_t size = 0;
    for (int quiet = 0, rounds = 0; web > 0 && quiet < 5 && rounds < 300; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = std::filesystem::file_size(account, error);
        quiet = !error && now > 0 && now == size ? quiet + 1 : 0;
        size = error ? 0 : now;
    }
    auto bindings = web > 0 ? bindings_in(account) : std::map<std::string, std::string>{};
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    return bindings;
}

// The preload only changes where the loader looks first: every reference
// binds to the same library as without it (two libraries that define the
// same symbol keep their order).
TEST(WebRendering, TheWebProcessBindsEveryReferenceWhereItWouldWithoutThePreload) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    const auto preloaded = web_process_bindings(false);
    const auto plain = web_process_bindings(true);
    std::size_t both = 0;
    std::vector<std::string> moved;
    for (const auto& [reference, provider] : preloaded) {
        auto other = plain.find(reference);
        if (other == plain.end()) continue;
        ++both;
        if (other->second != provider) moved.push_back(reference + ": " + other->second + " → " + provider);
    }
    EXPECT_GT(both, 50'000u) << "the web engine's start binds tens of thousands of references";
    EXPECT_TRUE(moved.empty()) << moved.size() << " moved, first " << moved.front();
}

}  // namespace

}  // namespace tolvar::shell
