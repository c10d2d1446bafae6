#include "inference/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tolvar::inference::engine {

namespace {

struct Identity {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<Identity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct Proved {
    Identity identity;
    std::string sha256;
};

std::mutex cache_lock;
std::map<std::filesystem::path, Proved>& cache() {
    static std::map<std::filesystem::path, Proved> proved;
    return proved;
}

IoError invalid(std::string text) { return IoError{tolvar::engine::IoErrorKind::invalid_data, std::move(text), 0}; }

}  // namespace

IoResult<std::string> hash_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(invalid("the model path is not a regular file"));
    const auto before = identity_of(fd);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    struct Freer { EVP_MD_CTX* c; ~Freer() { EVP_MD_CTX_free(c); } } freer{ctx};
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return std::unexpected(invalid("SHA-256 unavailable"));
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    if (identity_of(fd) != before || identity_of(path) != before) {
        return std::unexpected(invalid("the model file changed while it was being read"));
    }
    std::string hex;
    hex.reserve(64);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

IoResult<void> stamp_verified(const std::filesystem::path& path, std::string_view sha256) {
    const auto identity = identity_of(path);
    if (!identity) return std::unexpected(IoError::from_errno(errno));
    const auto stamp = std::filesystem::path(path.string() + ".verified");
    const auto temporary = std::filesystem::path(stamp.string() + ".tmp");
    const std::string text = fmt::format("{{\"size\":{},\"mtime_ns\":{},\"sha256\":\"{}\"}}", identity->size,
                                         identity->mtime_ns, sha256);
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return std::unexpected(IoError::from_errno(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), stamp.c_str()) != 0) {
        const int code = errno;
        std::remove(temporary.c_str());
        return std::unexpected(IoError::from_errno(code));
    }
    std::lock_guard guard(cache_lock);
    cache()[path] = Proved{*identity, std::string(sha256)};
    return {};
}

std::optional<std::string> proved_digest(const std::filesystem::path& path) {
    const auto identity = identity_of(path);
    std::lock_guard guard(cache_lock);
    auto it = cache().find(path);
    if (it == cache().end() || !identity || it->second.identity != *identity) return std::nullopt;
    return it->second.sha256;
}

void forget_digest(const std::filesystem::path& path) {
    std::lock_guard guard(cache_lock);
    cache().erase(path);
}

void forget_digests_under(const std::filesystem::path& folder) {
    const auto prefix = folder.lexically_normal();
    std::lock_guard guard(cache_lock);
    for (auto it = cache().begin(); it != cache().end();) {
        const auto rel = it->first.lexically_normal().lexically_relative(prefix);
        const bool inside = !rel.empty() && *rel.begin() != "..";
        it = inside ? cache().erase(it) : std::next(it);
    }
}

}  // namespace tolvar::inference::engine
