// A signal sent to the one process a test names. A pid of 0 or below names a
// group or every process there is (kill(-1, SIGSTOP) stops the machine's every
// process but the caller), and a pid a test reads from a session or a reply
// is -1 or 0 when that process is gone or never started: such a pid is
// refused, never sent.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tolvar::testing {

inline bool signal_process(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

}  // namespace tolvar::testing
