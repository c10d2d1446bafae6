// A test's session ends with everything it started: the keyring daemon, the
// accessibility bus with its launcher and registry that a window asks of
// the session bus, and a process of the test's own that outlives it, with
// or without the bus's address. The runner reads a test's output until
// every holder of its pipe is gone, so one left behind holds the whole run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "app_process.h"
#include "inference/subprocess.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks the session bus for the accessibility bus and that bus for its
// registry, as a window's accessibility bridge does, starts two sleepers
// that keep the output open (one without the bus's address, when asked),
// and writes "name pid start" for each of them and each daemon to $1.
constexpr const char* probe = R"probe(#!/bin/bash
set -eu
out=$1
owner() {
  local reply
  reply=$(gdbus call --timeout 60 "$@" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name")
  reply=${reply#(uint32 }
  echo "${reply%,)}"
}
# A process by its id and its start (after the name in /proc/PID/stat, the
# 20th field), which an id used again for another process does not share.
note() {
  local stat fields
  read -r stat <"/proc/$2/stat"
  read -r -a fields <<<"${stat##*) }"
  echo "$1 $2 ${fields[19]}" >>"$out"
}
# A loaded machine may take many seconds to start a bus and its services.
a11y=$(gdbus call --timeout 60 --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress)
a11y=${a11y#(\'}
a11y=${a11y%\',)}
gdbus call --timeout 60 --address "$a11y" --dest org.a11y.atspi.Registry --object-path /org/a11y/atspi/accessible/root \
  --method org.freedesktop.DBus.Properties.Get org.a11y.atspi.Accessible Name >/dev/null
name=org.freedesktop.secrets; note keyring "$(owner --session)"
name=org.a11y.Bus; note launcher "$(owner --session)"
name=org.freedesktop.DBus; note a11y-bus "$(owner --address "$a11y")"
name=org.a11y.atspi.Registry; note registry "$(owner --address "$a11y")"
sleep 600 &
note sleeper "$!"
setsid sleep 600 &
note own-session-sleeper "$!"
if [ "${2:-}" = addressless ]; then
  env -u DBUS_SESSION_BUS_ADDRESS sleep 600 &
  note addressless-sleeper "$!"
fi
)probe";

struct Left {
    std::string name;
    pid_t pid;
    std::string start;
};

std::vector<Left> read_noted(const fs::path& file) {
    std::vector<Left> out;
    std::ifstream in(file);
    for (Left l; in >> l.name >> l.pid >> l.start;) out.push_back(l);
    return out;
}

// Whether the process noted still runs: the same id, started at the same
// time, and not ended.
bool still_runs(const Left& l) {
    std::ifstream in("/proc/" + std::to_string(l.pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream fields(stat.substr(name_end + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    return field.size() > 19 && field[0] != "Z" && field[19] == l.start;
}

TEST(SessionEnd, NothingTheSessionStartedOutlivesIt) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    const fs::path scripts = fs::path(TOLVAR_SOURCE_DIR) / "scripts";
    struct Door {
        const char* name;
        std::vector<std::string> command;
        // Only a session of its own can find a process that dropped the
        // bus's address: with-keyring.sh alone runs in its caller's.
        bool addressless;
    };
    for (const Door& door : {Door{"test-session.sh", {(scripts / "test-session.sh").string(), "--display"}, true},
                             Door{"with-keyring.sh", {"dbus-run-session", "--", (scripts / "with-keyring.sh").string()}, false}}) {
        SCOPED_TRACE(door.name);
        TempDir work;
        const fs::path program = work.path() / "probe.sh", noted = work.path() / "noted";
        {
            std::ofstream(program) << probe;
        }
        fs::permissions(program, fs::perms::owner_all);
        inference::subprocess::Command run{door.command[0], {door.command.begin() + 1, door.command.end()}};
        run.args.push_back(program.string());
        run.args.push_back(noted.string());
        if (door.addressless) run.args.push_back("addressless");
        // Read until every holder of the output has let it go, as the runner
        // does; past the limit the wait kills the process group it started,
        // and a holder it so ended still shows as output left open.
        const auto done = inference::subprocess::output_with_timeout(run, 120s);
        const auto left = read_noted(noted);
        ASSERT_TRUE(done) << done.error().text();
        ASSERT_EQ(left.size(), door.addressless ? 7u : 6u) << done->stderr_text;
        std::string outlived;
        for (const auto& l : left)
            if (still_runs(l)) outlived += " " + l.name;
        EXPECT_EQ(outlived, "") << "outlived the session";
        EXPECT_EQ(done->status, 0) << done->stderr_text;
        EXPECT_FALSE(done->stdout_incomplete) << "the output was still held 120 s on";
        // Not left for the next test, whatever the verdict.
        for (const auto& l : left)
            if (still_runs(l)) ::kill(l.pid, SIGKILL);
    }
}

}  // namespace
}  // namespace tolvar::testing
