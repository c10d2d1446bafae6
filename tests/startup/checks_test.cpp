#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "inference/subprocess.h"
#include "startup/disk_space.h"
#include "startup/single_instance.h"
#include "startup/storage_custody.h"
#include "support/temp_dir.h"

namespace tolvar::startup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(Subprocess, CapturesOutputAndEnforcesLimit) {
    namespace sp = inference::subprocess;
    auto ok = sp::output_with_timeout({"sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt}, 5s);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 3);
    EXPECT_EQ(ok->stdout_text, "out\n");
    EXPECT_EQ(ok->stderr_text, "err\n");

    auto start = std::chrono::steady_clock::now();
    auto slow = sp::output_with_timeout({"sleep", {"5"}, std::nullopt}, 100ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, sp::RunError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto missing = sp::output_with_timeout({"/no/such/program", {}, std::nullopt}, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, sp::RunError::Kind::ExecutableNotFound);
    auto flood = sp::output_with_timeout({"head", {"-c", "3000000", "/dev/zero"}, std::nullopt}, 5s);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->stdout_text.size(), sp::capture_cap);
    EXPECT_TRUE(flood->stdout_incomplete);
    EXPECT_FALSE(sp::stdout_if_ok({"printf", {"\\377"}, std::nullopt}, 1s));  // not UTF-8
    EXPECT_EQ(sp::stdout_if_ok({"printf", {"hi"}, std::nullopt}, 1s), "hi");
}

TEST(SingleInstance, SecondAcquireWaitsThenReportsHeldElsewhere) {
    TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((dir / ".tolvar.lock").c_str(), O_WRONLY | O_CREAT, 0666);
        flock(fd, LOCK_EX);
        (void)!write(pipe_fds[1], "x", 1);
        sleep(3);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
    auto start = std::chrono::steady_clock::now();
    auto attempt = single_instance::acquire_for_startup(dir.path());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(std::holds_alternative<single_instance::HeldElsewhere>(attempt));
    EXPECT_GE(waited, 500ms);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    auto after = single_instance::acquire(dir.path());
    ASSERT_TRUE(std::holds_alternative<single_instance::Acquired>(after));
    EXPECT_TRUE(std::get<single_instance::Acquired>(after).lock.held());
}

TEST(SingleInstance, UnwritableFolderIsUnavailableAtOnce) {
    auto attempt = single_instance::acquire("/proc/tolvar-cannot-exist");
    EXPECT_TRUE(std::holds_alternative<single_instance::Unavailable>(attempt));
}

TEST(DiskSpace, ReadsTheAvailableColumn) {
    const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    struct Case {
        std::string line;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"/dev/vda 100 40 60 40% /\n", 60 * 1024},
        {"/dev/vda 100 40 +60 40% /\r\n", 60 * 1024},
        {"/dev/vda 100 40 60K 40% /", std::nullopt},
        {"/dev/vda 100 40", std::nullopt},
        {"/dev/vda 1 1 99999999999999999999 1% /", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(disk_space::parse_available(header + c.line), c.bytes) << c.line;
    disk_space::RealSpaceProbe probe;
    // A folder still to be made, named from the root or from the working folder.
    for (const char* missing : {"/tmp/certainly/not/here", "certainly-not-here/either"}) {
        auto real = probe.available_bytes(missing);
        ASSERT_TRUE(real) << missing;
        EXPECT_GT(*real, 0u) << missing;
    }
}

// Answers canned outputs by "program arg arg…"; the check asks from several threads.
class RecordingRunner : public storage_custody::CommandRunner {
public:
    std::map<std::string, std::string> outputs;
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) override {
        std::string key = program;
        for (const auto& a : args) key += " " + a;
        auto it = outputs.find(key);
        if (it == outputs.end()) return std::nullopt;
        return it->second;
    }
};

TEST(StorageCustody, ReadsEncryptionScreenLockAndBackupTag) {
    TempDir dir;
    RecordingRunner runner;
    std::string folder = dir.path().string();
    runner.outputs["findmnt -n -o SOURCE --target " + folder] = "/dev/mapper/root\n";
    runner.outputs["lsblk -n -s -o TYPE /dev/mapper/root"] = "lvm\ncrypt\npart\ndisk\n";
    const std::string s = "gsettings get org.gnome.desktop.screensaver ";
    const std::string p = "gsettings get org.gnome.settings-daemon.plugins.power ";
    runner.outputs[s + "lock-enabled"] = "true\n";
    runner.outputs[s + "lock-delay"] = "uint32 0\n";
    runner.outputs["gsettings get org.gnome.desktop.session idle-delay"] = "uint32 120\n";
    runner.outputs[p + "sleep-inactive-ac-type"] = "'suspend'\n";
    runner.outputs[p + "sleep-inactive-ac-timeout"] = "300\n";
    runner.outputs[p + "sleep-inactive-battery-type"] = "'suspend'\n";
    runner.outputs[p + "sleep-inactive-battery-timeout"] = "120\n";
    testing::write_file(dir / "CACHEDIR.TAG", std::string(storage_custody::cachedir_signature) + "\n# Tolvar\n");

    auto all = storage_custody::check(dir.path(), runner);
    EXPECT_EQ(all, (storage_custody::CustodyState{true, true, true, true}));
    EXPECT_EQ(json::dump(all.to_json()),
              R"({"applicable":true,"encryption_on":true,"screen_lock_ok":true,"backup_excluded":true})");

    struct Change {
        std::string key, value;
    };
    const Change spoil_lock[] = {{s + "lock-enabled", "false"},
                                 {s + "lock-delay", "uint32 301"},
                                 {"gsettings get org.gnome.desktop.session idle-delay", "uint32 0"},
                                 {p + "sleep-inactive-ac-timeout", "1200"},
                                 {p + "sleep-inactive-battery-type", "'nothing'"}};
    for (const auto& change : spoil_lock) {
        RecordingRunner spoiled = runner;
        spoiled.outputs[change.key] = change.value;
        EXPECT_EQ(storage_custody::check(dir.path(), spoiled).screen_lock_ok, false) << change.key;
    }

    RecordingRunner plain_disk = runner;
    plain_disk.outputs["lsblk -n -s -o TYPE /dev/mapper/root"] = "part\ndisk\n";
    EXPECT_EQ(storage_custody::check(dir.path(), plain_disk).encryption_on, false);

    // A btrfs subvolume or a bind mount names its folder after the device.
    RecordingRunner subvolume = runner;
    subvolume.outputs["findmnt -n -o SOURCE --target " + folder] = "/dev/mapper/root[/@home]\n";
    EXPECT_EQ(storage_custody::check(dir.path(), subvolume).encryption_on, true);

    RecordingRunner no_device = runner;
    no_device.outputs["findmnt -n -o SOURCE --target " + folder] = "overlay\n";
    EXPECT_EQ(storage_custody::check(dir.path(), no_device).encryption_on, false);

    // What no program answered is unknown, unless an answer already says no.
    testing::write_file(dir / "CACHEDIR.TAG", "Signature: wrong");
    RecordingRunner nothing;
    auto none = storage_custody::check(dir.path(), nothing);
    EXPECT_EQ(none, (storage_custody::CustodyState{true, std::nullopt, std::nullopt, false}));
    EXPECT_FALSE(none.verified());
    EXPECT_EQ(json::dump(none.to_json()),
              R"({"applicable":true,"encryption_on":null,"screen_lock_ok":null,"backup_excluded":false})");
    RecordingRunner some = runner;
    some.outputs.erase("lsblk -n -s -o TYPE /dev/mapper/root");
    some.outputs.erase(p + "sleep-inactive-ac-timeout");
    auto partly = storage_custody::check(dir.path(), some);
    EXPECT_EQ(partly.encryption_on, std::nullopt);
    EXPECT_EQ(partly.screen_lock_ok, std::nullopt);
    some.outputs[s + "lock-enabled"] = "false\n";
    EXPECT_EQ(storage_custody::check(dir.path(), some).screen_lock_ok, false);
}

// Real stand-ins for the system programs on PATH, each answering only the
// question the check asks. Every question in turn answered with nothing,
// with a line that is no answer of its form, or never: its fact is
// unknown, the other fact still holds, and the folder is never verified.
TEST(StorageCustody, EachProgramMadeSilentInTurnLeavesItsFactUnknown) {
    namespace fs = std::filesystem;
    TempDir dir, bin;
    testing::write_file(dir / "CACHEDIR.TAG", std::string(storage_custody::cachedir_signature) + "\n");
    const std::string s = "get org.gnome.desktop.screensaver ";
    const std::string p = "get org.gnome.settings-daemon.plugins.power ";
    struct Question {
        std::string program, args, answer, lie;
        bool encryption;  // the fact it answers: encryption, else the screen lock
    };
    const std::vector<Question> questions = {
        {"findmnt", "-n -o SOURCE --target " + dir.path().string(), "/dev/mapper/root", "/dev/mapper/root\n/dev/sda2", true},
        {"lsblk", "-n -s -o TYPE /dev/mapper/root", "crypt\npart\ndisk", "TYPE\ncrypt\npart", true},
        {"gsettings", s + "lock-enabled", "true", "yes", false},
        {"gsettings", s + "lock-delay", "uint32 0", "uint32 soon", false},
        {"gsettings", "get org.gnome.desktop.session idle-delay", "uint32 120", "'120'", false},
        {"gsettings", p + "sleep-inactive-ac-type", "'suspend'", "'often'", false},
        {"gsettings", p + "sleep-inactive-ac-timeout", "300", "300s", false},
        {"gsettings", p + "sleep-inactive-battery-type", "'blank'", "blank", false},
        {"gsettings", p + "sleep-inactive-battery-timeout", "120", "uint32 -1", false},
    };
    enum class Fault { none, silent, lies, hangs };
    const char* fault_names[] = {"answers", "prints nothing", "lies", "hangs"};
    auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // Each program's script: a case per question; any other question fails.
    auto write_stand_ins = [&](std::size_t faulty, Fault fault) {
        for (const char* program : {"findmnt", "lsblk", "gsettings"}) {
            std::string body = "case \"$*\" in\n";
            for (std::size_t i = 0; i < questions.size(); ++i) {
                const auto& q = questions[i];
                if (q.program != program) continue;
                std::string act = "printf '%s\\n' " + quoted(q.answer);
                if (i == faulty && fault == Fault::silent) act = "exit 0";
                if (i == faulty && fault == Fault::lies) act = "printf '%s\\n' " + quoted(q.lie);
                if (i == faulty && fault == Fault::hangs) act = "exec sleep 60";
                body += fmt::format("{}) {} ;;\n", quoted(q.args), act);
            }
            body += "*) exit 1 ;;\nesac\n";
            testing::write_script(bin / program, body);
        }
    };
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    auto check = [&](std::chrono::milliseconds budget) {
        storage_custody::RealCommandRunner runner(std::chrono::steady_clock::now() + budget);
        return storage_custody::check(dir.path(), runner);
    };

    write_stand_ins(questions.size(), Fault::none);
    EXPECT_TRUE(check(60s).verified()) << "the stand-ins answer as a locked, encrypted machine does";
    for (std::size_t i = 0; i < questions.size(); ++i) {
        for (Fault fault : {Fault::silent, Fault::lies, Fault::hangs}) {
            // A hang costs the whole budget, so it is kept short and tried
            // once per program; the other fact may then go unanswered too on
            // a loaded machine.
            const bool hangs = fault == Fault::hangs;
            if (hangs && i > 0 && questions[i - 1].program == questions[i].program) continue;
            write_stand_ins(i, fault);
            const auto state = check(hangs ? 700ms : 60s);
            const auto& q = questions[i];
            const std::string label = fmt::format("{} {} {}", q.program, q.args, fault_names[int(fault)]);
            EXPECT_EQ(q.encryption ? state.encryption_on : state.screen_lock_ok, std::nullopt) << label;
            if (!hangs) {
                EXPECT_EQ(q.encryption ? state.screen_lock_ok : state.encryption_on, true) << label;
            }
            EXPECT_FALSE(state.verified()) << label;
        }
    }
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace tolvar::startup
