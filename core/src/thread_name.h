// Thread names. Threads carry their full logical names ("tolvar-termination")
// in logs and diagnostics; the kernel allows 15 characters, so the name it
// shows (ps, top, gdb) is a shortened form made by one rule for every thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::thread_name {

// The kernel's form of a logical name: "tolvar-" becomes "t-", the rest is
// cut to fit 15 characters.
std::string kernel_form(std::string_view logical);

// Names the calling thread: the logical name for current(), the kernel form
// for the system.
void set_current(std::string_view logical);

// The calling thread's logical name, or empty when it was never named.
const std::string& current();

}  // namespace tolvar::thread_name
