#include "inference/verification.h"
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "durable_file.h"
#include "failure_injection.h"

namespace tolvar::inference::engine {

namespace fs = std::filesystem;

namespace {

struct CacheEntry {
    fs::path path;
    ContentKey key;
    std::string sha256;
};

std::mutex cache_mutex;
std::vector<CacheEntry>& cache() {
    static std::vector<CacheEntry> entries;
    return entries;
}

#if TOLVAR_TEST_HOOKS
std::atomic<std::uint64_t> hashed_count{0};
#endif

IoError invalid_input(std::string text) {
    return IoError{tolvar::engine::IoErrorKind::invalid_input, std::move(text), 0};
}
IoError invalid_data(std::string text) {
    return IoError{tolvar::engine::IoErrorKind::invalid_data, std::move(text), 0};
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev,         st.st_ino,          st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        static_cast<std::uint64_t>(st.st_size)};
}

std::optional<FileIdentity> regular_identity(const fs::path& path) { return regular_file_identity(path); }

bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native() || a == b; }

// Same size and modification time; two unknown times count as equal.
bool same_content(const FileIdentity& a, const FileIdentity& b) {
    return a.size == b.size && a.mtime_ns() == b.mtime_ns();
}

void replace_entries(const fs::path& path, std::optional<ContentKey> key, const std::string& sha256) {
    std::lock_guard lock(cache_mutex);
    std::erase_if(cache(), [&](const CacheEntry& entry) { return same_path(entry.path, path); });
    if (key) cache().push_back(CacheEntry{path, *key, sha256});
}

std::optional<std::string> cached(const fs::path& path, const ContentKey& key) {
    std::lock_guard lock(cache_mutex);
    for (const auto& entry : cache())
        if (entry.key == key && same_path(entry.path, path)) return entry.sha256;
    return std::nullopt;
}

// Decimal digits after at most one "+"; anything else, or an overflow, fails.
template <class Unsigned> std::optional<Unsigned> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Unsigned value = 0;
    constexpr Unsigned max = ~Unsigned(0);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<Unsigned>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string u128_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

IoResult<void> write_stamp(const fs::path& path, const FileIdentity& identity, std::string_view sha256) {
    const auto mtime = identity.mtime_ns();
    if (!mtime) return std::unexpected(invalid_data("the file has no usable modification time"));
    const fs::path stamp = stamp_path(path);
    fs::path temporary = stamp.filename();
    temporary.replace_extension(".verified.tmp");
    const std::string text = fmt::format("size={}\nmtime_ns={}\nsha256={}\n", identity.size, u128_decimal(*mtime), sha256);
    const std::string name = temporary.string();
    if (auto written = durable_file::replace(stamp, text, {.temporary_name = name, .mode = 0600}); !written)
        return std::unexpected(IoError::from_errno(written.error().code.value()));
    return {};
}

}  // namespace

std::optional<unsigned __int128> FileIdentity::mtime_ns() const {
    if (mtime_sec < 0) return std::nullopt;
    return static_cast<unsigned __int128>(mtime_sec) * 1'000'000'000u + static_cast<unsigned __int128>(mtime_nsec);
}

std::optional<FileIdentity> regular_file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

std::optional<FileIdentity> opened_file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

std::optional<ContentKey> content_key(const FileIdentity& identity) {
    const auto mtime = identity.mtime_ns();
    if (!mtime) return std::nullopt;
    return ContentKey{*mtime, identity.size};
}

bool VerifiedModel::still_current(const fs::path& path) const {
    const auto now = regular_identity(path);
    return now && *now == identity;
}

IoResult<HashedFile> hash_file_identified(const fs::path& path) {
    // Opened without blocking, so a FIFO cannot hold the open.
    auto opened = open_regular_file(path);
    if (!opened) {
        if (opened.error().os_error != 0) return std::unexpected(IoError::from_errno(opened.error().os_error));
        return std::unexpected(invalid_input("the model path is not a regular file"));
    }
    return hash_opened_file(opened->fd());
}

IoResult<HashedFile> hash_opened_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_input("the model path is not a regular file"));
    const FileIdentity before = identity_of(st);
#if TOLVAR_TEST_HOOKS
    hashed_count.fetch_add(1);
#endif

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    struct Freer {
        EVP_MD_CTX* c;
        ~Freer() { EVP_MD_CTX_free(c); }
    } freer{ctx};
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        return std::unexpected(invalid_data("SHA-256 is unavailable"));
    std::vector<unsigned char> buffer(64 * 1024);
    bool first_block = true;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (got == 0) break;
        offset += got;
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
        if (first_block) {
            first_block = false;
            failure_injection::gate_at("verification::hash::first_block");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);

    struct stat after {};
    if (::fstat(fd, &after) != 0) return std::unexpected(IoError::from_errno(errno));
    if (identity_of(after) != before) return std::unexpected(invalid_data("the model file changed while it was being read"));
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += hex_digits[digest[i] >> 4];
        hex += hex_digits[digest[i] & 0xf];
    }
    return HashedFile{std::move(hex), before};
}

IoResult<std::string> hash_file(const fs::path& path) {
    auto hashed = hash_file_identified(path);
    if (!hashed) return std::unexpected(hashed.error());
    return std::move(hashed->sha256);
}

fs::path stamp_path(const fs::path& path) { return fs::path(path.native() + ".verified"); }

std::optional<Stamp> read_stamp(const fs::path& path) {
    const auto identity = regular_identity(path);
    if (!identity) return std::nullopt;
    // A stamp is three short lines; anything else at its name is no stamp.
    auto file = read_regular_file(stamp_path(path), 4096);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());

    std::optional<std::uint64_t> size;
    std::optional<unsigned __int128> mtime;
    std::optional<std::string> sha256;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line, '\n');) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view key = std::string_view(line).substr(0, eq);
        const std::string_view value = std::string_view(line).substr(eq + 1);
        if (key == "size") {
            size = parse_unsigned<std::uint64_t>(value);
            if (!size) return std::nullopt;
        } else if (key == "mtime_ns") {
            mtime = parse_unsigned<unsigned __int128>(value);
            if (!mtime) return std::nullopt;
        } else if (key == "sha256") {
            sha256 = std::string(value);
        }
    }
    if (!size || !mtime || !sha256) return std::nullopt;
    const auto file_mtime = identity->mtime_ns();
    if (*size != identity->size || !file_mtime || *mtime != *file_mtime || sha256->size() != 64) return std::nullopt;
    return Stamp{std::move(*sha256), *identity};
}

IoResult<void> stamp_verified(const fs::path& path, std::string_view sha256) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    const FileIdentity identity = identity_of(st);
    if (auto written = write_stamp(path, identity, sha256); !written) return written;
    replace_entries(path, content_key(identity), std::string(sha256));
    return {};
}

std::expected<VerifiedModel, VerifyFailure> verify_model_file(const fs::path& path, std::string_view name,
                                                              std::string_view expected, bool trust) {
    std::string digest;
    FileIdentity identity;
    bool write = true;
    bool computed = false;           // from the cache or from hashing, not from the stamp
    bool other_stamp = false;        // a valid stamp named another digest
    std::optional<ContentKey> key;

    if (!trust) {
        auto hashed = hash_file_identified(path);
        if (!hashed) return std::unexpected(Unreadable{});
        digest = std::move(hashed->sha256);
        identity = hashed->identity;
    } else {
        auto stamp = read_stamp(path);
        if (stamp && stamp->sha256 == expected) {
            digest = std::move(stamp->sha256);
            identity = stamp->identity;
            write = false;
        } else {
            other_stamp = stamp.has_value();
            const auto before = regular_identity(path);
            if (!before) return std::unexpected(Unreadable{});
            key = content_key(*before);
            computed = true;
            if (auto hit = key ? cached(path, *key) : std::nullopt) {
                digest = std::move(*hit);
                identity = *before;
            } else {
                auto hashed = hash_file_identified(path);
                if (!hashed) return std::unexpected(Unreadable{});
                if (key) {
                    const auto after = regular_identity(path);
                    if (!after || !same_content(*after, *before)) return std::unexpected(Unreadable{});
                }
                if (!same_content(hashed->identity, *before)) return std::unexpected(Unreadable{});
                digest = std::move(hashed->sha256);
                identity = hashed->identity;
                replace_entries(path, key, digest);
            }
        }
    }

    if (digest == expected) {
        if (write) (void)write_stamp(path, identity, digest);
        return VerifiedModel{identity, std::string(name), std::move(digest)};
    }
    if (trust && computed) {
        if (other_stamp) {
            forget_digest(path);
        } else if (key) {
            const auto again = regular_identity(path);
            if (again && content_key(*again) == key) replace_entries(path, key, digest);
        }
    }
    return std::unexpected(Mismatch{std::move(digest)});
}

std::optional<std::string> proved_digest(const fs::path& path) {
    const auto identity = regular_identity(path);
    if (!identity) return std::nullopt;
    const auto key = content_key(*identity);
    if (!key) return std::nullopt;
    return cached(path, *key);
}

void forget_digest(const fs::path& path) {
    std::lock_guard lock(cache_mutex);
    std::erase_if(cache(), [&](const CacheEntry& entry) { return same_path(entry.path, path); });
}

void forget_digests_under(const fs::path& folder) {
    std::vector<fs::path> parts;
    for (const auto& part : folder)
        if (!part.empty()) parts.push_back(part);
    std::lock_guard lock(cache_mutex);
    std::erase_if(cache(), [&](const CacheEntry& entry) {
        auto it = entry.path.begin();
        for (const auto& part : parts) {
            while (it != entry.path.end() && it->empty()) ++it;
            if (it == entry.path.end() || *it != part) return false;
            ++it;
        }
        return true;
    });
}

std::optional<fs::path> bundled_model_path(const fs::path& program) {
    const fs::path folder = program.parent_path();
    if (folder.empty() || folder == program) return std::nullopt;
    const fs::path prefix = folder.parent_path();
    if (prefix.empty() || prefix == folder) return std::nullopt;
    fs::path candidate = prefix / "share" / "tolvar" / "models" / std::string(bundled_model_name);
    if (!regular_identity(candidate)) return std::nullopt;
    return candidate;
}

#if TOLVAR_TEST_HOOKS
namespace test_hooks {
std::uint64_t files_hashed() { return hashed_count.load(); }
}  // namespace test_hooks
#endif

}  // namespace tolvar::inference::engine
