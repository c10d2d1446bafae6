#include "engine/system_bridge.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bridge/sysmodel.h"
#include "utf8.h"

namespace tolvar::engine {

namespace {

// What one answer's callbacks share with the waiting caller. A text waits
// for the caller's answer, so a stop is told to the bridge at the very text
// the caller refused.
struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> text;
    std::optional<bool> go_on;
    std::optional<std::int32_t> end;
};

bool on_text(void* context, const char* text) {
    auto& exchange = *static_cast<Exchange*>(context);
    std::unique_lock lock(exchange.mutex);
    exchange.text = utf8::lossy(text ? text : "");
    exchange.go_on.reset();
    exchange.changed.notify_all();
    exchange.changed.wait(lock, [&] { return exchange.go_on.has_value(); });
    return *exchange.go_on;
}

void on_end(void* context, std::int32_t code, const char*) {
    auto& exchange = *static_cast<Exchange*>(context);
    // Told under the lock: the caller may end the exchange the moment the
    // lock is free, so nothing here may touch it after.
    std::lock_guard lock(exchange.mutex);
    exchange.end = code > 5 || code < 0 ? 2 : code;
    exchange.changed.notify_all();
}

}  // namespace

SystemBridge platform_bridge() { return SystemBridge{tolvar_sysmodel_availability, tolvar_sysmodel_respond}; }

SystemStatus status_of_code(std::int32_t code) {
    switch (code) {
        case 0: return SystemStatus::ready;
        case 1: return SystemStatus::turnOn;
        case 3: return SystemStatus::downloading;
        case 5: return SystemStatus::needsDownload;
        default: return SystemStatus::unsupported;
    }
}

std::optional<std::string> error_of_end_code(std::int32_t code) {
    switch (code) {
        case 0:
        case 1: return std::nullopt;
        case 3: return "language";
        case 4: return "toolong";
        case 5: return "busy";
        default: return "declined";
    }
}

bool offers_system_model(std::int32_t code) { return code == 0 || code == 1 || code == 3 || code == 5; }

SystemStatus BridgeSystemModel::availability() { return status_of_code(bridge_.availability()); }

std::optional<std::string> BridgeSystemModel::respond(std::string_view instructions, std::string_view prompt,
                                                      const SnapshotCallback& snapshot) {
    if (instructions.find('\0') != std::string_view::npos) return "the instructions cannot hold a zero byte";
    if (prompt.find('\0') != std::string_view::npos) return "the prompt cannot hold a zero byte";
    const std::string instructions_text(instructions);
    const std::string prompt_text(prompt);

    Exchange exchange;
    bridge_.respond(instructions_text.c_str(), prompt_text.c_str(), &exchange, on_text, on_end);
    // No limit of its own: the bridge always ends an answer, and the
    // exchange must live until it has.
    bool stopped = false;
    std::unique_lock lock(exchange.mutex);
    for (;;) {
        exchange.changed.wait(lock, [&] { return exchange.text.has_value() || exchange.end.has_value(); });
        if (exchange.text) {
            std::string text = std::move(*exchange.text);
            exchange.text.reset();
            lock.unlock();
            if (!stopped && !snapshot(text)) stopped = true;
            lock.lock();
            exchange.go_on = !stopped;
            exchange.changed.notify_all();
            continue;
        }
        return error_of_end_code(*exchange.end);
    }
}

}  // namespace tolvar::engine
