// The web view's own right-click menu, kept only where it helps: in text a
// person edits or has selected, with copy, cut, paste, select all and the
// spelling and typing items. Links, pictures and the page itself open no
// menu of the web view's: its "Open Link in New Window", "Download Linked
// File" and "Reload" would act on the app's own page. The page's rows open
// their own menus and stop this one.
#pragma once

#include <webkit2/webkit2.h>

namespace tolvar::shell {

// Leaves in `menu` only the items that help in text (separators between
// them kept, never doubled or at an end). False when nothing is left, or
// where the click was neither in editable text nor on a selection: then
// no menu is shown.
bool trim_context_menu(WebKitContextMenu* menu, bool editable, bool selection);

// The web view's "context-menu" handler: shows the trimmed menu, or none.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                         gpointer data);

}  // namespace tolvar::shell
