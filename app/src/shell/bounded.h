// Bounded steps: work that may hang (a shutdown join, a stuck child) runs on
// a thread of its own and is waited for only within its budget. A step that
// overruns is left running, with a log line, and keeps its shared handles
// until it ends; the caller goes on.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tolvar::shell {

// Answers whether the step finished within budget.
bool bounded_call(const std::string& name, std::chrono::milliseconds budget, std::function<void()> step);

}  // namespace tolvar::shell
