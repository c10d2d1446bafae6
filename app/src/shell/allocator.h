// The heap allocator's policy for the app's process, set once at start
// before any thread is made.
//
// The workload it is set for: a command served on a socket connection's
// own thread (a due list of thousands of commitments, a long history)
// allocates a few megabytes, answers, and frees all of it before the next
// call. With the allocator's defaults that thread's arena hands the freed
// top back to the kernel after every call, and the next call faults every
// page in again (about 700 faults, ~3 MB, per due list of 5,000). Blocks
// under 4 MB therefore come from the arenas, and an arena keeps up to 16 MB
// free at its top; memory beyond that still goes back.
#pragma once

namespace tolvar::shell {

void set_allocator_policy();

}  // namespace tolvar::shell
