// The key fence: one synthetic key press put to the web view behind every
// key the window has received. The web view hands the page its keys one at
// a time, each once the page has handled the one before, while a pointer
// press travels apart from them and can overtake them; when the page sees
// the fence key, every key that came before it is in. Its one rule: the
// fence goes only once the display has no event left to hand out, so no
// key typed before the request can come after it.
#pragma once

#include <functional>

#include <gtk/gtk.h>

namespace tolvar::shell::key_fence {

// A key that no handler of the window or the page uses, and the last the
// web view names to the page ("F20"; past it every key is "Unidentified").
inline constexpr guint keyval = GDK_KEY_F20;

// Puts the fence key to view once the events the display holds are handed
// out, then answers true; false when the view is gone or has no window.
// A marked fence carries Shift, so the page tells two fences in a row apart
// and one whose key an input method kept cannot leave it a fence behind.
// Called on the GTK thread.
void put(GtkWidget* view, bool marked, std::function<void(bool)> done);

}  // namespace tolvar::shell::key_fence
