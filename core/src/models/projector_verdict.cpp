#include "models/projector_verdict.h"

#include <mutex>
#include <vector>

#include "at_rest/protected_files.h"
#include "durable_file.h"
#include "inference/verification.h"
#include "json.h"
#include "own_folder.h"
#include "regular_file.h"

namespace fs = std::filesystem;

namespace tolvar::models::projector_verdict {
namespace {

namespace ie = inference::engine;

// A verdict is a sealed line of JSON: a few hundred bytes.
constexpr std::uint64_t verdict_file_limit = 16 * 1024;

// The digests of projectors hashed in this run, each for the file exactly as
// it was (device, inode, size, modification and change time): the registry
// asks on every listing, and a projector is hundreds of megabytes. A file
// replaced in place, its times kept or not, has another change time.
struct Hashed {
    fs::path path;
    ie::FileIdentity identity;
    std::string sha256;
};
std::mutex hashed_mutex;
std::vector<Hashed> hashed;

// The projector's folder: the data folder itself, as the person set it, or
// one of its own folders reached from its descriptor.
std::expected<durable_file::Folder, std::error_code> folder_of(const fs::path& data_folder, const fs::path& projector) {
    fs::path base = data_folder.lexically_normal();
    if (!base.has_filename()) base = base.parent_path();
    const fs::path rel = projector.lexically_normal().parent_path().lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (rel == ".") return durable_file::Folder::open(data_folder);
    return own_folder::open_path(data_folder, rel);
}

// The digest of the projector opened in its folder, never through a link.
std::optional<std::string> digest_of(int folder, const fs::path& projector) {
    auto file = open_regular_file_in(folder, projector.filename().string());
    if (!file) return std::nullopt;
    const auto now = ie::opened_file_identity(file->fd());
    if (!now) return std::nullopt;
    {
        std::lock_guard lock(hashed_mutex);
        for (const auto& h : hashed)
            if (h.path == projector && h.identity == *now) return h.sha256;
    }
    auto fresh = ie::hash_opened_file(file->fd());
    if (!fresh) return std::nullopt;
    std::lock_guard lock(hashed_mutex);
    std::erase_if(hashed, [&](const Hashed& h) { return h.path == projector; });
    hashed.push_back({projector, fresh->identity, fresh->sha256});
    return fresh->sha256;
}

}  // namespace

fs::path path_for(const fs::path& projector) {
    auto out = projector;
    out += ".verdict";
    return out;
}

std::optional<Verdict> read(const fs::path& data_folder, const fs::path& projector) {
    const auto key = at_rest::current_file_key();
    if (!key) return std::nullopt;
    auto folder = folder_of(data_folder, projector);
    if (!folder) return std::nullopt;
    // Anyone can put anything at that name: only a small regular file is read,
    // never a FIFO that would hang every start, a device read without end or
    // a link to elsewhere.
    auto opened_file = open_regular_file_in(folder->fd(), path_for(projector).filename().string(), verdict_file_limit);
    if (!opened_file) return std::nullopt;
    auto file = read_opened_file(*opened_file, verdict_file_limit);
    if (!file) return std::nullopt;
    const std::vector<std::uint8_t>& sealed = file->bytes;
    // A plain file, as older versions wrote and anyone can, is no verdict.
    auto opened = at_rest::open_sealed_bytes(*key, sealed);
    if (!opened) return std::nullopt;
    auto doc = json::parse(std::string(opened->begin(), opened->end()));
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto sha256 = doc->find("sha256");
    const auto sees = doc->find("sees");
    const auto reason = doc->find("reason");
    if (sha256 == doc->end() || !sha256->is_string() || sees == doc->end() || !sees->is_boolean() ||
        (reason != doc->end() && !reason->is_string()))
        return std::nullopt;
    if (digest_of(folder->fd(), projector) != sha256->get<std::string>()) return std::nullopt;
    return Verdict{sees->get<bool>(), reason == doc->end() ? std::string() : reason->get<std::string>()};
}

void write(const fs::path& data_folder, const fs::path& projector, const Verdict& verdict) {
    const auto key = at_rest::current_file_key();
    if (!key) return;
    auto folder = folder_of(data_folder, projector);
    if (!folder) return;
    const auto sha256 = digest_of(folder->fd(), projector);
    if (!sha256) return;
    json::Value v = json::Value::object();
    v["sha256"] = *sha256;
    v["sees"] = verdict.sees;
    if (!verdict.sees) v["reason"] = verdict.reason;
    const std::string text = json::dump(v);
    auto sealed = at_rest::seal_file_bytes(*key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!sealed) return;
    (void)durable_file::replace(path_for(projector).filename(),
                                std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()),
                                {.mode = 0600, .folder = folder->fd()});
}

bool refused(const fs::path& data_folder, const fs::path& projector) {
    const auto verdict = read(data_folder, projector);
    return verdict && !verdict->sees;
}

}  // namespace tolvar::models::projector_verdict
