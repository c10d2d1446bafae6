// Whether the web view composites with GL: only where a GPU render node is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "shell/rendering.h"
#include "support/temp_dir.h"

namespace tolvar::shell {
namespace {

constexpr const char* variable = "WEBKIT_DISABLE_COMPOSITING_MODE";
// Set with compositing off, so neither GTK nor WebKit brings up a software GL.
constexpr const char* probes[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"};

void clear_probes() {
    for (const char* name : probes) ::unsetenv(name);
}

TEST(WebRendering, CompositingOffWithoutARenderNodeAndTheEnvironmentKept) {
    testing::TempDir dri;
    struct Case {
        const char* devices;  // names made in the folder, space-separated
        const char* preset;   // the variable before, or null
        const char* after;    // the variable after, or null
    };
    const Case cases[] = {
        {"", nullptr, "1"},
        {"card0", nullptr, "1"},             // a display controller draws nothing itself
        {"card0 renderD128", nullptr, nullptr},
        {"renderD129", nullptr, nullptr},
        {"", "0", "0"},                       // the person's own choice stands
        {"renderD128", "1", "1"},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        std::string names = c.devices;
        for (std::size_t at = 0; at < names.size();) {
            auto end = names.find(' ', at);
            if (end == std::string::npos) end = names.size();
            std::ofstream(folder.path() / names.substr(at, end - at));
            at = end + 1;
        }
        if (c.preset) ::setenv(variable, c.preset, 1);
        else ::unsetenv(variable);
        clear_probes();
        choose_web_rendering(folder.path());
        const char* now = std::getenv(variable);
        SCOPED_TRACE(std::string("devices '") + c.devices + "', preset " + (c.preset ? c.preset : "none"));
        if (c.after) {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.after);
        } else {
            EXPECT_EQ(now, nullptr);
        }
        // The GL probes are turned off exactly when this call turned compositing off.
        const bool turned_off = !c.preset && c.after;
        for (const char* name : probes) EXPECT_EQ(std::getenv(name) != nullptr, turned_off) << name;
        forget_gtk_rendering_choice();
    }
    ::unsetenv(variable);
    clear_probes();
    EXPECT_FALSE(has_render_node(dri.path() / "missing")) << "no folder, no GPU";
}

TEST(WebRendering, GlProbesOffNameNoDeviceAndKeepThePersonsOwn) {
    testing::TempDir folder;
    std::ofstream(folder.path() / "card0");
    ::unsetenv(variable);
    clear_probes();
    choose_web_rendering(folder.path());
    ASSERT_NE(std::getenv("GDK_GL"), nullptr);
    EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    // The render device WebKit is pointed at is not there: it finds none
    // without asking a GL display.
    const char* device = std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(std::filesystem::exists(device)) << device;
    // GTK's choice ends once GTK has started: programs the app opens do not inherit it.
    forget_gtk_rendering_choice();
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    EXPECT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr) << "later web processes still read it";

    // Values the person set stay as they are, and are not dropped later.
    ::unsetenv(variable);
    ::setenv("GDK_GL", "gles", 1);
    ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD130", 1);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    choose_web_rendering(folder.path());
    forget_gtk_rendering_choice();
    EXPECT_STREQ(std::getenv("GDK_GL"), "gles");
    EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/renderD130");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    ::unsetenv(variable);
    clear_probes();
}

}  // namespace
}  // namespace tolvar::shell
