#include "webhook/notify.h"

#include <mutex>
#include <thread>

#include "thread_name.h"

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

void install(std::shared_ptr<WebhookService> service) {
    std::lock_guard lock(service_mutex);
    installed = std::move(service);
}

void notify(WebhookEvent event, json::Value payload) {
    std::shared_ptr<WebhookService> service;
    {
        std::lock_guard lock(service_mutex);
        service = installed;
    }
    if (!service) return;
    // The thread holds its own reference, so uninstalling mid-delivery is safe.
    std::thread([service = std::move(service), event, payload = std::move(payload)] {
        thread_name::set_current("webhook-fire");
        service->deliver(event, payload);
    }).detach();
}

}  // namespace tolvar::webhook
