#include "shell/rendering.h"

#include <cstdlib>
#include <system_error>

namespace tolvar::shell {

namespace {

constexpr const char* compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";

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
    if (!has_render_node(dri_folder)) ::setenv(compositing_variable, "1", 0);
}

}  // namespace tolvar::shell
