// The app framework's own services that a page may call besides the app's
// commands. The main window may set its title, write text to the clipboard,
// ask for the Downloads folder ("plugin:path|download_dir": its path, or a
// refusal when there is none), hand over a preview's page
// ("plugin:preview|put": the address it is served from), open the
// open-file and save-file dialogs, show desktop notices (which this
// desktop never has to ask leave for) and hand an https address to the
// browser ("plugin:opener|open_url"; any other address is refused), open an
// existing folder in the file manager ("plugin:opener|open_path"). Any of
// the app's windows may ask for a key fence ("plugin:window|key_fence":
// answered once a fence key is put behind the keys the window has
// received; see shell/key_fence.h). Every other service (the message
// box among them), and any service from another window, is refused with
// the permission text. Services run on the GTK thread.
#pragma once

#include <functional>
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

// Runs the service for the page in view, whose window is labelled window,
// and answers once: at once, or when a dialog closes.
void run_framework_service(GtkWidget* view, std::string_view window, std::string_view command,
                           const json::Value& args, std::function<void(ServiceAnswer)> answer);

}  // namespace tolvar::ipc
