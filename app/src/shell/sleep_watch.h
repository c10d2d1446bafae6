// Waking from system sleep: logind announces it on the system bus as
// PrepareForSleep(false), and the watch turns that into the shell's resumed
// event.
//
// One rule: a machine without a system bus or without logind is not an
// error; the watch then reports nothing, and says so in one log line.
#pragma once

#include <functional>
#include <memory>

namespace tolvar::shell {

class SleepWatch {
public:
    // Subscribes on the system bus; on_resumed runs on the thread whose main
    // context was the default when this was called (the GTK thread in the
    // app). None when there is no system bus.
    static std::unique_ptr<SleepWatch> start(std::function<void()> on_resumed);
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    struct Impl;

private:
    explicit SleepWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::shell
