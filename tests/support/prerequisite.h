// What a test needs from the machine (a display, a Secret Service, the
// engine, a tool): missing, the test skips on a developer's machine with the
// reason, and fails with it in CI (where the variable CI is set), so CI never
// counts a test it did not run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvar::testing {

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace tolvar::testing

// Use as a statement; the reason may be a stream chain ("…" << value).
#define TOLVAR_NEEDS(condition, reason)                                  \
    if (condition) {                                                     \
    } else if (::tolvar::testing::in_ci())                               \
        GTEST_FAIL() << "missing in CI: " << reason;                     \
    else                                                                 \
        GTEST_SKIP() << reason
