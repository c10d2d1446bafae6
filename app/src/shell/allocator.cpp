#include "shell/allocator.h"

#include <malloc.h>

namespace tolvar::shell {

void set_allocator_policy() {
    // Setting either one turns off glibc's own sliding thresholds, so both
    // are set.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace tolvar::shell
