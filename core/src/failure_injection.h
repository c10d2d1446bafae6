// Failure injection and test gates: hooks that let a test harness break or
// stall a running app at a named point ("area::operation::moment").
//
// Each hook reads its environment variable afresh and acts only when the
// variable holds exactly the point's name. Builds configured without
// TOLVAR_TEST_HOOKS (release builds) compile every hook to nothing.
#pragma once

#include <string_view>

namespace tolvar::failure_injection {

// True when TOLVAR_FAIL_AT names the point; the caller then fails its own way.
bool fail_at(std::string_view point);
// Ends the process at once with status 70 when TOLVAR_KILL_AT names the point.
void kill_at(std::string_view point);
// Sleeps TOLVAR_PAUSE_MS (default 200) when TOLVAR_PAUSE_AT names the point.
void pause_at(std::string_view point);
// When TOLVAR_GATE_AT names the point: writes "entered-{pid}" into
// TOLVAR_GATE_DIR and waits for a file "go" there, at most
// TOLVAR_GATE_TIMEOUT_MS (default 30000). A broken setup is fatal.
void gate_at(std::string_view point);

// A millisecond count from the environment: digits after an optional "+",
// otherwise the fallback.
unsigned long long millis_from_env(const char* name, unsigned long long fallback);

}  // namespace tolvar::failure_injection
