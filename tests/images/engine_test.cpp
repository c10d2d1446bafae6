// The picture program: discovery, the argument list, and runs of small
// shell scripts standing in for it (real child processes).
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "images/engine.h"
#include "support/reader_process.h"
#include "support/temp_dir.h"

namespace tolvar::images::engine {
namespace {

namespace fs = std::filesystem;
using tolvar::testing::TempDir;
using tolvar::testing::read_file;
using tolvar::testing::write_file;
using tolvar::testing::write_script;

// A script that writes "picture" to the file after -o, after `before`.
std::string writes_output(const std::string& before = "") {
    return before + "\nwhile [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then printf picture > \"$2\"; fi; shift; done\n";
}

PictureRequest request_to(fs::path output) {
    PictureRequest r;
    r.prompt = "a red fox";
    r.diffusion_model = "/m/d.gguf";
    r.clip_l = "/m/c.gguf";
    r.t5xxl = "";
    r.vae = "/m/a.gguf";
    r.output = std::move(output);
    return r;
}

TEST(PictureEngine, DiscoveryTakesTheOverrideOrTheFirstCandidateAndNeverABareName) {
    TempDir dir;
    const fs::path app = dir / "app";
    const fs::path eng = dir / "lib" / "engine";
    fs::create_directories(app / "engine-picture");
    fs::create_directories(eng);

    EXPECT_EQ(discover_binary("  /opt/sd cli/sd-cli \t", app, eng), fs::path("/opt/sd cli/sd-cli")) << "not tested for a file";
    EXPECT_EQ(discover_binary(" \t ", app, eng), std::nullopt) << "white space only is no override; nothing is there";
    EXPECT_EQ(discover_binary(std::nullopt, std::nullopt, std::nullopt), std::nullopt);

    // A file named like the program in the working folder is not taken.
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    write_script(dir / "sd-cli", "exit 0");
    EXPECT_EQ(discover_binary(std::nullopt, app, eng), std::nullopt);
    fs::current_path(was);

    fs::create_directories(eng.parent_path() / "picture-engine");
    write_script(eng.parent_path() / "picture-engine" / "sd", "exit 0");
    EXPECT_EQ(discover_binary(std::nullopt, app, eng), eng.parent_path() / "picture-engine" / "sd");
    fs::create_directories(app / "engine-picture" / "stable-diffusion.cpp");  // a folder does not qualify
    EXPECT_EQ(discover_binary(std::nullopt, app, eng), eng.parent_path() / "picture-engine" / "sd");
    write_script(app / "engine-picture" / "sd-cli", "exit 0");
    EXPECT_EQ(discover_binary(" ", app, eng), app / "engine-picture" / "sd-cli");

    const auto all = candidate_paths(app, eng);
    ASSERT_EQ(all.size(), 33u);
    EXPECT_EQ(all[0], app / "picture-engine" / "sd-cli");
    EXPECT_EQ(all[1], app / "picture-engine" / "sd");
    EXPECT_EQ(all[2], app / "picture-engine" / "stable-diffusion.cpp");
    EXPECT_EQ(all[6], app / "sd-cli");
    EXPECT_EQ(all[32], dir / "Resources" / "engine-picture" / "stable-diffusion.cpp");
    // The engine folder equal to the app folder: its three folders repeat and go.
    const auto same = candidate_paths(app, app);
    EXPECT_EQ(same.size(), 24u);
    EXPECT_EQ(std::set<fs::path>(same.begin(), same.end()).size(), same.size());
    EXPECT_EQ(candidate_paths(std::nullopt, std::nullopt).size(), 0u);
}

TEST(PictureEngine, ArgumentListsOfEachKind) {
    const std::vector<std::string> head{"/bin/sd", "--diffusion-model", "/m/d.gguf", "--clip_l", "/m/c.gguf", "--t5xxl", "",
                                        "--vae",   "/m/a.gguf",         "-p",        "a red fox", "-W",      "512",    "-H",
                                        "512",     "--steps",           "4",         "-s",        "0",       "--cfg-scale",
                                        "1.0",     "--sampling-method", "euler"};
    const auto with = [&](std::vector<std::string> tail) {
        auto all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    auto r = request_to("/p/out.png");
    EXPECT_EQ(argv("/bin/sd", r), with({"-o", "/p/out.png"}));
    r.mask = "/p/mask.png";
    EXPECT_EQ(argv("/bin/sd", r), with({"-o", "/p/out.png"})) << "no -i, no mask without a starting picture";
    r.init = "/p/start.png";
    EXPECT_EQ(argv("/bin/sd", r), with({"-i", "/p/start.png", "-o", "/p/out.png"})) << "make with a start: -i only";
    r.kind = PictureKind::variation;
    EXPECT_EQ(argv("/bin/sd", r), with({"-i", "/p/start.png", "--strength", "0.55", "-o", "/p/out.png"}));
    r.kind = PictureKind::fill;
    EXPECT_EQ(argv("/bin/sd", r), with({"-i", "/p/start.png", "--mask", "/p/mask.png", "-o", "/p/out.png"}));
    r.mask.reset();
    EXPECT_EQ(argv("/bin/sd", r), with({"-i", "/p/start.png", "-o", "/p/out.png"}));
    r.prompt = "bad \xFF byte";
    r.output = fs::path("/p/\xFE.png");
    const auto repaired = argv("/bin/sd", r);
    EXPECT_EQ(repaired[10], "bad \xFF byte") << "the prompt is passed as given";
    EXPECT_EQ(repaired.back(), "/p/\xEF\xBF\xBD.png");
}

TEST(PictureEngine, RunsReportEachOutcome) {
    TempDir dir;
    const fs::path out = dir / "out.png";
    const auto limit = std::chrono::seconds(20);

    EXPECT_EQ(run(dir / "none", request_to(out), limit).error(), EngineError{EngineError::Missing{}});
    fs::create_directories(dir / "folder");
    EXPECT_EQ(run(dir / "folder", request_to(out), limit).error(), EngineError{EngineError::Missing{}});
    // A file the system cannot start.
    write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(run(dir / "not-executable", request_to(out), limit).error().is<EngineError::Failed>());

    const auto ok = write_script(dir / "ok", writes_output());
    auto made = run(ok, request_to(out), limit);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, out);
    EXPECT_EQ(read_file(out), "picture");
    fs::remove(out);

    const auto failing = write_script(dir / "fails", "echo 'step 1 of 4' >&2\n"
                                                     "printf 'error: out of memory\\r\\n\\n  \\n' >&2\nexit 1\n");
    EXPECT_EQ(run(failing, request_to(out), limit).error(), (EngineError{EngineError::Failed{"error: out of memory"}}));
    const auto long_line = write_script(dir / "long", "printf '  %0300d  ' 0 >&2\nexit 3\n");
    EXPECT_EQ(run(long_line, request_to(out), limit).error(), (EngineError{EngineError::Failed{std::string(200, '0')}}));
    const auto silent = write_script(dir / "silent", "exit 2\n");
    EXPECT_EQ(run(silent, request_to(out), limit).error(), (EngineError{EngineError::Failed{""}}));

    const auto nothing = write_script(dir / "nothing", "exit 0\n");
    EXPECT_EQ(run(nothing, request_to(out), limit).error(), EngineError{EngineError::NoOutput{}});
}

TEST(PictureEngine, AChattyProgramFinishesAndASlowOneIsKilledAndReaped) {
    TempDir dir;
    const fs::path out = dir / "out.png";
    // 1 MiB to each stream: far past what a pipe holds.
    const auto chatty = write_script(dir / "chatty", writes_output("head -c 1048576 /dev/zero | tr '\\0' x\n"
                                                                   "head -c 1048576 /dev/zero | tr '\\0' y >&2\n"
                                                                   "echo >&2; echo last words >&2\n"));
    const auto started = std::chrono::steady_clock::now();
    auto made = run(chatty, request_to(out), std::chrono::seconds(20));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // What the program started itself ends with it at the limit.
    const fs::path pid_file = dir / "pid", started_file = dir / "started";
    const auto slow = write_script(dir / "slow", "sleep 30 & echo $! > '" + started_file.string() + "'\necho $$ > '" +
                                                     pid_file.string() + "'\nexec sleep 30\n");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(run(slow, request_to(dir / "never.png"), std::chrono::milliseconds(300)).error(),
              EngineError{EngineError::TimedOut{}});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    const pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_NE(::kill(pid, 0), 0) << "the child was reaped before run returned";
    EXPECT_EQ(errno, ESRCH);
    const pid_t grandchild = std::stoi(read_file(started_file));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!tolvar::testing::ended(grandchild) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(tolvar::testing::ended(grandchild)) << "what the program started outlived it";
    if (!tolvar::testing::ended(grandchild)) ::kill(grandchild, SIGKILL);
}

// The program holds none of the app's files, even one opened without
// close-on-exec: only its standard streams.
TEST(PictureEngine, TheProgramHoldsNoneOfTheAppsFiles) {
    TempDir dir;
    const int held = ::open((dir / "held").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    const auto lists = write_script(dir / "lists",
                                    "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
                                    "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$out.list\"; echo picture > \"$out\"\n");
    auto made = run(lists, request_to(dir / "out.png"), std::chrono::seconds(20));
    ::close(held);
    ASSERT_TRUE(made) << made.error().message();
    const std::string open = read_file(dir / "out.png.list");
    EXPECT_FALSE(open.empty());
    EXPECT_EQ(open.find((dir / "held").string()), std::string::npos) << open;
}

TEST(PictureEngine, RunsInTheProgramsFolderWhenTheOutputIsWhole) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    const auto where = write_script(dir / "bin" / "sd-cli",
                                    "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then pwd > \"$2\"; fi; shift; done\n");
    auto made = run(where, request_to(dir / "out.png"), std::chrono::seconds(20));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(fs::path(read_file(dir / "out.png").substr(0, read_file(dir / "out.png").size() - 1)),
              fs::canonical(dir / "bin"));
}

// A program that leaves a process of its own behind holding its output
// streams: in its group, or in a session of its own where the group's end
// cannot reach it. The run answers by the program's own end or the limit,
// never by when what it left behind lets its streams go, and what it left
// in its group ends with it whether it finished or was stopped.
TEST(PictureEngine, WhatAProgramLeavesHoldingItsStreamsNeverHoldsTheRun) {
    struct Case {
        const char* name;
        const char* before;  // run before the output is written
        bool finishes;       // the program itself ends before the limit
        bool in_group;       // what it left is in its process group
    };
    const Case cases[] = {
        {"a process in its group, finished", "sleep 30 & echo $! > left\n", true, true},
        {"a process in a session of its own, finished", "setsid sleep 30 & echo $! > left\n", true, false},
        {"a process in a session of its own, past the limit", "setsid sleep 30 & echo $! > left\nsleep 30\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = dir / "out.png";
        std::string before = c.before;
        before.replace(before.find("> left"), 6, "> '" + (dir / "left").string() + "'");
        const auto program = write_script(dir / "leaves", writes_output(before));
        const auto started = std::chrono::steady_clock::now();
        auto made = run(program, request_to(out), std::chrono::seconds(2));
        // Well short of the 30 s the left process holds the streams for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        if (c.finishes) {
            EXPECT_TRUE(made) << made.error().message();
        } else {
            EXPECT_EQ(made.error(), EngineError{EngineError::TimedOut{}});
        }
        ASSERT_TRUE(fs::exists(dir / "left"));
        const pid_t left = std::stoi(read_file(dir / "left"));
        if (c.in_group) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!tolvar::testing::ended(left) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(tolvar::testing::ended(left)) << "what the program left in its group outlived the run";
        }
        // A session of its own is past the run's reach.
        if (!tolvar::testing::ended(left)) ::kill(left, SIGKILL);
    }
}

}  // namespace
}  // namespace tolvar::images::engine
