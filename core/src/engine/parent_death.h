// Parent-death sitter and the process-wide termination flag.
//
// The app starts each engine child through itself run again as
// "tolvar --sit PROGRAM ARGS…": the sitter runs the program as its own child
// and kills it as soon as the app is gone or a termination signal arrives, so
// an engine never outlives the app, even when the app is killed. The one rule:
// the signal handler does one atomic store and nothing else.
#pragma once

#include <atomic>
#include <optional>
#include <span>

namespace tolvar::engine::parent_death {

// Set by note_signal, never reset. The sitter loop and the app's
// tolvar-termination thread poll it.
inline std::atomic<bool> shutdown_requested{false};

// Handler for SIGHUP, SIGINT and SIGTERM.
void note_signal(int signal_number);

// Installs note_signal for SIGHUP, SIGINT and SIGTERM and ignores SIGPIPE.
void install_signal_handling();

// Nothing when this process is not a sitter (the app runs); otherwise the
// exit code the process must end with at once.
std::optional<int> run_sitter_if_requested(std::span<char* const> args);

}  // namespace tolvar::engine::parent_death
