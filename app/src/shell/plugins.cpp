#include "shell/plugins.h"

#include <array>

#include "answer/answer.h"

namespace tolvar::shell::plugins {

namespace {

// The desktop's own plugins have nothing to set up.
Result<> nothing_to_set_up() { return {}; }

// The desktop registers no answer worker; test-hook builds record the
// notices instead, so tests of the running app can read them.
Result<> set_up_answer() {
#if TOLVAR_TEST_HOOKS
    answer::install_recorder();
#endif
    return {};
}

// The framework's plugins are the platform's clipboard, global shortcuts,
// file dialogs, file access and notifications, offered to the page and to
// quick ask and quick capture under these names; the own plugins follow, in
// their fixed order.
constexpr std::array<Plugin, 14> list{{
    {"clipboard-manager", Origin::framework, nullptr},
    {"global-shortcut", Origin::framework, nullptr},
    {"dialog", Origin::framework, nullptr},
    {"fs", Origin::framework, nullptr},
    {"notification", Origin::framework, nullptr},
    {"speech", Origin::own, nothing_to_set_up},
    {"capture", Origin::own, nothing_to_set_up},
    {"system_model", Origin::own, nullptr},
    {"biometric", Origin::own, nothing_to_set_up},
    {"calendar", Origin::own, nothing_to_set_up},
    {"sharing", Origin::own, nothing_to_set_up},
    {"answer", Origin::own, set_up_answer},
    {"download-keepalive", Origin::own, nothing_to_set_up},
    {"crash-exit", Origin::own, nothing_to_set_up},
}};

}  // namespace

std::span<const Plugin> registered() { return list; }

const Plugin* find(std::string_view name) {
    for (const auto& p : list)
        if (p.name == name) return &p;
    return nullptr;
}

Result<> initialise() {
    for (const auto& p : list)
        if (p.setup) TRY(p.setup());
    return {};
}

}  // namespace tolvar::shell::plugins
