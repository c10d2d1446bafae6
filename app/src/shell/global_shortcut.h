// Desktop-wide keyboard shortcuts, registered for the quick-capture and
// quick-ask windows.
//
// Not built yet: registration is recorded and reported as done, without
// grabbing any key. Test builds can make a registration fail
// (TOLVAR_TEST_SHORTCUT_BLOCKED holding the shortcut text) to stand for a
// shortcut another program holds.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::shell {

std::expected<void, std::string> register_global_shortcut(std::string_view shortcut);
void unregister_global_shortcut(std::string_view shortcut);

// Notes a call of a shortcut's owner ("quick capture set on", …) beside
// the registrations.
void record_shortcut_call(std::string line);

// Every call so far, as "register {text}" or "unregister {text}".
std::vector<std::string> recorded_shortcut_calls();

}  // namespace tolvar::shell
