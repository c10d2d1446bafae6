// Another X client: holding a key (ctrl+shift+m unless told) on the root
// window as another program would, and closing a window as a window manager would (Xlib's
// macros stay in x_client.cpp).
#pragma once

#include <cstddef>

namespace tolvar::testing {

class HeldKey {
public:
    // key: an X key name ("m", "k"); modifiers: an X modifier mask
    // (ShiftMask 1, ControlMask 4, Mod1Mask 8 for Alt).
    explicit HeldKey(const char* key = "m", unsigned modifiers = 1 | 4);
    ~HeldKey();
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    bool held() const { return display_ != nullptr; }

private:
    void* display_ = nullptr;
    int code_ = 0;
};

// Sends WM_DELETE_WINDOW to the shown top-level window of this process (by
// its _NET_WM_PID; the page renames the window); false when there is none.
bool ask_window_to_close(int pid);

// Types ctrl+q into the shown top-level window of this process; false when
// there is none.
bool press_ctrl_q(int pid);

// How many different colours the shown top-level window of this process has
// on the screen itself, read back from the X server (at most `cap`); 0
// when there is no such window.
std::size_t window_colours(int pid, std::size_t cap = 4096);

}  // namespace tolvar::testing
