#include "shell/global_shortcut.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "ascii.h"
#include "models/text.h"
#include "shell/main_queue.h"

namespace tolvar::shell {

namespace {

// A grab is a quick X round trip; a main thread that is this late is stuck.
constexpr std::chrono::milliseconds grab_budget{5'000};

std::mutex calls_mutex;
std::vector<std::string> calls;

// Main thread only.
struct Registration {
    std::string shortcut;
    std::string accelerator;
    guint key = 0;
    GdkModifierType modifiers{};
};
std::vector<Registration> registrations;
std::function<void(const std::string&)> shortcut_handler;
bool keybinder_ready = false;

// The registered texts whose key the current keymap lacks: keybinder takes
// every grab again when the keymap changes, and one whose key is gone is
// silently not taken until a keymap brings the key back.
std::mutex missing_mutex;
std::vector<std::string> missing_keys;

void record_line(std::string line) {
#if TOLVAR_TEST_HOOKS
    fmt::print(stderr, "[shortcut] recorded {}\n", line);
    std::fflush(stderr);
#endif
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(line));
}

bool blocked_for_test([[maybe_unused]] std::string_view shortcut) {
#if TOLVAR_TEST_HOOKS
    const char* blocked = std::getenv("TOLVAR_TEST_SHORTCUT_BLOCKED");
    return blocked && shortcut == blocked;
#else
    return false;
#endif
}

std::string_view modifier_name(const std::string& part) {
    if (part == "alt" || part == "option") return "<Alt>";
    if (part == "ctrl" || part == "control" || part == "cmd" || part == "command" || part == "cmdorctrl" ||
        part == "cmdorcontrol" || part == "commandorctrl" || part == "commandorcontrol")
        return "<Control>";
    if (part == "super" || part == "meta") return "<Super>";
    if (part == "shift") return "<Shift>";
    return {};
}

// The key's X name: letters and digits as themselves, named keys by name.
std::optional<std::string> key_name(const std::string& part) {
    if (part.size() == 1 && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= '0' && part[0] <= '9'))) return part;
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"space", "space"},       {"enter", "Return"},      {"return", "Return"},   {"tab", "Tab"},
        {"esc", "Escape"},        {"escape", "Escape"},     {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},         {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},       {"left", "Left"},
        {"right", "Right"},       {",", "comma"},           {".", "period"},        {"/", "slash"},
        {";", "semicolon"},       {"'", "apostrophe"},      {"[", "bracketleft"},   {"]", "bracketright"},
        {"-", "minus"},           {"=", "equal"},           {"`", "grave"},         {"\\", "backslash"},
    };
    for (const auto& [text, name] : named)
        if (part == text) return std::string(name);
    if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
        int n = std::atoi(part.c_str() + 1);
        if (n >= 1 && n <= 24 && std::to_string(n) == part.substr(1)) return fmt::format("F{}", n);
    }
    return std::nullopt;
}

// The key and modifiers as presses report them, lower-case keys.
bool parse_accelerator(const std::string& accelerator, guint& key, GdkModifierType& modifiers) {
    gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
    if (key == 0) return false;
    key = gdk_keyval_to_lower(key);
    modifiers = static_cast<GdkModifierType>(modifiers & gtk_accelerator_get_default_mod_mask());
    return true;
}

void on_press(const char* keystring, void*) {
    guint key = 0;
    GdkModifierType modifiers{};
    if (!keystring || !parse_accelerator(keystring, key, modifiers)) return;
    for (const auto& r : registrations) {
        if (r.key == key && r.modifiers == modifiers) {
            // So a walk whose shortcut opened nothing tells a press the app never had from a slow window.
            record_line(fmt::format("pressed {}", r.shortcut));
            if (shortcut_handler) shortcut_handler(r.shortcut);
            return;
        }
    }
}

// keybinder answers a keymap change by letting every grab go and taking it
// again; a key pressed in between goes to the focused window and the
// shortcut is lost. The display sends a change each time the keys come from
// another keyboard than the last, so a person's first press after starting
// the app is the one at risk. The display serves no other program while the
// grabs are replaced. Main thread only.
bool display_held = false;

gboolean let_display_go(gpointer = nullptr) {
    if (display_held) {
        display_held = false;
        gdk_x11_display_ungrab(gdk_display_get_default());
    }
    return G_SOURCE_REMOVE;
}

void hold_display(GdkKeymap*, gpointer) {
    if (display_held) return;
    display_held = true;
    gdk_x11_display_grab(gdk_display_get_default());
    // Should a handler stop the emission before its end, the display is let go all the same.
    g_idle_add_full(G_PRIORITY_HIGH, let_display_go, nullptr, nullptr);
}

bool on_keyboard(guint key) {
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    const bool found =
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), key, &keys, &count) &&
        count > 0;
    g_free(keys);
    return found;
}

// Main thread only.
void note_missing_keys() {
    std::vector<std::string> missing;
    for (const auto& r : registrations)
        if (!on_keyboard(r.key)) missing.push_back(r.shortcut);
    std::lock_guard lock(missing_mutex);
    for (const auto& text : missing)
        if (std::find(missing_keys.begin(), missing_keys.end(), text) == missing_keys.end())
            fmt::print(stderr, "global shortcut: {} has no key on this keyboard\n", text);
    missing_keys = std::move(missing);
}

void regrabbed(GdkKeymap*, gpointer) {
    let_display_go();
    note_missing_keys();
}

std::expected<void, std::string> grab(const std::string& shortcut) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("there is no display"));
    if (!keybinder_supported())
        return std::unexpected(std::string("global shortcuts need an X11 session; this session has none"));
    if (!keybinder_ready) {
        // Around keybinder's own handler, which keybinder_init connects.
        GdkKeymap* keymap = gdk_keymap_get_for_display(display);
        g_signal_connect(keymap, "keys-changed", G_CALLBACK(hold_display), nullptr);
        keybinder_init();
        g_signal_connect_after(keymap, "keys-changed", G_CALLBACK(regrabbed), nullptr);
        // Raw key codes and modifiers: the shifted letter of "<Shift>m" still matches.
        keybinder_set_use_cooked_accelerators(FALSE);
        keybinder_ready = true;
    }
    auto accelerator = shortcut_accelerator(shortcut);
    if (!accelerator) return std::unexpected(fmt::format("{} is not a shortcut this desktop can use", shortcut));
    Registration r{shortcut, *accelerator};
    if (!parse_accelerator(r.accelerator, r.key, r.modifiers))
        return std::unexpected(fmt::format("{} is not a shortcut this desktop can use", shortcut));
    for (const auto& held : registrations)
        if (held.key == r.key && held.modifiers == r.modifiers)
            return std::unexpected(fmt::format("{} is already registered", shortcut));
    // keybinder refuses a key the keyboard lacks as it refuses one another
    // program holds; the person is told which it was.
    if (!on_keyboard(r.key)) return std::unexpected(fmt::format("{} has no key on this keyboard", shortcut));
    if (!keybinder_bind(r.accelerator.c_str(), on_press, nullptr))
        return std::unexpected(fmt::format("{} is held by another program", shortcut));
    registrations.push_back(std::move(r));
    return {};
}

void ungrab(const std::string& shortcut) {
    for (auto it = registrations.begin(); it != registrations.end(); ++it) {
        if (it->shortcut == shortcut) {
            keybinder_unbind(it->accelerator.c_str(), on_press);
            registrations.erase(it);
            note_missing_keys();
            return;
        }
    }
}

}  // namespace

std::optional<std::string> shortcut_accelerator(std::string_view shortcut) {
    std::string modifiers;
    std::optional<std::string> key;
    std::size_t start = 0;
    while (start <= shortcut.size()) {
        auto plus = shortcut.find('+', start);
        auto raw = ascii::trim(shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        start = plus == std::string_view::npos ? shortcut.size() + 1 : plus + 1;
        if (raw.empty()) continue;
        const std::string part = models::text::lower(raw);
        if (auto modifier = modifier_name(part); !modifier.empty()) {
            if (modifiers.find(modifier) == std::string::npos) modifiers += modifier;
            continue;
        }
        if (key) return std::nullopt;
        key = key_name(part);
        if (!key) return std::nullopt;
    }
    if (!key || modifiers.empty()) return std::nullopt;
    return modifiers + *key;
}

bool same_shortcut(std::string_view a, std::string_view b) {
    auto first = shortcut_accelerator(a);
    auto second = shortcut_accelerator(b);
    if (!first || !second) return false;
    guint key_a = 0, key_b = 0;
    GdkModifierType mods_a{}, mods_b{};
    return parse_accelerator(*first, key_a, mods_a) && parse_accelerator(*second, key_b, mods_b) && key_a == key_b &&
           mods_a == mods_b;
}

void set_shortcut_handler(std::function<void(const std::string&)> handler) {
    post_to_main([handler = std::move(handler)]() mutable { shortcut_handler = std::move(handler); });
}

namespace {

// Runs a grab step on the main thread and waits for its answer; a main
// thread that has not started it within the budget never will.
std::expected<void, std::string> grab_on_main(std::function<std::expected<void, std::string>()> step) {
    auto outcome = std::make_shared<std::expected<void, std::string>>(
        std::unexpected(std::string("the desktop did not answer in time")));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto taken = std::make_shared<std::atomic<bool>>(false);
    bool in_time = run_on_main_within(
        [outcome, done, taken, step = std::move(step)] {
            // A grab whose caller already gave up is not taken.
            if (taken->exchange(true)) return;
            *outcome = step();
            done->store(true);
        },
        grab_budget);
    if (!in_time && !taken->exchange(true)) return std::unexpected(std::string("the desktop did not answer in time"));
    // The grab ran (or is running) on the main thread: the caller waits for its end.
    while (!done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *outcome;
}

}  // namespace

std::expected<void, std::string> register_global_shortcut(std::string_view shortcut) {
    record_line(fmt::format("register {}", shortcut));
    if (blocked_for_test(shortcut)) return std::unexpected(fmt::format("{} is held by another program", shortcut));
    return grab_on_main([text = std::string(shortcut)] { return grab(text); });
}

void unregister_global_shortcut(std::string_view shortcut) {
    record_line(fmt::format("unregister {}", shortcut));
    run_on_main_within([text = std::string(shortcut)] { ungrab(text); }, grab_budget);
}

bool shortcut_key_missing(std::string_view shortcut) {
    std::lock_guard lock(missing_mutex);
    return std::find(missing_keys.begin(), missing_keys.end(), shortcut) != missing_keys.end();
}

void record_shortcut_call(std::string line) { record_line(std::move(line)); }

std::vector<std::string> recorded_shortcut_calls() {
    std::lock_guard lock(calls_mutex);
    return calls;
}

}  // namespace tolvar::shell
