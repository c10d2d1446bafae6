/*
 * Supplies the process-wide system clock and thread starter, each built on the first call and
 * shared from then on, and writes the service's one-line reports to standard error.
 */
#include "chat/service/scaffold.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "thread_name.h"

namespace tolvar::chat::service {

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::expected<std::thread, std::string> SystemThreads::start(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            thread_name::set_current(name);
            body();
        });
    } catch (const std::system_error& e) {
        // std::thread throws when the system refuses a thread; the text goes back as a value, so
        // spawn_jobs can still mark the reply failed.
        return std::unexpected(std::string(e.what()));
    }
}

std::shared_ptr<ThreadStarter> system_threads() {
    static const auto threads = std::make_shared<SystemThreads>();
    return threads;
}

void log_line(std::string_view text) {
    auto line = fmt::format("tolvar-chat: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void report_failure(std::string_view phrase, const CoreError& error) {
    log_line(fmt::format("could not {}: {}", phrase, error.message()));
}

}  // namespace tolvar::chat::service
