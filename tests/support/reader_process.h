// The reader program as the tests see it from /proc: which child of a
// process runs it, and whether a process still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace tolvar::testing {

bool is_reader(pid_t pid);

// A child of `parent` (any of its threads) running the reader, once one runs; none within `limit`.
std::optional<pid_t> reader_child_of(pid_t parent, std::chrono::seconds limit);

// The build's reader program with a library it needs renamed to one no
// system has, so the loader refuses to start it, as where that library was
// taken away after the install; empty when the program names no such library.
std::string reader_without_its_libraries();

// Gone, or a zombie no one has reaped yet: it runs no more.
bool ended(pid_t pid);

}  // namespace tolvar::testing
