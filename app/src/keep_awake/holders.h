// Keeping the computer awake while the app works for the person: each holder
// owns one bit of HOLDERS, and while any bit is set the app holds a sleep
// and idle inhibit with the session manager and with logind, whichever of
// them this session has.
//
// One rule: the bits change only by atomic OR and AND; one thread of its own
// makes the inhibits follow the mask, so a holder never waits on the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvar::keep_awake {

inline std::atomic<std::uint8_t> HOLDERS{0};

inline constexpr std::uint8_t downloads_holder = 1;  // the model downloads' own sink
inline constexpr std::uint8_t indication_holder = 2; // the download indication while it is shown

void hold(std::uint8_t bit);
void release(std::uint8_t bit);

// Whether the inhibits match the mask within limit (tests; the exit).
bool settled_within(std::chrono::milliseconds limit);

// Whether an inhibit is held now.
bool inhibiting();

}  // namespace tolvar::keep_awake
