// Desktop-wide keyboard shortcuts, registered for the quick-capture and
// quick-ask windows: X11 key grabs through keybinder. Wayland has no such
// grab, so every registration there fails.
//
// One rule: a shortcut counts as registered only when the grab was taken;
// a refused grab, a text that names no key or a key the keyboard lacks
// fails with its reason. Grabs are made on the main thread; every press
// reaches the one shortcut handler with the registered text whose key and
// modifiers match.
//
// Test builds can also make a registration fail (TOLVAR_TEST_SHORTCUT_BLOCKED
// holding the shortcut text) to stand for a shortcut another program holds.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::shell {

// "CommandOrControl+Shift+M" → "<Control><Shift>m", "Alt+Space" → "<Alt>space";
// none when a part is no modifier or key this desktop knows.
std::optional<std::string> shortcut_accelerator(std::string_view shortcut);

// Whether two shortcut texts name the same keys (both must convert).
bool same_shortcut(std::string_view a, std::string_view b);

// Called for every press of a registered shortcut, on the main thread, with
// the shortcut's registered text. Set once when the app is built.
void set_shortcut_handler(std::function<void(const std::string& shortcut)> handler);

std::expected<void, std::string> register_global_shortcut(std::string_view shortcut);
void unregister_global_shortcut(std::string_view shortcut);

// Whether `shortcut` is registered yet the keymap now in use has no key for
// it (after a change of keyboard layout), so no press can reach it.
bool shortcut_key_missing(std::string_view shortcut);

// Notes a call of a shortcut's owner ("quick capture set on", …) beside
// the registrations.
void record_shortcut_call(std::string line);

// Every call so far, as "register {text}" or "unregister {text}".
std::vector<std::string> recorded_shortcut_calls();

}  // namespace tolvar::shell
