/*
 * Starts a D-Bus daemon for one test and runs the keyring and mocked services on it. The
 * constructor cannot report failure directly: it leaves `address_` empty, and the start methods
 * return false on seeing that. Each service gets the bus address through its environment, and its
 * start method waits until its name has an owner on the bus or the attempts run out. The pids
 * gathered on the way are what the destructor stops, with the bus last since the others are its
 * clients.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ascii.h"
#include "inference/subprocess.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
namespace sp = inference::subprocess;
using namespace std::chrono_literals;

namespace {

// The open policy lets a test own whatever name it likes and see messages meant for others. The
// socket goes under /tmp with a name the daemon picks, hence the need to read the address back.
constexpr const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::vector<std::string> env_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The "=" is part of the comparison, so a change to HOME leaves an entry such as HOMEPAGE
        // alone. Old entries are dropped, not kept beside the new, so a name does not appear twice
        // with different values.
        for (const auto& [k, v] : changes) replaced = replaced || entry.starts_with(k + "=");
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : changes) env.push_back(k + "=" + v);
    return env;
}

void stop(pid_t pid) {
    // A pid that was not set is -1, and kill would take that to mean every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 50 looks, 20 ms apart, give the process about a second to end by itself before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        if (::kill(pid, 0) != 0) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
}

}  // namespace

PrivateBus::PrivateBus() {
    const fs::path config = dir_.path() / "bus.conf";
    std::ofstream(config) << bus_config;
    // With --fork the command ends once the daemon is in the background, so the time limit covers
    // the start-up and not the daemon's life.
    auto out = sp::output_with_timeout(
        {"dbus-daemon", {"--config-file=" + config.string(), "--fork", "--print-address=1", "--print-pid=1"}}, 10s);
    if (!out || out->status != 0) return;
    // Two lines: the address, then the daemon's pid.
    std::string_view text = out->stdout_text;
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos || !text.starts_with("unix:")) return;
    // For the output "unix:path=/tmp/x\n4242\n" the address is all before the first newline, and
    // the trimmed rest gives 4242.
    auto pid = ascii::parse_unsigned(ascii::trim(text.substr(newline + 1)));
    if (!pid) return;
    // Set only after the pid has been read as well, so an address that is not empty means there is
    // a daemon to stop.
    address_ = std::string(text.substr(0, newline));
    bus_pid_ = static_cast<pid_t>(*pid);
}

PrivateBus::~PrivateBus() {
    for (pid_t pid : mock_pids_) stop(pid);
    stop(keyring_pid_);
    stop(bus_pid_);
}

bool PrivateBus::name_has_owner(const std::string& name) const {
    auto out = sp::output_with_timeout({"dbus-send",
                                        {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name}},
                                       5s);
    // A dbus-send that fails or runs out of time counts as no owner, so callers may simply ask
    // again.
    return out && out->status == 0 && out->stdout_text.find("boolean true") != std::string::npos;
}

GDBusConnection* PrivateBus::connect(std::string& error) const {
    GError* failure = nullptr;
    // The caller owns the connection and has to unref it. On failure it is null and `error` holds
    // the message; on success `error` is left untouched.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (failure) {
        error = failure->message;
        g_error_free(failure);
    }
    return conn;
}

bool PrivateBus::start_secret_service() {
    if (address_.empty()) return false;
    const fs::path keyrings = dir_.path() / "keyrings";
    fs::create_directories(keyrings);
    // The daemon reads the unlock password on standard input, then leaves a
    // copy of itself running in the background.
    int in[2];
    if (pipe(in) != 0) return false;
    auto env = env_with({{"DBUS_SESSION_BUS_ADDRESS", address_},
                         {"XDG_DATA_HOME", keyrings.string()},
                         {"XDG_RUNTIME_DIR", dir_.path().string()}});
    pid_t child = fork();
    if (child == 0) {
        // Once standard input is the pipe, the child closes both original ends. A write end left
        // open there would keep the daemon from ever seeing the end of the password.
        dup2(in[0], STDIN_FILENO);
        // It prints its environment variables; the test needs none of them.
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char program[] = "gnome-keyring-daemon", unlock[] = "--unlock", components[] = "--components=secrets";
        char* argv[] = {program, unlock, components, nullptr};
        execvpe(program, argv, envp.data());
        _exit(127);
    }
    ::close(in[0]);
    if (child < 0) {
        ::close(in[1]);
        return false;
    }
    static constexpr std::string_view password = "tolvar-test";
    // The text is far smaller than a pipe's buffer, so this does not wait for the reader. Closing
    // the write end straight after marks where the password stops.
    [[maybe_unused]] auto written = ::write(in[1], password.data(), password.size());
    ::close(in[1]);
    int status = 0;
    // Waits for the process that was started, not for its background copy. A program that could
    // not be run shows up here as 127.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;

    // Up to 100 looks, 50 ms apart. Running out is not an error yet: the question below then finds
    // no owner and returns false.
    for (int i = 0; i < 100 && !name_has_owner("org.freedesktop.secrets"); ++i) std::this_thread::sleep_for(50ms);
    // The background copy is not a child of this process, so its pid is asked of the bus, by the
    // name it owns.
    auto owner = sp::output_with_timeout(
        {"dbus-send",
         {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"}},
        5s);
    if (!owner || owner->status != 0) return false;
    const auto at = owner->stdout_text.find("uint32 ");
    if (at == std::string::npos) return false;
    // "uint32 " is seven characters long: from "uint32 4242\n" the number 4242 is left after
    // trimming.
    auto pid = ascii::parse_unsigned(ascii::trim(std::string_view(owner->stdout_text).substr(at + 7)));
    if (!pid) return false;
    keyring_pid_ = static_cast<pid_t>(*pid);
    return true;
}

bool PrivateBus::start_logind_mock() { return start_mock("logind", true, "org.freedesktop.login1"); }

// `system` picks both the variable and the flag, which have to agree: the one private bus serves
// as system or session bus, whichever the mock looks for.
bool PrivateBus::start_mock(const std::string& template_name, bool system, const std::string& name) {
    if (address_.empty()) return false;
    auto env = env_with({{system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_}});
    pid_t child = fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Debian's module, whatever python3 comes first on PATH.
        std::string program = "/usr/bin/python3", module = "-m", mock = "dbusmock",
                    bus = system ? "--system" : "--session", template_flag = "--template", chosen = template_name;
        char* argv[] = {program.data(), module.data(), mock.data(), bus.data(), template_flag.data(), chosen.data(),
                        nullptr};
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    if (child < 0) return false;
    // Kept before the wait, so a mock that is still running when the attempts end is stopped by
    // the destructor.
    mock_pids_.push_back(child);
    // 200 looks with 50 ms between them allow at least ten seconds for the name to appear.
    for (int i = 0; i < 200; ++i) {
        if (name_has_owner(name)) return true;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            // The child has been reaped and its pid may be used again, so it must not stay among
            // those the destructor signals.
            mock_pids_.pop_back();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace tolvar::testing
