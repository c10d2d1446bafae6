// The single-instance lock: an advisory flock on ".tolvar.lock" in the data
// folder, held for the life of the process. It keeps a second app process
// out, not other threads.
#pragma once

#include <filesystem>
#include <utility>
#include <variant>

namespace tolvar::startup::single_instance {

class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock() { release(); }

    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

struct Acquired {
    InstanceLock lock;
};
struct HeldElsewhere {};
struct Unavailable {};
using Attempt = std::variant<Acquired, HeldElsewhere, Unavailable>;

// One attempt.
Attempt acquire(const std::filesystem::path& data_folder);
// Up to six attempts 100 ms apart while another instance holds the lock.
Attempt acquire_for_startup(const std::filesystem::path& data_folder);

// Asks the running instance to bring its window forward by creating
// ".tolvar.focus" in the data folder, never waiting on what sits at that
// name (a FIFO without a reader, a device).
void request_focus(const std::filesystem::path& data_folder);

}  // namespace tolvar::startup::single_instance
