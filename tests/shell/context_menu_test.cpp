// The web view's own right-click menu: none on links, pictures or the page,
// and in text only the items that help there, with no stray separators.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/context_menu.h"
#include "support/prerequisite.h"

namespace tolvar::shell {
namespace {

constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : actions)
        webkit_context_menu_append(menu, action == sep ? webkit_context_menu_item_new_separator()
                                                       : webkit_context_menu_item_new_from_stock_action(action));
    return menu;
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> out;
    for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
        out.push_back(webkit_context_menu_item_is_separator(item) ? sep : webkit_context_menu_item_get_stock_action(item));
    }
    return out;
}

TEST(ContextMenu, OnlyTextItemsAndOnlyInText) {
    TOLVAR_NEEDS(gtk_init_check(nullptr, nullptr), "needs a display (run under xvfb-run)");
    using A = std::vector<WebKitContextMenuAction>;
    const A link = {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD};
    const A page = {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_RELOAD};
    struct Case {
        const char* name;
        A given;
        bool editable, selection;
        bool shown;
        A left;
    };
    const Case cases[] = {
        {"a row's link", link, false, false, false, {}},
        {"the page", page, false, false, false, {}},
        {"a picture", {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK},
         false, false, false, {}},
        // A selection inside a link keeps its copy, not the link's items.
        {"a selection over a link", {WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, link[0], link[1], link[2], link[3]}, false, true, true,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        {"the composer",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         true, false, true,
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
        {"separators with nothing between", {sep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, sep, WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep},
         true, false, true, {WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
        {"editable text with nothing that helps", {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         true, false, false, {}},
    };
    for (const auto& c : cases) {
        WebKitContextMenu* menu = menu_of(c.given);
        EXPECT_EQ(trim_context_menu(menu, c.editable, c.selection), c.shown) << c.name;
        if (c.shown) {
            EXPECT_EQ(actions_of(menu), c.left) << c.name;
        }
        g_object_unref(menu);
    }
}

}  // namespace
}  // namespace tolvar::shell
