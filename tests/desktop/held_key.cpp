/*
 * Opens an X connection of its own, grabs ctrl+shift+m on the root window and keeps the grab until
 * the destructor closes that connection.
 */
#include "held_key.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <initializer_list>

namespace tolvar::testing {

HeldKey::HeldKey() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const int code = XKeysymToKeycode(display, XK_m);
    // X matches a grab's modifiers exactly, so each state of Caps Lock and Mod2 needs its own
    // grab.
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display, code, ControlMask | ShiftMask | lock, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    XSync(display, False);
    display_ = display;
}

HeldKey::~HeldKey() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace tolvar::testing
