// webhook::notify: tells the installed webhook service that something
// happened, without ever delaying or failing the caller.
//
// One rule: notify returns at once and reports nothing back; delivery runs
// on a detached "webhook-fire" thread, and with no service installed the
// payload is dropped. The service itself (addresses, consent, sending)
// comes with the integrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "json.h"

namespace tolvar::webhook {

enum class WebhookEvent : std::uint8_t { reply_finished, task_finished, memory_saved };

std::string_view event_name(WebhookEvent event);

class WebhookService {
public:
    virtual ~WebhookService() = default;
    // Runs on the "webhook-fire" thread.
    virtual void deliver(WebhookEvent event, const json::Value& payload) = 0;
};

// Makes service the process-wide sender; nullptr uninstalls it.
void install(std::shared_ptr<WebhookService> service);

void notify(WebhookEvent event, json::Value payload);

}  // namespace tolvar::webhook
