// A restore's reading of an archive, short of the store: the bounded ZIP
// reader, then every JSON entry read and counted by read_backup_files.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "backup/restore_read.h"
#include "backup/zip.h"

using namespace tolvar::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entries = zip::read_zip_safe(std::span<const std::uint8_t>(data, size));
    if (!entries) return 0;
    std::map<std::string, std::string, std::less<>> files;
    for (auto& [name, bytes] : *entries)
        if (!name.starts_with("documents/")) files.emplace(name, std::string(bytes.begin(), bytes.end()));
    bool marker = false;
    if (auto it = files.find("README.md"); it != files.end()) marker = it->second.starts_with("# Tolvar:");
    (void)restore::read_backup_files(files, marker);
    return 0;
}
