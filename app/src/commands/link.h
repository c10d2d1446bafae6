// The device link's commands behind the Model Sharing screen: status, the
// switch, this device's name, the paired devices and the models they offer,
// pairing by code either way, and forgetting a device.
//
// One rule: every link call blocks, so each runs on the blocking pool; the
// switch runs on a thread of its own under a limit, and switches take turns
// with the newest winning: one asked for while an older still runs waits for
// it, and one that is no longer the newest when its turn comes is skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core_error.h"
#include "ipc/host.h"
#include "service.h"

namespace tolvar::commands::link_commands {

inline constexpr std::chrono::seconds switch_limit{12};
inline constexpr std::string_view switch_too_long =
    "Changing Model Sharing took too long. Check your Wi-Fi connection and try again.";
inline constexpr std::string_view link_stopped = "The device link stopped unexpectedly.";

// The turn of each switch of one link service.
class Switches {
public:
    // The switch's place in line; a later call is newer.
    std::uint64_t ask();
    // How many switches were asked for so far.
    std::uint64_t asked();
    // Runs `work` in turn, unless a newer switch was asked for meanwhile
    // (answers false then).
    bool run_in_turn(std::uint64_t turn, const std::function<void()>& work);

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool running_ = false;
    std::uint64_t latest_ = 0;
};

using SwitchResult = std::expected<link::service::LinkStatus, CoreError>;

// Runs `apply` (a switch followed by its status) in its turn on the thread
// "tolvar-link-switch" and waits at most `limit` for its result; a late
// result is dropped, the switch itself still taking effect. A switch skipped
// for a newer one answers `current` (the status that one leaves).
SwitchResult run_switch_within(std::chrono::milliseconds limit, std::shared_ptr<Switches> switches,
                               std::function<SwitchResult()> apply, std::function<SwitchResult()> current);

void register_link_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::link_commands
