/*
 * Keeps a thread's full name in thread-local storage and gives the kernel a shortened one, so
 * set_current() must run on the thread being named.
 */
#include "thread_name.h"

#include <pthread.h>

namespace tolvar::thread_name {
namespace {
thread_local std::string logical_name;
constexpr std::size_t kernel_limit = 15;
}  // namespace

std::string kernel_form(std::string_view logical) {
    std::string name;
    constexpr std::string_view prefix = "tolvar-";
    if (logical.starts_with(prefix)) {
        name = "t-";
        logical.remove_prefix(prefix.size());
    }
    // "tolvar-termination" becomes "t-termination". The cut matters because pthread_setname_np
    // rejects longer names instead of truncating them.
    name.append(logical.substr(0, kernel_limit - name.size()));
    return name;
}

void set_current(std::string_view logical) {
    logical_name = std::string(logical);
    pthread_setname_np(pthread_self(), kernel_form(logical).c_str());
}

const std::string& current() { return logical_name; }

}  // namespace tolvar::thread_name
