// The web views: the app's own schemes serving the asset table and the
// file-serving scope, the command bridge's message handler, and the
// navigation rule. The one rule: a page never leaves the app's own origin.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace tolvar::shell {

// Sets up the shared web context once (schemes, security, automation).
void install_web_context();

// A web view for the window labelled label, loading the document with query
// (empty, or "quick-ask").
WebKitWebView* create_web_view(const std::string& label, std::string_view query);

#ifdef TOLVAR_TEST_HOOKS
// Timing for the benches (bench/app_start.py, bench/quick_ask_open.py): with
// TOLVAR_STARTUP_TIMING set, stderr lines "SOURCE: STAGE EPOCH_MS".
bool startup_timing();
void timing_mark(std::string_view source, std::string_view stage, double epoch_ms);
double now_epoch_ms();
#endif

// Raises the DOM event `event` (a fixed name, no quotes) on the main window's
// page, from any thread; nothing when there is no main window.
void raise_in_main_page(std::string_view event);

// Whether a navigation to uri stays on the app's own origin.
bool allowed_navigation(std::string_view uri);

}  // namespace tolvar::shell
