// Desktop notices: one short message (title and body, an optional icon) shown
// by the desktop's notification service on the session bus.
//
// One rule: sending never blocks the GTK thread; the answer comes back on it
// once the service replied, or with the bus's error text.
#pragma once

#include <functional>
#include <string>

namespace tolvar::shell::desktop_notice {

struct Notice {
    std::string title;
    std::string body;
    std::string icon;  // a file path or icon name; empty for none
};

// Shown, or not with why it was not.
struct Shown {
    bool ok = false;
    std::string error;
};

void send(const Notice& notice, std::function<void(Shown)> done);

}  // namespace tolvar::shell::desktop_notice
