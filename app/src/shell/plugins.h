// The plugins the shell registers, in registration order: the framework's
// platform facilities and the app's own nine. On the desktop each own plugin
// is a name only (no commands, page scripts, events or state of its own);
// the work of its area is ordinary app code. Later areas find their plugin
// here by name.
//
// One rule: the list and its order are fixed; plugins are initialised in
// that order, before the app's own setup hook, and a plugin whose setup
// fails stops the app.
#pragma once

#include <span>
#include <string_view>

#include "core_error.h"

namespace tolvar::shell::plugins {

enum class Origin : std::uint8_t { framework, own };

struct Plugin {
    std::string_view name;
    Origin origin;
    // The plugin's setup hook, run once when the loop is ready; none for a
    // plugin without one.
    Result<> (*setup)();
};

// Every plugin, in registration order.
std::span<const Plugin> registered();
const Plugin* find(std::string_view name);

// Runs the setup hooks in registration order; the first failure is answered.
Result<> initialise();

}  // namespace tolvar::shell::plugins
