#include "models/partials.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::models {

namespace fs = std::filesystem;

namespace {

// "import-{pid}-{time}.part" and "import-set-{pid}-{time}": the pid of the
// process that copies into it.
std::optional<pid_t> import_owner(std::string_view name) {
    for (std::string_view prefix : {"import-set-", "import-"}) {
        if (!name.starts_with(prefix)) continue;
        name.remove_prefix(prefix.size());
        long pid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-' || pid <= 0)
            return pid_t{0};
        return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

bool alive_elsewhere(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::vector<fs::path> remove_unowned_partials(const ModelDirs& dirs) {
    std::vector<fs::path> doomed;
    std::error_code ec;
    for (fs::directory_iterator it(dirs.incoming, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (auto owner = import_owner(name)) {
            if (!alive_elsewhere(*owner)) doomed.push_back(path);
            continue;
        }
        std::error_code e;
        if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
        if (name.ends_with(".part.seg")) {
            fs::path part = path;
            part.replace_extension();
            if (!fs::exists(part, e)) doomed.push_back(path);
            continue;
        }
        if (!name.ends_with(".part")) continue;
        const std::string id = name.substr(0, name.size() - 5);
        fs::path record = path;
        record += ".seg";
        const bool recorded = fs::exists(record, e);
        const auto size = fs::file_size(path, e);
        if (!registry::is_valid_model_id(id) || (!recorded && !e && size == 0)) doomed.push_back(path);
    }
    std::vector<fs::path> removed;
    for (const auto& path : doomed) {
        std::error_code e;
        if (fs::remove_all(path, e) > 0 && !e) removed.push_back(path);
    }
    return removed;
}

}  // namespace tolvar::models
