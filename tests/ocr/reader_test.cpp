// The reader program as the app starts it: a process of its own that holds
// none of the app's files, ends at the app's deadline and at its own, dies
// with the app, and is said as stopped when someone else ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bounded_child/bounded_child.h"
#include "formats/decoders.h"
#include "formats/reader.h"
#include "pdf_text/text_layer.h"
#include "support/pdf_maker.h"
#include "support/reader_process.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"

namespace tolvar::bounded_child {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The reader blocked in a read of its standard input.
bool waits_on_its_input(pid_t pid) {
    if (!tolvar::testing::is_reader(pid)) return false;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "syscall");
    std::string call, fd;
    return in >> call >> fd && call == "0" && fd == "0x0";
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!tolvar::testing::ended(pid))
        if (Clock::now() > until) return false;
        else std::this_thread::sleep_for(2ms);
    return true;
}

// Once the reader has read all its input (the loader's own files are closed by then).
bool read_its_input(pid_t pid, std::size_t size) {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
        std::ifstream in(fs::path("/proc") / std::to_string(pid) / "fdinfo" / "0");
        std::string key;
        std::size_t pos = 0;
        if (in >> key >> pos && key == "pos:" && pos == size) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A text layer whose walk takes the reader seconds (a million fills).
const std::string& slow_pdf() {
    static const std::string pdf = testing::nested_forms_pdf(7, 10);
    return pdf;
}

// The reader is ended at the app's deadline when it does no work at all
// (stopped, it gets no CPU time, so its CPU limit never comes), and not
// before it; held stopped by someone else, it is said as stopped, not as
// too slow, since the same bytes read again may well be read. One that
// works past the deadline is too slow.
TEST(Reader, AReaderHeldStoppedIsEndedAtTheDeadlineAsStopped) {
    for (const bool hold : {true, false}) {
        Budget budget;
        budget.time = hold ? 1500ms : 300ms;
        budget.cpu = 60s;
        const auto t0 = Clock::now();
        auto outcome = std::async(std::launch::async, [&] { return run(budget, {formats::reader::text_layer, {"10", "100"}, bytes_of(slow_pdf())}); });
        const auto reader = tolvar::testing::reader_child_of(::getpid(), 20s);
        ASSERT_TRUE(reader.has_value());
        if (hold) { ASSERT_TRUE(tolvar::testing::signal_process(*reader, SIGSTOP)); }
        if (outcome.wait_for(30s) != std::future_status::ready) {
            tolvar::testing::signal_process(*reader, SIGKILL);
            FAIL() << "a reader that does no work was never ended";
        }
        EXPECT_EQ(outcome.get().end, hold ? End::stopped : End::too_slow) << hold;
        EXPECT_GE(Clock::now() - t0, budget.time);
    }
}

// A child that starts a process of its own ends with it, whether the
// deadline ended the child (the process holding its answer open) or the
// child answered and left it running: nothing it started outlives it.
TEST(Reader, WhatAChildStartedEndsWithIt) {
    struct Case {
        const char* name;
        const char* script;
        End end;
    };
    const Case cases[] = {
        {"ended at the deadline", "sleep 300 & echo $!; sleep 300", End::too_slow},
        {"answered, its own child left running", "sleep 300 >/dev/null 2>&1 & echo $!", End::answered},
    };
    for (const auto& c : cases) {
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 3);
        Budget budget;
        budget.time = 500ms;
        const auto outcome = run_program(budget, {"/bin/sh", "-c", c.script}, input);
        ::close(input);
        EXPECT_EQ(outcome.end, c.end) << c.name;
        const pid_t started = static_cast<pid_t>(std::atoi(outcome.answer.c_str()));
        ASSERT_GT(started, 0) << c.name << ": " << outcome.answer;
        EXPECT_TRUE(ends_within(started, 5s)) << c.name;
        if (!tolvar::testing::ended(started)) ::kill(started, SIGKILL);
    }
}

// Where the clock is only a backstop to a CPU budget, a child it ends is
// late (a busy computer kept it from working) while its work stayed short of
// the budget, and too slow once its work reached it; where the clock is the
// bound (no CPU budget, or one past the clock), its end is too slow.
TEST(Reader, AClockRunOutIsLateOnlyWhileTheWorkStayedWithinItsCpuBudget) {
    struct Case {
        const char* name;
        std::chrono::milliseconds works;  // CPU time spent before it waits for good
        std::chrono::milliseconds cpu, time;
        End end;
    };
    const Case cases[] = {
        {"waits, the clock a backstop", 0ms, 200ms, 600ms, End::late},
        {"works short of its budget, then waits", 100ms, 300ms, 3s, End::late},
        {"works past its budget, then waits", 250ms, 200ms, 3s, End::too_slow},
        {"waits, the clock the bound", 0ms, 0ms, 300ms, End::too_slow},
        {"waits, its CPU budget past the clock", 0ms, 60s, 300ms, End::too_slow},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            timespec spent{};
            do ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
            while (std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec) < c.works);
            while (true) ::pause();
        }
        ::close(fds[1]);
        Budget budget;
        budget.cpu = c.cpu;
        budget.time = c.time;
        EXPECT_EQ(watch(child, fds[0], budget).end, c.end) << c.name;
    }
}

// A reader ended by someone else (the OOM killer) is said as stopped, not
// as too slow; while it ran it held only its input, its pipe and the null
// device, whatever the app had open without close-on-exec.
TEST(Reader, AReaderKilledFromOutsideIsStoppedAndHeldNoneOfTheAppsFiles) {
    testing::TempDir dir;
    const int held = ::open((dir.path() / "held").c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(held, 0);
    auto read = std::async(std::launch::async, [&] { return pdf_text::text_layer(bytes_of(slow_pdf())); });
    const auto reader = tolvar::testing::reader_child_of(::getpid(), 20s);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(read_its_input(*reader, slow_pdf().size()));
    ASSERT_TRUE(tolvar::testing::signal_process(*reader, SIGSTOP));
    // Past 2 it may hold only files of its own for a moment (its statm).
    auto targets = [](const fs::path& folder, int from) {
        std::set<std::string> out;
        for (const auto& fd : fs::directory_iterator(folder))
            if (std::stoi(fd.path().filename()) >= from) out.insert(fs::read_symlink(fd.path()).string());
        return out;
    };
    const fs::path fds = fs::path("/proc") / std::to_string(*reader) / "fd";
    const auto ours = targets("/proc/self/fd", 0);
    EXPECT_TRUE(ours.contains((dir.path() / "held").string()));
    for (const auto& target : targets(fds, 3)) EXPECT_FALSE(ours.contains(target)) << target;
    EXPECT_TRUE(fs::read_symlink(fds / "0").string().starts_with("/memfd:")) << fs::read_symlink(fds / "0");
    EXPECT_TRUE(fs::read_symlink(fds / "1").string().starts_with("pipe:")) << fs::read_symlink(fds / "1");
    EXPECT_EQ(fs::read_symlink(fds / "2"), "/dev/null");
    ASSERT_TRUE(tolvar::testing::signal_process(*reader, SIGKILL));
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    const auto text = read.get();
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().detail.find("stopped"), std::string::npos) << text.error().detail;
    EXPECT_EQ(text.error().detail.find("too long"), std::string::npos) << text.error().detail;
    ::close(held);
}

// The program bounds itself: a reader whose input never ends (it waits, it
// does not work) ends on its own clock, and one whose parent is gone ends
// with it, before either clock.
TEST(Reader, TheReaderEndsOnItsOwnClockAndWithItsParent) {
    const auto program = formats::reader_program();
    ASSERT_TRUE(program.has_value());
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);  // never written: the reader waits on it
    auto start = [&](const std::vector<std::string>& argv) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    };
    const std::vector<std::string> tail = {"600000", "1000000000", "100", std::string(formats::reader::text_layer), "10", "100"};

    std::vector<std::string> own_clock = {program->string(), std::to_string(::getpid()), "700"};
    own_clock.insert(own_clock.end(), tail.begin(), tail.end());
    const auto t0 = Clock::now();
    const pid_t waiting = start(own_clock);
    int status = 0;
    const auto waited_until = Clock::now() + 20s;
    while (::waitpid(waiting, &status, WNOHANG) == 0)
        if (Clock::now() > waited_until) {
            ::kill(waiting, SIGKILL);
            ::waitpid(waiting, &status, 0);
            FAIL() << "a reader whose input never ends was never ended by its own clock";
        } else {
            std::this_thread::sleep_for(2ms);
        }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << status;
    EXPECT_GE(Clock::now() - t0, 700ms);

    // Its parent, a shell, is killed; the reader would wait ten minutes.
    std::vector<std::string> orphan = {"/bin/sh", "-c", "\"$0\" $$ 600000 \"$@\" <&4 & echo $! >&3; wait", program->string()};
    orphan.insert(orphan.end(), tail.begin(), tail.end());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 4);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    std::vector<char*> args;
    for (auto& a : orphan) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t shell = -1;
    ASSERT_EQ(::posix_spawn(&shell, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    char line[32] = {};
    ASSERT_GT(::read(report[0], line, sizeof line - 1), 0);
    ::close(report[0]);
    const pid_t reader = static_cast<pid_t>(std::stol(line));
    // Waiting on its input: past its start and its own check of its parent.
    const auto running_until = Clock::now() + 20s;
    while (!waits_on_its_input(reader) && Clock::now() < running_until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waits_on_its_input(reader));
    ASSERT_TRUE(tolvar::testing::signal_process(shell, SIGKILL));
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    const bool gone = ends_within(reader, 10s);
    if (!gone) ::kill(reader, SIGKILL);
    EXPECT_TRUE(gone) << "the reader outlived its parent";
    ::close(input[0]);
    ::close(input[1]);
}

// Reads started one after another from several threads while others hold
// and free memory all the time all end, each with its answer: the reader is
// started anew, so no lock another thread holds at its start can hold it.
TEST(Reader, AThousandReadsBesideBusyThreadsEachEnd) {
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i)
        busy.emplace_back([&] {
            while (!done) {
                std::vector<std::string> held;
                for (int k = 0; k < 64; ++k) held.emplace_back(static_cast<std::size_t>(64 + k * 37), 'x');
            }
        });
    const std::string not_pdf = "not a PDF";
    std::atomic<int> answered{0};
    std::vector<std::string> wrong;
    std::mutex wrong_mutex;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                Budget budget;
                budget.time = 60s;
                const auto outcome = run(budget, {formats::reader::text_layer, {"10", "100"}, bytes_of(not_pdf)});
                if (outcome.end == End::answered && outcome.answer == "D") {
                    ++answered;
                } else {
                    std::lock_guard lock(wrong_mutex);
                    wrong.push_back(std::to_string(static_cast<int>(outcome.end)) + " " + outcome.answer);
                }
            }
        });
    for (auto& r : readers) r.join();
    done = true;
    for (auto& b : busy) b.join();
    EXPECT_EQ(answered.load(), 1000);
    for (const auto& w : wrong) ADD_FAILURE() << w;
}

}  // namespace
}  // namespace tolvar::bounded_child
