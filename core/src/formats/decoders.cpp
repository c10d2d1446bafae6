#include "formats/decoders.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app_log.h"

namespace tolvar::formats {

namespace fs = std::filesystem;

namespace {

const Decoders* load() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string tried;
    if (!ec) {
        for (const fs::path& top : {self.parent_path().parent_path(), self.parent_path().parent_path().parent_path()}) {
            const fs::path candidate = top / "lib" / "tolvar" / module_name;
            if (!fs::is_regular_file(candidate, ec)) continue;
            // Its libraries stay out of the program's own symbol space.
            void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                tried = ::dlerror();
                continue;
            }
            using Entry = const Decoders* (*)();
            auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tolvar_formats_decoders"));
            const Decoders* table = entry ? entry() : nullptr;
            if (table && table->size == sizeof(Decoders)) return table;
            tried = fmt::format("{} is from another build", candidate.string());
            ::dlclose(handle);
        }
    }
    app_log::write(app_log::Category::Build,
                   fmt::format("the file readers ({}) could not be loaded{}{}", module_name, tried.empty() ? "" : ": ", tried));
    return nullptr;
}

}  // namespace

const Decoders* decoders() {
    static const Decoders* const table = load();
    return table;
}

}  // namespace tolvar::formats
