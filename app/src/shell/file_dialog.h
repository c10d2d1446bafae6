// The open-file and save-file dialogs the main window's page asks for: the
// system's own chooser (GtkFileChooserNative, the desktop portal where GTK
// uses one), answering the chosen path as text, a list of them, or null when
// the person cancels.
//
// One rule: a dialog answers exactly once, and only with a path that is
// valid UTF-8; the page never sees a path it could not hand back unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

typedef struct _GtkWidget GtkWidget;

namespace tolvar::shell::file_dialog {

enum class Kind { open, save };

struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct Options {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<Filter> filters;
    bool multiple = false;   // open only
    bool directory = false;  // open only: a folder
};

// The page's {"options": {title, defaultPath, filters, multiple, directory}};
// the options may be absent.
json::Parsed<Options> read_options(const json::Value& args);

struct Answer {
    bool ok = false;
    json::Value value;  // the path(s) or null; the refusal's text
};

// Main thread. Runs the dialog over parent's window and answers once it
// closes. Test builds: TOLVAR_TEST_PICK=PATH answers PATH without showing
// anything (an empty value answers as a cancel); a folder dialog answers
// TOLVAR_TEST_PICK_FOLDER first when that is set.
void run(GtkWidget* parent, Kind kind, const Options& options, std::function<void(Answer)> answer);

}  // namespace tolvar::shell::file_dialog
