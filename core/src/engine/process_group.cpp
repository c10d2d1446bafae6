#include "engine/process_group.h"

#include <csignal>

namespace tolvar::engine::supervisor {

void kill_process_group(pid_t group) {
    if (group <= 1) return;
    ::kill(-group, SIGKILL);
}

}  // namespace tolvar::engine::supervisor
