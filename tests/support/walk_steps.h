// The steps nearly every walk of the window takes: a screenshot once the
// page has painted, a click on an element, an element's text. Shared so that
// walks compiled in one batch do not each carry a copy.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/webdriver.h"

namespace tolvar::testing {

// Waits two frames, so what the last step changed is painted, then keeps the
// window under build/test-artifacts/ui/NAME.png.
inline void shot(WebDriverSession& s, const std::string& name) {
    s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
}

// Clicks the first element the selector finds; false when there is none or it is disabled.
inline bool click(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;",
                       {selector});
    return v && v->is_boolean() && v->get<bool>();
}

// The text of the first element the selector finds ("" when there is none).
inline std::string text_of(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("return document.querySelector(arguments[0])?.textContent ?? '';", {selector});
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace tolvar::testing
