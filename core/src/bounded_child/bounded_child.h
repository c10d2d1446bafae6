// bounded_child: work on outside files (a PDF's text layer, a page's
// render and recognition, a picture written anew) run in the reader program
// (formats/reader.h) under a memory and time budget. The libraries that do
// it (Poppler's JPEG decoder, Tesseract) cannot be interrupted, and a crafted
// file can make them run for minutes or map gigabytes: the reader is killed
// at the deadline and its memory goes with it, so the file ends the reader,
// not the app. The reader is a program started anew, never a fork of the
// app that goes on to run the libraries: a fork of a threaded process may
// wait for good on a lock another thread held at the fork, and would hold
// the app's lock, store and log open for as long as it lived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::bounded_child {

struct Budget {
    std::uint64_t memory_bytes = 1ull << 30;  // above what the reader holds once its libraries are loaded
    std::chrono::milliseconds time{20'000};   // on the clock, the app's and the reader's own
    std::size_t answer_bytes = 5'242'881;     // more of the child's answer is not kept
    // Its CPU time; 0 is `time`. Less than `time` makes the clock a
    // backstop: run out with the CPU time short of this, the reader is `late`.
    std::chrono::milliseconds cpu{0};
};

enum class End : std::uint8_t {
    answered,  // the child wrote its answer and exited 0
    too_slow,  // past its CPU limit, or the deadline (ours or its own) where the clock is the bound
    late,      // past the clock's backstop with its CPU time within its budget: kept from working by a
               // busy computer, so the same bytes read again may well be read
    too_big,   // past the memory budget
    stopped,   // killed by someone else (the OOM killer, a person), or held stopped past the deadline
    failed,    // it could not start, or ended any other way (its allocator's failure among them)
};

struct Outcome {
    End end = End::failed;
    std::string answer;  // what the child wrote, at most answer_bytes
    int error = 0;       // errno when it could not start (ELIBACC: its libraries could not be loaded)
    std::chrono::microseconds cpu{0};  // the work it did (user and system CPU)
};

// One read the reader program answers: an operation of formats::reader, its
// arguments, and the bytes of the file.
struct Request {
    std::string_view operation;
    std::vector<std::string> arguments;
    std::span<const std::uint8_t> input;
};

// Runs the request in a new reader process and returns what it answered.
Outcome run(const Budget& budget, const Request& request);

// Runs `argv` (the program's path first) as run runs the reader: `input`
// as its standard input, in a process group of its own, watched as below,
// and ended with every process it started. The reader is one such program.
Outcome run_program(const Budget& budget, const std::vector<std::string>& argv, int input);

// Watches a child the caller started (a test's own fork) as run watches the
// reader: its answer read from `answer` (closed here), killed at the
// deadline or past the memory budget, reaped; with its group when it leads one.
Outcome watch(pid_t pid, int answer, const Budget& budget);

}  // namespace tolvar::bounded_child
