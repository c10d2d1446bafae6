#include "shell/rendering.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tolvar::shell {

namespace {

constexpr const char* compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* gdk_gl_variable = "GDK_GL";
bool set_gdk_gl = false;
constexpr const char* preload_variable = "LD_PRELOAD";
bool set_preload = false;
// Compositing is off for want of a GPU: the web process's GL is Mesa's
// software driver, which it still opens for its display.
bool software_gl = false;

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
    software_gl = true;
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

std::optional<std::filesystem::path> loaded_library(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return std::nullopt;
    link_map* map = nullptr;
    std::optional<std::filesystem::path> path;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0] == '/') path = map->l_name;
    ::dlclose(handle);
    return path;
}

std::string preload_list(std::string_view sonames) {
    std::string list;
    while (!sonames.empty()) {
        auto end = sonames.find(':');
        std::string name(sonames.substr(0, end));
        sonames.remove_prefix(end == std::string_view::npos ? sonames.size() : end + 1);
        auto path = name.empty() ? std::nullopt : loaded_library(name.c_str());
        // The loader splits the list at spaces and colons.
        if (!path || path->native().find_first_of(" :") != std::string::npos) continue;
        if (!list.empty()) list += ':';
        list += path->native();
    }
    return list;
}

std::string_view web_early_libraries() {
#ifdef TOLVAR_WEB_EARLY_LIBRARIES
    return TOLVAR_WEB_EARLY_LIBRARIES;
#else
    return {};
#endif
}

void preload_web_libraries() {
    if (std::getenv(preload_variable) != nullptr) return;
    std::string list = preload_list(web_early_libraries());
    if (list.empty()) return;
    set_preload = ::setenv(preload_variable, list.c_str(), 1) == 0;
}

void preload_web_software_gl() {
#ifdef TOLVAR_WEB_SOFTWARE_GL_LIBRARY
    if (!set_preload || !software_gl) return;
    std::error_code error;
    std::string_view compiler = TOLVAR_WEB_SOFTWARE_GL_LIBRARY;
    if (!std::filesystem::is_regular_file(compiler, error) || compiler.find_first_of(" :") != std::string_view::npos) return;
    std::string list = std::getenv(preload_variable);
    if (std::string ahead = preload_list(TOLVAR_WEB_SOFTWARE_GL_AHEAD); !ahead.empty()) list += ":" + ahead;
    list += ":" + std::string(compiler);
    ::setenv(preload_variable, list.c_str(), 1);
#endif
}

void forget_web_start_choices() {
    if (set_gdk_gl) ::unsetenv(gdk_gl_variable);
    set_gdk_gl = false;
    if (set_preload) ::unsetenv(preload_variable);
    set_preload = false;
}

}  // namespace tolvar::shell
