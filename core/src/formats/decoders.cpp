/*
 * Finds the decoder module and the reader program at run time by searching the same two folders,
 * worked out from the running executable's path, in order. The module is opened with dlopen and
 * handed out as a table of function pointers. Each public function keeps its first answer in a
 * static, a failure included, so a file put in place later is not noticed until the process
 * restarts.
 */
#include "formats/decoders.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"
#include "formats/reader.h"

namespace tolvar::formats {

namespace fs = std::filesystem;

namespace {

// The folders lib/tolvar may be in: beside the program's folder (an
// install's prefix, a build tree's top) and one folder higher (a test program's).
std::vector<fs::path> module_folders() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // For /opt/app/bin/tool this gives /opt/app/lib/tolvar, then /opt/lib/tolvar.
    return {self.parent_path().parent_path() / "lib" / "tolvar",
            self.parent_path().parent_path().parent_path() / "lib" / "tolvar"};
}

const Decoders* load() {
    std::error_code ec;
    std::string tried;
    for (const fs::path& folder : module_folders()) {
        const fs::path candidate = folder / module_name;
        // A missing file leaves the reason empty, so the log line then ends without one.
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
        // The handle stays open on success, because the table and the functions it points to live
        // inside the module. A missing entry symbol gives a null table and is refused like a size
        // mismatch.
        if (table && table->size == sizeof(Decoders)) return table;
        tried = fmt::format("{} is from another build", candidate.string());
        ::dlclose(handle);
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

std::optional<fs::path> reader_program() {
    static const std::optional<fs::path> found = [] () -> std::optional<fs::path> {
        std::error_code ec;
        for (const fs::path& folder : module_folders())
            if (fs::is_regular_file(folder / reader::program_name, ec) && ::access((folder / reader::program_name).c_str(), X_OK) == 0)
                return folder / reader::program_name;
        app_log::write(app_log::Category::Build, fmt::format("the file reader program ({}) is missing", reader::program_name));
        return std::nullopt;
    }();
    return found;
}

}  // namespace tolvar::formats
