/*
 * Makes the sleep and idle inhibits follow the holder mask on one background thread. hold and
 * release change the mask and then raise wanted_generation; the thread sees that it differs from
 * done_generation, calls the bus without the lock and writes back what it now holds. The state in
 * Holder is read and written under its mutex, and one condition variable wakes both the thread and
 * settled_within. The mask must change before the generation rises, or the thread could settle on
 * an old mask.
 */
#include "keep_awake/holders.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "app_log.h"
#include "thread_name.h"

namespace tolvar::keep_awake {

namespace {

constexpr const char* who = "Tolvar";
constexpr const char* why = "Downloading a model";
// The session manager's flags: 4 suspending, 8 going idle.
constexpr guint32 session_flags = 4 | 8;
constexpr int call_timeout_ms = 5'000;

// What the thread has to undo later: a session cookie, a logind descriptor, both or neither.
// holding stays true after an attempt that got nothing, so a failed inhibit is not tried again
// until the thread has seen the mask at zero.
struct Held {
    std::optional<guint32> session_cookie;
    int logind_fd = -1;
    bool holding = false;  // an attempt was made; nothing may have been available
};

// Never destroyed: the holder's thread waits on it until the process ends,
// and destroying a condition variable with a waiter blocks the exit.
struct Holder {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    std::uint64_t wanted_generation = 0, done_generation = 0;
    Held held;
};
Holder& holder() {
    static Holder* one = new Holder;
    return *one;
}

void note(const std::string& line) { app_log::write(app_log::Category::Build, "[keep-awake] " + line); }

GDBusConnection* bus(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* conn = g_bus_get_sync(type, nullptr, &error);
    if (error) g_error_free(error);
    return conn;
}

std::optional<guint32> inhibit_session() {
    GDBusConnection* conn = bus(G_BUS_TYPE_SESSION);
    if (!conn) return std::nullopt;
    GError* error = nullptr;
    // Without auto start, a desktop that does not run this service gives an error instead of
    // having it launched.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Inhibit",
        g_variant_new("(susu)", who, 0u, why, session_flags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        call_timeout_ms, nullptr, &error);
    g_object_unref(conn);
    if (!reply) {
        note(fmt::format("no session inhibit: {}", error ? error->message : "no answer"));
        if (error) g_error_free(error);
        return std::nullopt;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    return cookie;
}

void uninhibit_session(guint32 cookie) {
    GDBusConnection* conn = bus(G_BUS_TYPE_SESSION);
    if (!conn) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit",
        g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &error);
    g_object_unref(conn);
    if (reply) g_variant_unref(reply);
    if (error) {
        note(fmt::format("the session inhibit could not be ended: {}", error->message));
        g_error_free(error);
    }
}

// logind keeps the inhibit while the descriptor it hands out stays open.
int inhibit_logind() {
    GDBusConnection* conn = bus(G_BUS_TYPE_SYSTEM);
    if (!conn) return -1;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", who, why, "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &fds, nullptr, &error);
    g_object_unref(conn);
    if (!reply) {
        note(fmt::format("no logind inhibit: {}", error ? error->message : "no answer"));
        if (error) g_error_free(error);
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // g_unix_fd_list_get returns a duplicate, so freeing the list leaves the inhibit in place;
    // follow closes the duplicate.
    int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    return fd;
}

// Runs on the holder's thread, without the lock: the bus may be slow.
Held follow(const Held& now, bool want) {
    // With bits 1 and 2 set, releasing 1 leaves the mask at 2: want stays true and the inhibits
    // are left as they are.
    if (want && !now.holding) return {inhibit_session(), inhibit_logind(), true};
    if (!want && now.holding) {
        if (now.session_cookie) uninhibit_session(*now.session_cookie);
        if (now.logind_fd >= 0) ::close(now.logind_fd);
        return {};
    }
    return now;
}

void run() {
    thread_name::set_current("tolvar-keep-awake");
    Holder& h = holder();
    std::unique_lock lock(h.mutex);
    for (;;) {
        h.changed.wait(lock, [&h] { return h.wanted_generation != h.done_generation; });
        // This number, not the newest, is later written as done: if wanted goes from 1 to 2 during
        // the bus calls, done becomes 1 and the next wait ends at once.
        const auto generation = h.wanted_generation;
        const Held now = h.held;
        lock.unlock();
        // The mask is read after the generation was taken, so it is at least as new as the change
        // that number counts.
        Held next = follow(now, HOLDERS.load() != 0);
        lock.lock();
        h.held = next;
        // A change while the bus was busy runs the loop again.
        h.done_generation = generation;
        h.changed.notify_all();
    }
}

void wake() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    ++h.wanted_generation;
    if (!h.started) {
        h.started = true;
        // Started under the lock, so two first callers cannot both start a thread.
        std::thread(run).detach();
    }
    h.changed.notify_all();
}

}  // namespace

void hold(std::uint8_t bit) {
    HOLDERS.fetch_or(bit);
    wake();
}

void release(std::uint8_t bit) {
    // The ~ works on int: for bit 1 it gives -2, which the cast turns into 254, clearing that bit
    // alone.
    HOLDERS.fetch_and(static_cast<std::uint8_t>(~bit));
    wake();
}

bool settled_within(std::chrono::milliseconds limit) {
    Holder& h = holder();
    std::unique_lock lock(h.mutex);
    // True at once if nothing was ever held or released, as both counts are then 0.
    return h.changed.wait_for(lock, limit, [&h] { return h.wanted_generation == h.done_generation; });
}

bool inhibiting() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    // holding alone is not enough, as it is also true when neither service gave anything.
    return h.held.holding && (h.held.session_cookie || h.held.logind_fd >= 0);
}

}  // namespace tolvar::keep_awake
