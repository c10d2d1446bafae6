#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstring>
#include <initializer_list>

namespace tolvar::testing {

HeldKey::HeldKey() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const int code = XKeysymToKeycode(display, XK_m);
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display, code, ControlMask | ShiftMask | lock, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    XSync(display, False);
    display_ = display;
}

HeldKey::~HeldKey() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool ask_window_to_close(const char* title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            // GDK's unmapped leader window may carry the same name.
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                if (std::strcmp(name, title) == 0) {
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
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return sent;
}

}  // namespace tolvar::testing
