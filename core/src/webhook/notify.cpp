#include "webhook/notify.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "thread_name.h"
#include "webhook/service.h"

namespace tolvar::webhook {

namespace {
std::mutex service_mutex;
std::shared_ptr<WebhookService> installed;
}  // namespace

std::string_view event_name(WebhookEvent event) {
    switch (event) {
        case WebhookEvent::reply_finished: return "reply_finished";
        case WebhookEvent::task_finished: return "task_finished";
        case WebhookEvent::memory_saved: return "memory_saved";
    }
    return "reply_finished";
}

std::optional<WebhookEvent> event_from_name(std::string_view name) {
    for (auto e : {WebhookEvent::reply_finished, WebhookEvent::task_finished, WebhookEvent::memory_saved})
        if (event_name(e) == name) return e;
    return std::nullopt;
}

void install(std::shared_ptr<WebhookService> service) {
    std::lock_guard lock(service_mutex);
    installed = std::move(service);
}

void notify(WebhookEvent event, json::Value data) {
    std::shared_ptr<WebhookService> service;
    {
        std::lock_guard lock(service_mutex);
        service = installed;
    }
    if (!service) return;
    // The thread holds its own reference, so uninstalling mid-delivery is safe.
    try {
        std::thread([service = std::move(service), event, data = std::move(data)]() mutable {
            thread_name::set_current("webhook-fire");
            service->fire(event, std::move(data));
        }).detach();
    } catch (const std::system_error&) {
        // A thread that cannot start drops the event; the caller is never failed.
    }
}

}  // namespace tolvar::webhook
