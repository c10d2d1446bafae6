/*
 * Reads environment variables at each call to decide whether a named point should fail, end the
 * process, sleep or wait for a file. The hooks share one exact name match, and the two that wait
 * share the millisecond parser. Without TOLVAR_TEST_HOOKS the hooks are empty stubs and fail_at is
 * always false, while the parser is built either way.
 */
#include "failure_injection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

namespace tolvar::failure_injection {

namespace {

[[maybe_unused]] bool env_is(const char* name, std::string_view point) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == point;
}

[[noreturn]] [[maybe_unused]] void fatal(const std::string& message) {
    std::fprintf(stderr, "tolvar: %s\n", message.c_str());
    std::abort();
}

}  // namespace

// The whole value must parse: "+250" gives 250, while "250ms", "-5" and a lone "+" give the
// fallback.
unsigned long long millis_from_env(const char* name, unsigned long long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) return fallback;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fallback;
    unsigned long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap without a sign. For
        // example, once result * 10 + digit would pass the maximum, the fallback is returned.
        if (result > (~0ULL - digit) / 10) return fallback;
        result = result * 10 + digit;
    }
    return result;
}

#if TOLVAR_TEST_HOOKS

bool fail_at(std::string_view point) { return env_is("TOLVAR_FAIL_AT", point); }

void kill_at(std::string_view point) {
    // _exit runs no atexit handlers or static destructors and flushes no stdio buffers, so the
    // process stops as it stands.
    if (env_is("TOLVAR_KILL_AT", point)) _exit(70);
}

void pause_at(std::string_view point) {
    if (!env_is("TOLVAR_PAUSE_AT", point)) return;
    unsigned long long ms = millis_from_env("TOLVAR_PAUSE_MS", 200);
    if (ms == 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // nanosleep stores the time still to go in left, so a signal neither shortens the pause nor
    // starts it over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void gate_at(std::string_view point) {
    if (!env_is("TOLVAR_GATE_AT", point)) return;
    const char* dir_env = std::getenv("TOLVAR_GATE_DIR");
    if (dir_env == nullptr) fatal("TOLVAR_GATE_AT set without TOLVAR_GATE_DIR");
    std::filesystem::path dir(dir_env);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) fatal("create the gate dir");
    // The process id keeps apart several processes that share one gate folder.
    auto entered = dir / ("entered-" + std::to_string(getpid()));
    int fd = ::open(entered.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fatal("signal the gate was entered");
    ::close(fd);
    auto limit = std::chrono::milliseconds(millis_from_env("TOLVAR_GATE_TIMEOUT_MS", 30000));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Looked for before the deadline is tested, so a "go" file already there opens the gate
        // even with a timeout of 0.
        if (std::filesystem::exists(dir / "go", ec)) return;
        if (std::chrono::steady_clock::now() >= deadline)
            fatal("the parent never opened the gate at " + std::string(point));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

#else

bool fail_at(std::string_view) { return false; }
void kill_at(std::string_view) {}
void pause_at(std::string_view) {}
void gate_at(std::string_view) {}

#endif

}  // namespace tolvar::failure_injection
