// The WebKitGTK transport: the page's `window.webkit.messageHandlers.tolvar`
// calls, answered through the reply-style script message handler, and
// channel frames pushed into the page with evaluate_javascript.
//
// One rule: only the top frame of a page of the app's own scheme
// (tolvar://localhost/) is served, known by a key each load gets from a
// script injected into that frame alone (a preview's frame has no key);
// the window label is fixed when the bridge is installed, never taken from
// the page. The only file that touches GTK or WebKit.
//
// Page → app: postMessage({cmd, args}) returns a promise of one JSON text,
// {"ok": value} or {"err": value}. App → page:
// window.__TOLVAR_IPC__.deliver(channelId, frame).
#pragma once

#include <memory>
#include <string>

#include "ipc/host.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tolvar::ipc {

inline constexpr const char* app_origin = "tolvar://localhost/";
inline constexpr const char* script_handler_name = "tolvar";

// Installs the handler on the view's content manager; lives as long as the
// view. Call on the GTK thread.
void install_webkit_bridge(Host& host, WebKitWebView* view, std::string window_label);

}  // namespace tolvar::ipc
