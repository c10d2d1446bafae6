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

// Whether a navigation to uri stays on the app's own origin.
bool allowed_navigation(std::string_view uri);

}  // namespace tolvar::shell
