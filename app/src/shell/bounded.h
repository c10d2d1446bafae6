// Bounded steps: work that may hang (a shutdown join, a stuck child) runs on
// a thread of its own and is waited for only within its budget. A step that
// overruns is left running, with a log line, and keeps its shared handles
// until it ends; the caller goes on.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tolvar::shell {

enum class BoundedOutcome { finished, overran, not_started };

// The one mechanism: step on the named thread, waited for within budget.
// When it finished, everything it wrote is visible to the caller.
BoundedOutcome run_bounded(const std::string& thread_name, std::chrono::milliseconds budget,
                           std::function<void()> step);

// An exit step with its "[exit]" lines; answers whether it finished within budget.
bool bounded_call(const std::string& name, std::chrono::milliseconds budget, std::function<void()> step);

}  // namespace tolvar::shell
