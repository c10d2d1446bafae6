// Work for the main thread. GTK and WebKit may only be touched from the
// thread that runs the event loop; other threads hand window work over here.
#pragma once

#include <chrono>
#include <functional>

namespace tolvar::shell {

// Queues work to run on the main thread, in order of posting.
void post_to_main(std::function<void()> work);

// Runs work on the main thread (directly when already there) and waits at
// most budget for it; answers whether it ran in time. Work that is late
// still runs later.
bool run_on_main_within(std::function<void()> work, std::chrono::milliseconds budget);

bool on_main_thread();

}  // namespace tolvar::shell
