// A few threads kept for the process that split one job with its caller:
// a vector scan's row ranges, a commit's pages. The caller always works too
// and takes whichever parts are still free, so a job never waits for a
// thread busy with another job; without threads (none could be started, or
// this is a forked child, which has none of its parent's) the caller runs
// every part itself. A body must not throw.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvar::part_pool {

// Threads that run parts, the caller's included: at most four.
std::size_t width();

// Calls body(0) … body(parts − 1), on this thread and the pool's, and
// returns when all have returned.
void run(std::size_t parts, const std::function<void(std::size_t)>& body);

}  // namespace tolvar::part_pool
