#include "timing.h"

namespace tolvar::link {

namespace {
Timing& current() {
    static Timing t;
    return t;
}
}  // namespace

const Timing& timing() { return current(); }

#ifdef TOLVAR_TEST_HOOKS
void set_timing_for_tests(const Timing& timing) { current() = timing; }
#endif

}  // namespace tolvar::link
