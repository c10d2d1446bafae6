// The app framework's own services that a page may call besides the app's
// commands. The main window may set its title and write text to the
// clipboard; every other service, and any service from another window, is
// refused with the permission text. Services run on the GTK thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "json.h"

namespace tolvar::ipc {

// "plugin:<module>|<service>".
bool is_framework_service(std::string_view command);

struct ServiceAnswer {
    bool ok = false;
    json::Value value;  // the result, or the refusal
};

// Runs the service for the page in view, whose window is labelled window.
ServiceAnswer run_framework_service(GtkWidget* view, std::string_view window, std::string_view command,
                                    const json::Value& args);

}  // namespace tolvar::ipc
