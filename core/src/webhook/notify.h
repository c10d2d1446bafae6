// webhook::notify: tells the installed webhook service that something
// happened, without ever delaying or failing the caller.
//
// One rule: notify returns at once and reports nothing back; delivery runs
// on a detached "webhook-fire" thread, and with no service installed the
// data is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "json.h"

namespace tolvar::webhook {

enum class WebhookEvent : std::uint8_t { reply_finished, task_finished, memory_saved };

std::string_view event_name(WebhookEvent event);
std::optional<WebhookEvent> event_from_name(std::string_view name);

class WebhookService;

// Makes service the process-wide sender; nullptr uninstalls it.
void install(std::shared_ptr<WebhookService> service);

void notify(WebhookEvent event, json::Value data);

}  // namespace tolvar::webhook
