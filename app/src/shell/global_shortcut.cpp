#include "shell/global_shortcut.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

namespace tolvar::shell {

namespace {

std::mutex calls_mutex;
std::vector<std::string> calls;

void record_line(std::string line) {
#if TOLVAR_TEST_HOOKS
    fmt::print(stderr, "[shortcut] recorded {}\n", line);
    std::fflush(stderr);
#endif
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(line));
}

bool blocked_for_test([[maybe_unused]] std::string_view shortcut) {
#if TOLVAR_TEST_HOOKS
    const char* blocked = std::getenv("TOLVAR_TEST_SHORTCUT_BLOCKED");
    return blocked && shortcut == blocked;
#else
    return false;
#endif
}

}  // namespace

std::expected<void, std::string> register_global_shortcut(std::string_view shortcut) {
    record_line(fmt::format("register {}", shortcut));
    if (blocked_for_test(shortcut)) return std::unexpected(fmt::format("{} is held by another program", shortcut));
    return {};
}

void unregister_global_shortcut(std::string_view shortcut) { record_line(fmt::format("unregister {}", shortcut)); }

void record_shortcut_call(std::string line) { record_line(std::move(line)); }

std::vector<std::string> recorded_shortcut_calls() {
    std::lock_guard lock(calls_mutex);
    return calls;
}

}  // namespace tolvar::shell
