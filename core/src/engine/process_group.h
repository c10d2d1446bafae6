// Ends a child process together with everything it started: one SIGKILL to
// its whole process group.
//
// One rule: only a real child group is ever signalled. Group ids 0 and 1 (and
// negative ones) would reach the app's own group or every process, so they
// are refused.
#pragma once

#include <sys/types.h>

namespace tolvar::engine::supervisor {

// Never reports an error: a group that is already gone is fine.
void kill_process_group(pid_t group);

}  // namespace tolvar::engine::supervisor
