// The calling thread's CPU time, for figures that a busy machine's waits
// for a core must not move.
#pragma once

#include <time.h>

namespace tolvar::bench {

inline double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace tolvar::bench
