// The tray item in the real app, read and driven over D-Bus the way a
// desktop panel does, with python3-dbusmock standing in for the panel's
// StatusNotifier watcher.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/core.h>

#include "fixture.h"
#include "shell/geometry.h"
#include "tray/tray.h"
#include "x_client.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Monitor;
using shell::Rect;

TEST(TrayMenu, EntriesAndTheWaitingCount) {
    // With nothing waiting the third label carries no number; a count is added in brackets only
    // when there is one to show.
    auto none = tray::menu_entries(0);
    ASSERT_EQ(none.size(), 4u);
    EXPECT_EQ(none[0].first, "Open Tolvar");
    EXPECT_EQ(none[1].first, "New chat");
    EXPECT_EQ(none[2].first, "Pending approvals");
    EXPECT_EQ(none[3].first, "Quit Tolvar");
    EXPECT_EQ(tray::menu_entries(3)[2].first, "Pending approvals (3)");
    // The second half of each pair is the entry's own position, the same number entry_id takes.
    // Position 4 is one past the last entry and gives an empty id.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(none[i].second, i);
    EXPECT_EQ(tray::entry_id(1), "new-chat");
    EXPECT_EQ(tray::entry_id(4), "");
}

TEST(TrayFit, OntoTheMonitorHoldingTheCentreElseCentredOnThePrimary) {
    const std::vector<Monitor> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        Rect window;
        Rect fitted;
    };
    // The monitor is picked by the window's centre: at x 1500 and width 800 the centre is 1900,
    // still on the first monitor, so the window moves left to 1920 - 800 = 1120. A window on no
    // monitor is centred on the first in the list: (1920 - 800) / 2 = 560 and (1080 - 600) / 2 =
    // 240. A width of 4000 is first cut to 1920, which leaves x at 0.
    const Case cases[] = {
        {{100, 100, 800, 600}, {100, 100, 800, 600}},        // already inside
        {{1500, 100, 800, 600}, {1120, 100, 800, 600}},      // right edge out: moved left
        {{-50, -20, 800, 600}, {0, 0, 800, 600}},            // left and top out
        {{2000, 500, 1400, 900}, {1800, 124, 1280, 900}},    // wider than its monitor: the unclamped width moves it
        {{5000, 5000, 800, 600}, {560, 240, 800, 600}},      // on no monitor: centred on the primary
        {{5000, 5000, 4000, 600}, {0, 240, 1920, 600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray::fit_on_screen(c.window, two), c.fitted) << c.window.x << "," << c.window.y;
    // With no monitors known there is nothing to fit to, so the window comes back unchanged.
    EXPECT_EQ(tray::fit_on_screen({5, 6, 7, 8}, {}), (Rect{5, 6, 7, 8}));
}

// A session-bus connection of the test's own.
class Bus {
public:
    // The error is not asked for, so a failed connection shows only as a null conn_; ok() must be
    // checked before call() is used.
    Bus() { conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
    ~Bus() {
        // GLib shares one session connection within the process, so this drops a reference and
        // does not close the connection.
        if (conn_) g_object_unref(conn_);
    }
    bool ok() const { return conn_ != nullptr; }

    // Blocks for at most 2 seconds. The caller owns the reply and must unref it; on failure the
    // reply is null and last_error holds the reason. Floating args are consumed by the call, so
    // callers build them in place and do not free them. A null reply_type accepts a reply of any
    // type.
    GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* args, const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                                      args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (error) {
            // A later success does not clear this, so the text means something only right after a
            // call that returned null.
            last_error = error->message;
            g_error_free(error);
        }
        return reply;
    }

    bool has_owner(const std::string& name) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name.c_str()), "(b)");
        // A failed call counts as no owner, so the polling loops simply try again until their
        // deadline.
        if (!r) return false;
        // GLib writes a gboolean, which is an int, through this pointer; a C++ bool would be too
        // small.
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }

    // The unique names of the connections a process holds.
    std::vector<std::string> names_of(pid_t pid) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
        if (!r) return {};
        GVariantIter* names = nullptr;
        g_variant_get(r, "(as)", &names);
        std::vector<std::string> found;
        const gchar* name = nullptr;
        // The "&s" format borrows the string from the reply, so r must outlive the loop; a name
        // that is kept is copied into found.
        while (g_variant_iter_next(names, "&s", &name)) {
            // Unique names start with a colon. Well-known names are skipped, as they would list
            // the same connection a second time.
            if (name[0] != ':') continue;
            GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
            // A connection may leave the bus between the listing and this question, so a failed
            // lookup skips that name and does not end the search.
            if (!p) continue;
            guint32 owner = 0;
            g_variant_get(p, "(u)", &owner);
            g_variant_unref(p);
            if (static_cast<pid_t>(owner) == pid) found.push_back(name);
        }
        g_variant_iter_free(names);
        g_variant_unref(r);
        return found;
    }

    std::string last_error;

private:
    GDBusConnection* conn_ = nullptr;
};

// One top-level menu item; the id is what a click has to send back, as the app's menu does not
// take labels.
struct MenuEntry {
    std::int32_t id;
    std::string label;
};

class Tray : public RunningApp {
protected:
    void SetUp() override {
        // The base set-up comes first because the log path below lies in its work directory.
        RunningApp::SetUp();
        ASSERT_TRUE(bus.ok());
        watcher_log = work / "watcher.log";
        watcher = ::fork();
        if (watcher == 0) {
            const std::string tmpl = std::string(TOLVAR_SOURCE_DIR) + "/tests/desktop/status_notifier_watcher.py";
            const std::string parameters = watcher_parameters();
            execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "-t", tmpl.c_str(), "-l",
                  watcher_log.c_str(), "-p", parameters.c_str(), nullptr);
            // Reached only when execl fails. _exit ends the child without running the exit
            // handlers or flushing the buffers it inherited from the test process.
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Owning the bus name is the sign that the watcher is ready; an app started earlier would
        // find no watcher to register with.
        while (!bus.has_owner("org.kde.StatusNotifierWatcher") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(bus.has_owner("org.kde.StatusNotifierWatcher")) << "the watcher stand-in did not come up";
    }
    void TearDown() override {
        // stop_watcher() does nothing when a test has already stopped the watcher or the fork
        // failed, so this call is fine in each case.
        stop_watcher();
    }
    // The watcher stand-in's template parameters, as JSON.
    virtual std::string watcher_parameters() const { return "{}"; }
    // How often the watcher was asked to take an item.
    std::size_t registrations() const {
        // The log may not exist yet when a test starts polling, which counts as no registrations.
        const std::string log = fs::exists(watcher_log) ? read_file(watcher_log) : "";
        std::size_t n = 0;
        for (auto at = log.find("RegisterStatusNotifierItem \""); at != std::string::npos;
             at = log.find("RegisterStatusNotifierItem \"", at + 1))
            ++n;
        return n;
    }
    void stop_watcher() {
        // The check matters because kill() with -1 would signal every process the user may signal,
        // and with 0 the whole process group.
        if (watcher > 0) {
            ::kill(watcher, SIGTERM);
            ::waitpid(watcher, nullptr, 0);
            // Marks the child as reaped, so a second call cannot signal a process that has since
            // been given the same id.
            watcher = -1;
        }
    }

    // The app's item, once the app registered it with the watcher: its bus
    // name and the path of its menu.
    bool find_menu(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = fs::exists(watcher_log) ? read_file(watcher_log) : "";
            // Takes the first registration in the log. The opening quote is part of the search
            // text, so the item's name starts right after the match and runs to the next quote.
            auto at = log.find("RegisterStatusNotifierItem \"");
            if (at != std::string::npos) {
                at += std::string("RegisterStatusNotifierItem \"").size();
                std::string item = log.substr(at, log.find('"', at) - at);
                // The item names itself by path (or by bus name, with the standard path).
                item_path = item.starts_with("/") ? item : "/StatusNotifierItem";
                // The app holds more than one connection; the item is on one of them.
                GVariant* r = nullptr;
                // The log does not say which connection owns the item, so each one of the app's is
                // asked for the item's Menu property; the first to answer is the one that later
                // calls go to.
                for (const auto& name : bus.names_of(app->pid())) {
                    r = bus.call(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
                    if (r) {
                        app_name = name;
                        break;
                    }
                }
                // Once a registration is logged there is no second try: if no connection answers,
                // the search fails at once, with the last refusal in bus.last_error.
                if (!r) return false;
                GVariant* inner = nullptr;
                g_variant_get(r, "(v)", &inner);
                // The string belongs to inner, so it is copied into menu_path before inner is
                // released.
                menu_path = g_variant_get_string(inner, nullptr);
                g_variant_unref(inner);
                g_variant_unref(r);
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::vector<MenuEntry> menu() {
        std::vector<MenuEntry> out;
        const gchar* none[] = {nullptr};
        // Asks for the layout below the root item 0. Depth -1 means all levels, and an empty list
        // of property names means all properties. The reply is a revision number followed by the
        // root as id, properties and children.
        GVariant* r = bus.call(app_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
        // A failed call looks like an empty menu, so callers see no labels rather than a crash.
        if (!r) return out;
        GVariant* layout = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Each child is wrapped in a variant of its own and must be unwrapped before its id
            // and properties can be read; both the wrapper and the content are references to
            // release.
            GVariant* child = g_variant_get_variant(boxed);
            MenuEntry entry{};
            g_variant_get_child(child, 0, "i", &entry.id);
            GVariant* props = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            // An item without a label, such as a separator, keeps an empty one and still takes its
            // place in the list. The text is borrowed from props and copied before props is
            // released.
            if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
            out.push_back(entry);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(r);
        return out;
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& e : menu()) out.push_back(e.label);
        return out;
    }

    void click(const std::string& label) {
        // The menu is read afresh for each click, so the id belongs to the entry as it is now, and
        // the label must match exactly, the waiting count included.
        for (const auto& e : menu()) {
            if (e.label != label) continue;
            GVariant* r = bus.call(app_name, menu_path, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
            // A failed assertion leaves only this method; the test that called click() carries on
            // and fails at its next check.
            ASSERT_TRUE(r) << bus.last_error;
            g_variant_unref(r);
            return;
        }
        ADD_FAILURE() << "no entry " << label;
    }

    // By the app's process: the page renames the window after its screen.
    bool main_window_visible() const {
        // xdotool exits with 0 only when its search finds a window, so the exit status is the
        // answer.
        return std::system(("xdotool search --onlyvisible --pid " + std::to_string(app->pid()) + " >/dev/null 2>&1").c_str()) == 0;
    }

    Bus bus;
    pid_t watcher = -1;
    fs::path watcher_log;
    // Empty until find_menu() succeeds, and not refreshed afterwards: a restarted app needs a new
    // find_menu().
    std::string app_name, item_path, menu_path;
};

TEST_F(Tray, TheMenuShowsTheWaitingQuestionsAndItsEntriesAct) {
    start({{"TOLVAR_TEST_CONSENT_QUESTIONS", "3"}});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(find_menu(30s)) << bus.last_error << "\n" << app->output();
    EXPECT_FALSE(main_window_visible()) << "headless";
    // The count may reach the menu after the item is registered, so the label is polled. The 2.5
    // seconds run from the start of the app and include the time find_menu() took; the check below
    // decides either way.
    while (labels().size() == 4 && labels()[2] != "Pending approvals (3)" &&
           std::chrono::steady_clock::now() - started < 2500ms)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Open Tolvar", "New chat", "Pending approvals (3)", "Quit Tolvar"}));

    click("Open Tolvar");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!main_window_visible() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(main_window_visible());
    click("New chat");
    click("Pending approvals (3)");
    // The two clicks before this must leave the app running; an empty result means it had not
    // ended within 300 ms.
    EXPECT_TRUE(app->wait_exit(300ms) == std::nullopt) << "only quit ends the app";

    click("Quit Tolvar");
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code) << app->output();
    EXPECT_EQ(*code, 0) << "the app ended with an error on its quit:\n" << app->output();
    // The test lets go of its connection and of the ended process before it looks up how the
    // shutdown was recorded.
    client.reset();
    app.reset();
    EXPECT_EQ(newest_clean_shutdown(), 1);
}

// Closing the main window hides it only while a panel shows the tray item.
TEST_F(Tray, CloseHidesTheWindowWhileAPanelShowsTheItem) {
    start();
    ok("settings_set", {{"patch", {{"keepRunningInMenuBar", true}}}});
    ASSERT_TRUE(find_menu(30s)) << bus.last_error << "\n" << app->output();
    click("Open Tolvar");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!main_window_visible() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(main_window_visible());
    ASSERT_TRUE(ask_window_to_close(app->pid()));
    // The wait does two jobs: it shows that the close did not end the app, and it gives the window
    // time to disappear before the next check.
    EXPECT_EQ(app->wait_exit(1500ms), std::nullopt) << "the app keeps running in the tray";
    EXPECT_FALSE(main_window_visible());

    // The panel goes away: the next close ends the app.
    // Gone once the bus has dropped its name; the bus tells the app in the
    // same step, before the click below reaches it.
    stop_watcher();
    // deadline is set anew for each wait, as the one before may already have passed.
    deadline = std::chrono::steady_clock::now() + 5s;
    while (bus.has_owner("org.kde.StatusNotifierWatcher") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(bus.has_owner("org.kde.StatusNotifierWatcher"));
    // This still works without a watcher, because the click goes to the app's own connection under
    // the name and path found earlier.
    click("Open Tolvar");
    deadline = std::chrono::steady_clock::now() + 5s;
    while (!main_window_visible() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(main_window_visible());
    ASSERT_TRUE(ask_window_to_close(app->pid()));
    auto code = app->wait_exit(15s);
    // Same setting and same close request as before; only the missing watcher differs, so the exit
    // must come from that.
    ASSERT_TRUE(code) << "without a panel a close quits:\n" << app->output();
    EXPECT_EQ(*code, 0) << "the app ended with an error on its quit:\n" << app->output();
}

// A watcher that turns the first item away, as a panel still starting may:
// the app makes its item anew, the watcher takes that one, and a close then
// hides the window as it does while a panel shows the item.
class TrayTurnedAway : public Tray {
protected:
    // SetUp() calls this virtual method when it starts the child, so the override alone changes
    // how the watcher behaves.
    std::string watcher_parameters() const override { return R"({"turn_away_first": true})"; }
};

TEST_F(TrayTurnedAway, AnItemTheWatcherTurnedAwayIsMadeAnewAndTaken) {
    start();
    ok("settings_set", {{"patch", {{"keepRunningInMenuBar", true}}}});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (registrations() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Two requests mean the refused item was followed by another. Waiting for the second one first
    // keeps find_menu() from running while only the refused item has been announced.
    ASSERT_GE(registrations(), 2u) << read_file(watcher_log) << app->output();
    ASSERT_TRUE(find_menu(10s)) << bus.last_error << "\n" << app->output();
    click("Open Tolvar");
    deadline = std::chrono::steady_clock::now() + 5s;
    while (!main_window_visible() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(main_window_visible());
    ASSERT_TRUE(ask_window_to_close(app->pid()));
    // The keep-running setting takes effect only while an item is shown, so surviving the close
    // proves that the second item was taken.
    EXPECT_EQ(app->wait_exit(1500ms), std::nullopt) << "the item made anew is shown, so the app keeps running";
    EXPECT_FALSE(main_window_visible());
}

}  // namespace
}  // namespace tolvar::testing
