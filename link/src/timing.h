// The link's waits, in one place. A test build may shorten them so a test
// of a 30-second watchdog does not take 30 seconds; the app has no seam.
#pragma once

#include <array>
#include <chrono>

namespace tolvar::link {

struct Timing {
    std::chrono::milliseconds frame_wait{10'000};      // host: each request frame
    std::chrono::milliseconds orphan_wait{30'000};     // host: a broken stream's reply goes on this long
    std::chrono::milliseconds text_spacing{16};        // host: between text frames of one stream
    std::chrono::milliseconds ended_kept{120'000};     // host: an ended reply stays resumable
    std::chrono::milliseconds stranger_window{60'000}; // host: one ledger row per stranger
    std::chrono::milliseconds first_reply{4'000};      // client: the first answer of an attempt
    std::chrono::milliseconds later_reply{60'000};     // client: each answer after it (a stall resumes)
    std::chrono::milliseconds cancel_poll{4};          // client: the stop flags
    std::chrono::milliseconds sync_key_phase{60'000};   // sync: each read while the key phase lasts
    std::chrono::milliseconds sync_frame_wait{60'000};  // sync: each read after it
    std::chrono::milliseconds sync_connect{3'000};      // sync: one connection attempt
    std::chrono::milliseconds sync_discovery{700};      // sync: the LAN discovery window
    std::chrono::milliseconds sync_close_wait{200};     // sync: for the peer to close at the end
    std::array<std::chrono::milliseconds, 4> resume_delays{std::chrono::milliseconds(0), std::chrono::milliseconds(150),
                                                           std::chrono::milliseconds(400),
                                                           std::chrono::milliseconds(900)};
};

const Timing& timing();
#ifdef TOLVAR_TEST_HOOKS
void set_timing_for_tests(const Timing& timing);
#endif

}  // namespace tolvar::link
