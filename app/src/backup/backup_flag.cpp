#include "backup/backup_flag.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "utf8.h"
#include "regular_file.h"
#include "startup/storage_custody.h"

namespace tolvar::backup {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

bool valid_utf8(const fs::path& path) { return utf8::is_valid(path.native()); }

}  // namespace

namespace linux_flag {

FlagResult SystemFlag::set(const fs::path& path, bool excluded) {
    if (!valid_utf8(path)) return std::unexpected(fmt::format("{}: the path is not text", shown(path)));
    std::error_code ec;
    const bool folder = fs::is_directory(path, ec);
    const char* value = excluded ? "false" : "true";
    if (::setxattr(path.c_str(), backup_attribute, value, std::strlen(value), 0) != 0) {
        const int error = errno;
        // Without user attributes a folder still carries the tag.
        if (!(folder && (error == ENOTSUP || error == EPERM)))
            return std::unexpected(fmt::format("{}: {}", shown(path), std::strerror(error)));
    }
    if (!folder) return {};
    const fs::path tag = path / cachedir_tag_name;
    if (excluded) {
        // Only a file is the tag: anything else at its name (a FIFO, a folder,
        // a link) keeps nothing out of backups, and is named, never waited on.
        auto found = open_regular_file(tag, std::nullopt, LastLink::refuse);
        if (found) return {};
        if (found.error().kind != NotRegularKind::missing)
            return std::unexpected(fmt::format("{} is {}, so the folder is not marked as kept out of backups", shown(tag),
                                               describe(found.error())));
        // Never waited on nor written through: a FIFO or a link put at the name since the look is refused.
        const std::string text = std::string(startup::storage_custody::cachedir_signature) + "\n" +
                                 "# This folder is kept out of backups by Tolvar.\n";
        if (!write_regular_file(tag, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
            return std::unexpected(fmt::format("{}: the backup tag could not be written", shown(tag)));
    } else if (!fs::remove(tag, ec) && ec) {
        return std::unexpected(fmt::format("{}: {}", shown(tag), ec.message()));
    }
    return {};
}

}  // namespace linux_flag

FlagResult set_exclusions(const fs::path& data_dir, bool include, bool protection, BackupFlag& flag) {
    const bool wanted = protection || !include;
    struct Entry {
        fs::path path;
        bool excluded;
        bool create;
    };
    const Entry entries[] = {
        {data_dir, wanted, true},
        {data_dir / "source-documents", wanted, true},
        {data_dir / "models", true, true},
        {data_dir / "model.gguf", true, false},
    };
    for (const auto& e : entries) {
        std::error_code ec;
        if (e.create) {
            // Folders of the data folder are the person's alone.
            if (!fs::is_directory(e.path, ec)) {
                fs::create_directories(e.path, ec);
                if (ec) return std::unexpected(fmt::format("{}: {}", shown(e.path), ec.message()));
                fs::permissions(e.path, fs::perms::owner_all, fs::perm_options::replace, ec);
            }
        } else if (!fs::exists(e.path, ec)) {
            continue;
        }
        if (auto done = flag.set(e.path, e.excluded); !done) return done;
    }
    return {};
}

FlagResult set_exclusions(const fs::path& data_dir, bool include, bool protection) {
    linux_flag::SystemFlag flag;
    return set_exclusions(data_dir, include, protection, flag);
}

}  // namespace tolvar::backup
