// The support commands: the diagnostics text, the hourly-limit answer, the
// outbox's waiting messages, a draft, discarding, submitting and retrying,
// and the mail fallback with its link check.
//
// One rule: diagnostics go out only when they are byte for byte the text the
// person reviewed, and only a support mailto link is ever handed to the
// system's opener.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/host.h"

namespace tolvar::commands::support {

struct MailFallback {
    std::string copied, mailto;
};
MailFallback mail_fallback(std::string_view version, std::string_view subject, std::string_view message);
bool is_support_mailto(std::string_view link);
// Started and ended with status 0, or still running at the deadline.
bool opener_succeeded(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

void register_support_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::support
