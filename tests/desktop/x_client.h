// Another X client: holding ctrl+shift+m on the root window as another
// program would, and closing a window as a window manager would (Xlib's
// macros stay in x_client.cpp).
#pragma once

namespace tolvar::testing {

class HeldKey {
public:
    HeldKey();
    ~HeldKey();
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    bool held() const { return display_ != nullptr; }

private:
    void* display_ = nullptr;
};

// Sends WM_DELETE_WINDOW to the shown top-level window of this process (by
// its _NET_WM_PID; the page renames the window); false when there is none.
bool ask_window_to_close(int pid);

}  // namespace tolvar::testing
