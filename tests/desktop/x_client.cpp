#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <X11/Xutil.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <unordered_set>

namespace tolvar::testing {

namespace {

bool grab_refused = false;
int note_refusal(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grab_refused = true;
    return 0;
}

}  // namespace

// A program that let the keys go a moment ago may not have told the server
// yet: a refused grab is tried again for a few seconds.
HeldKey::HeldKey(const char* key, unsigned modifiers) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const int code = XKeysymToKeycode(display, XStringToKeysym(key));
    if (code == 0) {
        XCloseDisplay(display);
        return;
    }
    auto* before = XSetErrorHandler(note_refusal);
    for (int attempt = 0; attempt < 50; ++attempt) {
        grab_refused = false;
        for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display, code, modifiers | lock, DefaultRootWindow(display), False, GrabModeAsync,
                     GrabModeAsync);
        XSync(display, False);
        if (!grab_refused) break;
        XUngrabKey(display, code, AnyModifier, DefaultRootWindow(display));
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XSetErrorHandler(before);
    if (grab_refused) {
        XCloseDisplay(display);
        return;
    }
    display_ = display;
    code_ = code;
}

HeldKey::~HeldKey() {
    if (!display_) return;
    auto* display = static_cast<Display*>(display_);
    // Let go, and wait until the server has: a closed connection's grabs end
    // only once the server reads the close, and on a loaded machine the
    // app's own grab, asked for just after, was refused meanwhile.
    XUngrabKey(display, code_, AnyModifier, DefaultRootWindow(display));
    XSync(display, False);
    XCloseDisplay(display);
}

namespace {

bool has_pid(Display* display, Window window, int pid) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_PID", False);
    bool same = false;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) == Success &&
        data) {
        same = type == XA_CARDINAL && format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
        XFree(data);
    }
    return same;
}

// The first viewable top-level window of the process.
Window shown_window(Display* display, int pid) {
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            // GDK's unmapped leader window carries the same pid.
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (has_pid(display, children[i], pid)) found = children[i];
        }
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

std::size_t window_colours(int pid, std::size_t cap) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    // A window moved off the screen meanwhile is an error reply, not an exit.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::size_t colours = 0;
    XWindowAttributes attributes{};
    const Window window = shown_window(display, pid);
    if (window && XGetWindowAttributes(display, window, &attributes)) {
        // The root's pixels under the window: what the screen shows, not what
        // the window keeps off screen.
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
            std::unordered_set<unsigned long> seen;
            for (int row = 0; row < image->height && seen.size() < cap; ++row)
                for (int col = 0; col < image->width && seen.size() < cap; ++col) seen.insert(XGetPixel(image, col, row));
            colours = seen.size();
            XDestroyImage(image);
        }
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return colours;
}

bool press_ctrl_q(int pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Window window = shown_window(display, pid);
    if (window) {
        // Typed through the server as a keyboard would, into the window given
        // the focus (no window manager gives it here).
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        const unsigned control = XKeysymToKeycode(display, XK_Control_L), q = XKeysymToKeycode(display, XK_q);
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, q, True, CurrentTime);
        XTestFakeKeyEvent(display, q, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

bool ask_window_to_close(int pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            // GDK's unmapped leader window carries the same pid.
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            if (!has_pid(display, children[i], pid)) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, children[i], False, NoEventMask, &event);
            XSync(display, False);
            sent = true;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return sent;
}

}  // namespace tolvar::testing
