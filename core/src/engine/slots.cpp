#include "engine/slots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "utf8.h"

namespace tolvar::engine {
namespace fs = std::filesystem;

namespace slots {

std::string safe_component(std::string_view text) {
    std::string name;
    std::size_t i = 0;
    while (i < text.size() && name.size() < 48) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        name.push_back(keep ? static_cast<char>(c) : '_');
        // A non-ASCII character counts once, whatever its length in bytes.
        std::size_t width = 1;
        if (c >= 0xF0) width = 4;
        else if (c >= 0xE0) width = 3;
        else if (c >= 0xC0) width = 2;
        i += std::min(width, text.size() - i);
    }
    if (name.empty()) name = "x";
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{}-{:08x}", name, static_cast<std::uint32_t>(hash >> 32));
}

fs::path model_folder(const fs::path& root, std::string_view model_id, const fs::path& model_file) {
    return root / safe_component(std::string(model_id) + "@" + utf8::lossy(model_file.native()));
}

fs::path root_under(const fs::path& data_dir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    if (runtime != nullptr && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
        return fs::path(runtime) / "tolvar" / ("engine-slots-" + safe_component(data_dir.lexically_normal().string()));
    return data_dir / "engine-slots";
}

std::vector<fs::path> model_folders(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (fs::is_directory(it->path(), type_ec) && !type_ec) out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
}

}  // namespace slots

namespace {

bool has_slot_extension(const fs::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "slot";
}

}  // namespace

fs::path SlotStore::path_for(std::string_view model_id, const fs::path& model_file, std::string_view thread_id) const {
    return slots::model_folder(root_, model_id, model_file) / file_name(thread_id);
}

std::size_t SlotStore::clear_thread(std::string_view thread_id) const {
    const auto name = file_name(thread_id);
    std::size_t count = 0;
    for (const auto& folder : slots::model_folders(root_)) {
        std::error_code ec;
        if (fs::remove(folder / name, ec) && !ec) ++count;
    }
    return count;
}

std::size_t SlotStore::clear_all() const {
    std::size_t count = 0;
    for (const auto& folder : slots::model_folders(root_)) {
        std::error_code ec;
        std::vector<fs::path> doomed;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (has_slot_extension(it->path())) doomed.push_back(it->path());
        for (const auto& path : doomed) {
            std::error_code remove_ec;
            if (fs::remove(path, remove_ec) && !remove_ec) ++count;
        }
    }
    return count;
}

std::size_t SlotStore::evict_to(std::uint64_t budget, const fs::path& keep) const {
    struct Entry {
        fs::path path;
        std::uint64_t size;
        std::int64_t sec;
        std::int64_t nsec;
    };
    std::vector<Entry> files;
    std::uint64_t total = 0;
    for (const auto& folder : slots::model_folders(root_)) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            std::error_code type_ec;
            if (!has_slot_extension(path) || !fs::is_regular_file(path, type_ec) || type_ec) continue;
            struct stat info{};
            if (::lstat(path.c_str(), &info) != 0) continue;
            files.push_back({path, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec});
            total += static_cast<std::uint64_t>(info.st_size);
        }
    }
    if (total <= budget) return 0;
    std::ranges::sort(files, [](const Entry& a, const Entry& b) {
        return std::tie(a.sec, a.nsec, a.path) < std::tie(b.sec, b.nsec, b.path);
    });
    std::size_t count = 0;
    for (const auto& file : files) {
        if (total <= budget) break;
        if (file.path == keep) continue;
        std::error_code ec;
        if (fs::remove(file.path, ec) && !ec) {
            ++count;
            total = total > file.size ? total - file.size : 0;
        }
    }
    return count;
}

}  // namespace tolvar::engine
