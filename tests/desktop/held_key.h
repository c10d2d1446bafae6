// Another X client holding ctrl+shift+m on the root window, as another
// program would (Xlib's macros stay in held_key.cpp).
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

}  // namespace tolvar::testing
