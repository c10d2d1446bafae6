/*
 * Decides first by folder name and then by file system whether a destination counts as synced.
 * destination_is_cloud_synced tests the path as given, climbs to the nearest folder that exists,
 * resolves its links and tests the name again. Only then does it read the mount table, take the
 * type of the longest mount point above the folder and ask whether that type is remote. A path
 * that cannot be resolved or a table that cannot be read answers false.
 */
#include "memory/export_check.h"

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/folder_grant.h"

namespace tolvar::memory::export_check {

namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The table writes a space, tab, line feed and backslash as \ooo.
std::string unescape(std::string_view field) {
    // Three octal digits must follow the backslash, otherwise it is kept as it stands. \040 gives
    // 0 * 64 + 4 * 8 + 0 = 32, a space, which is why a line is split into words before its mount
    // point is decoded.
    auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

std::optional<std::string> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool named_as_synced(std::string_view path) {
    static constexpr std::array<std::string_view, 8> names{
        "com~apple~clouddocs", "library/mobile documents", "icloud drive", "onedrive",
        "dropbox",             "google drive",             "googledrive",  "icloudcloudstorage"};
    // The names above must stay in lower case, since only the path is lowered here. A match
    // anywhere counts, so /home/a/Dropbox/notes is found by its parent folder.
    const std::string text = lower(path);
    for (auto name : names)
        if (text.find(name) != std::string::npos) return true;
    return false;
}

std::optional<std::string> mount_type(std::string_view mountinfo, const fs::path& path) {
    std::optional<std::string> best;
    std::size_t best_length = 0;
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', at);
        if (end == std::string_view::npos) end = mountinfo.size();
        const auto fields = words(mountinfo.substr(at, end - at));
        // Moved on before the checks below, so a skipped line is not read again without end.
        at = end + 1;
        // id, parent, device, root, mount point, options, optional fields, "-", type, source, options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
        const fs::path point = unescape(fields[4]);
        if (!tools::path_within(path, point)) continue;
        // For /mnt/nas/a the mounts / (length 1) and /mnt/nas (length 8) both hold the path, and
        // the longer wins in whichever order they are listed.
        const std::size_t length = point.native().size();
        // A later mount on the same point hides the earlier one.
        if (length >= best_length) {
            best = std::string(fields[dash + 1]);
            best_length = length;
        }
    }
    return best;
}

bool is_remote_type(std::string_view type) {
    static constexpr std::array<std::string_view, 13> network{"nfs",   "nfs4", "cifs",      "smb3", "smbfs",
                                                              "ncpfs", "afs",  "ceph",      "9p",   "davfs",
                                                              "coda",  "glusterfs", "lustre"};
    // The dot matters: fuse.sshfs matches, while fuseblk, a local block device, does not.
    if (type == "fuse" || type.starts_with("fuse.")) return true;
    for (auto name : network)
        if (type == name) return true;
    return false;
}

bool destination_is_cloud_synced(const fs::path& destination) {
    if (named_as_synced(destination.native())) return true;
    std::error_code ec;
    fs::path existing = fs::absolute(destination, ec).lexically_normal();
    if (ec) return false;
    // The root is its own parent, so without the last test a missing root would keep the loop
    // running.
    while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.root_path())
        existing = existing.parent_path();
    auto real = fs::canonical(existing, ec);
    if (ec) return false;
    // A link with a plain name may lead into a synced folder, which only the resolved path shows.
    if (named_as_synced(real.native())) return true;
    auto table = read_all("/proc/self/mountinfo");
    if (!table) return false;
    auto type = mount_type(*table, real);
    return type && is_remote_type(*type);
}

}  // namespace tolvar::memory::export_check
