#include "key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "at_rest/protected_files.h"
#include "device_link/primitives.h"
#include "durable_file.h"

namespace tolvar::link {

namespace fs = std::filesystem;

namespace {

IoError io_error(int code) { return IoError{IoKind::broken, std::strerror(code)}; }
IoError io_error(const std::error_code& code) { return IoError{IoKind::broken, code.message()}; }

constexpr std::size_t sealed_size = 32 + at_rest::protected_overhead;

// Reads at most one byte more than a sealed key: enough to tell a key, plain
// or sealed, from a longer file.
Io<std::optional<std::string>> read_key_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(io_error(errno));
    }
    std::string bytes(sealed_size + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(io_error(code));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(have);
    return std::optional<std::string>{std::move(bytes)};
}

// The key as it is kept: sealed with the at-rest key when this run has one,
// as the other protected files of the data folder are, else plain.
Io<> write_key(const fs::path& path, const SecretKey& key) {
    std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto file_key = at_rest::current_file_key()) {
        auto sealed = at_rest::seal_file_bytes(*file_key, std::span(key));
        sodium_memzero(bytes.data(), bytes.size());
        if (!sealed) return std::unexpected(IoError{IoKind::broken, sealed.error().debug()});
        bytes.assign(sealed->begin(), sealed->end());
    }
    auto written = durable_file::replace(path, bytes, {.mode = 0600, .kill_before_sync = "link_key::write"});
    sodium_memzero(bytes.data(), bytes.size());
    if (!written) return std::unexpected(io_error(written.error().code));
    return {};
}

}  // namespace

Io<SecretKey> load_or_create_key(const fs::path& path) {
    auto existing = read_key_bytes(path);
    if (!existing) return std::unexpected(existing.error());
    SecretKey key{};
    if (*existing) {
        auto& bytes = **existing;
        const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (bytes.size() == sealed_size && at_rest::has_protected_magic(raw)) {
            auto file_key = at_rest::current_file_key();
            if (!file_key) return std::unexpected(IoError{IoKind::broken, std::string(at_rest::no_key_text)});
            auto opened = at_rest::open_sealed_bytes(*file_key, raw);
            if (!opened || opened->size() != key.size())
                return std::unexpected(IoError{IoKind::invalid_data, std::string(damaged_key_text)});
            std::memcpy(key.data(), opened->data(), key.size());
            sodium_memzero(opened->data(), opened->size());
            return key;
        }
        if (bytes.size() != key.size()) return std::unexpected(IoError{IoKind::invalid_data, std::string(damaged_key_text)});
        std::memcpy(key.data(), bytes.data(), key.size());
        sodium_memzero(bytes.data(), bytes.size());
        // A key kept plain by an earlier version is sealed now, the same key:
        // every pairing made with it holds. A failed rewrite leaves the plain
        // file for the next start to try again.
        if (at_rest::current_file_key()) (void)write_key(path, key);
        return key;
    }
    auto fresh = device_link::random_bytes(key.size());
    if (!fresh) return std::unexpected(IoError{IoKind::broken, fresh.error().message()});
    std::memcpy(key.data(), fresh->data(), key.size());
    sodium_memzero(fresh->data(), fresh->size());
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    if (auto written = write_key(path, key); !written) return std::unexpected(written.error());
    return key;
}

std::array<std::uint8_t, 32> public_key(const SecretKey& secret) {
    if (sodium_init() < 0) std::abort();  // only when the library cannot start at all
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
    sodium_memzero(sk.data(), sk.size());
    return pk;
}

std::string endpoint_id(const SecretKey& secret) {
    const auto pk = public_key(secret);
    return device_link::hex(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
}

}  // namespace tolvar::link
