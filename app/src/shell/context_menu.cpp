/*
 * Trims WebKit's proposed context menu to its text-editing items and decides whether it opens at
 * all. One walk over the items marks what to drop, tidying separators on the way, and the removals
 * follow.
 */
#include "shell/context_menu.h"

#include <vector>

namespace tolvar::shell {

namespace {

// A list of what stays: an action not named here, including one a later WebKit adds, is dropped.
bool helps_in_text(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return true;
        default: return false;
    }
}

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu, bool editable, bool selection) {
    if (!editable && !selection) {
        webkit_context_menu_remove_all(menu);
        return false;
    }
    std::vector<WebKitContextMenuItem*> drop;
    bool kept_any = false;
    bool last_was_separator = true;  // a separator never leads
    // The latest separator kept so far with no kept item after it yet.
    WebKitContextMenuItem* trailing = nullptr;
    for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // For Copy, separator, Reload, separator, Paste: Reload goes without clearing the
            // flag, so the second separator counts as doubled and goes too, leaving Copy,
            // separator, Paste.
            if (last_was_separator) drop.push_back(item);
            else trailing = item;
            last_was_separator = true;
            continue;
        }
        if (!helps_in_text(webkit_context_menu_item_get_stock_action(item))) {
            drop.push_back(item);
            continue;
        }
        kept_any = true;
        last_was_separator = false;
        trailing = nullptr;
    }
    // For Copy, separator, Reload, the separator would end the menu, so it is dropped as well.
    if (trailing) drop.push_back(trailing);
    // Removed only after the walk, as removing an item changes the list being walked.
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    return kept_any;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    const bool shown = trim_context_menu(menu, webkit_hit_test_result_context_is_editable(hit),
                                         webkit_hit_test_result_context_is_selection(hit));
    // The signal's sense is reversed: TRUE tells WebKit to show no menu.
    return shown ? FALSE : TRUE;
}

}  // namespace tolvar::shell
