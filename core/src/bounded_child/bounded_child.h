// bounded_child: work on outside files (a PDF's text layer, a page's
// render and recognition) run in a forked child under a memory and time
// budget. The libraries that do it (Poppler's JPEG decoder, Tesseract)
// cannot be interrupted, and a crafted file can make them run for minutes
// or map gigabytes: the child is killed at the deadline and its memory goes
// with it, so the file ends the child, not the app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvar::bounded_child {

struct Budget {
    std::uint64_t memory_bytes = 1ull << 30;  // above what this process holds at the fork
    std::chrono::milliseconds time{20'000};
    std::size_t answer_bytes = 5'242'881;  // more of the child's answer is not kept
    // Its CPU time, all threads counted; 0 is `time`.
    std::chrono::milliseconds cpu{0};
};

enum class End : std::uint8_t {
    answered,  // the child wrote its answer and exited 0
    too_slow,  // past the deadline, or its CPU limit
    too_big,   // past the memory budget
    failed,    // it could not start, or ended any other way (its allocator's failure among them)
};

struct Outcome {
    End end = End::failed;
    std::string answer;  // what the child wrote, at most answer_bytes
    int error = 0;       // errno when it could not start
};

// Runs `work` in a child process and returns what it answered. Whatever
// `work` needs from a lazily loaded library must be loaded before: a fork
// of a threaded process must not take the loader's lock.
Outcome run(const Budget& budget, const std::function<std::string()>& work);

}  // namespace tolvar::bounded_child
