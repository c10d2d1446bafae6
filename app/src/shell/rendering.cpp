#include "shell/rendering.h"

#include <cstdlib>
#include <system_error>

namespace tolvar::shell {

namespace {

constexpr const char* compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* gdk_gl_variable = "GDK_GL";
bool set_gdk_gl = false;

}  // namespace

bool has_render_node(const std::filesystem::path& dri_folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

void choose_web_rendering(const std::filesystem::path& dri_folder) {
    if (std::getenv(compositing_variable) != nullptr) return;
    if (has_render_node(dri_folder)) return;
    ::setenv(compositing_variable, "1", 0);
    // Without compositing nothing in either process draws with GL, yet GTK's
    // display picks GL visuals, WebKit's DMA-BUF renderer asks its EGL
    // display what it can import, and WebKit looks for the render node
    // through that display: each brought up Mesa's software rasteriser with
    // its LLVM in this process, a tenth to a quarter of a second on a busy
    // machine before the page was even asked for. The device named is one
    // the folder lacks, which ends the search.
    if (std::getenv(gdk_gl_variable) == nullptr) set_gdk_gl = ::setenv(gdk_gl_variable, "disable", 1) == 0;
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", (dri_folder / "renderD128").c_str(), 0);
}

void forget_gtk_rendering_choice() {
    if (set_gdk_gl) ::unsetenv(gdk_gl_variable);
    set_gdk_gl = false;
}

}  // namespace tolvar::shell
