#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "own_folder.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::update_install {

namespace fs = std::filesystem;
using egress::FetchError;

// Its secret half is the maker's and never in this tree.
const std::string_view built_in_public_key = "RWSIBZAlV/DVGgXTOnBZmkiJhQ8T0Q3r8PgBIfVN/CAZFTw+s4qOXRl6";

std::string public_key() {
#if TOLVAR_TEST_HOOKS
    if (const char* key = std::getenv("TOLVAR_TEST_UPDATE_KEY"); key && *key) return key;
#endif
    return std::string(built_in_public_key);
}

namespace {

constexpr std::size_t key_id_bytes = 8;

struct PublicKey {
    std::array<unsigned char, key_id_bytes> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    std::array<unsigned char, 2> algorithm{};
    std::array<unsigned char, key_id_bytes> id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The feed's relaxed form: line breaks and "=" anywhere are skipped,
// leftover bits dropped; any other stray character refuses.
std::optional<std::string> decode_relaxed(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '=') continue;
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return out;
}

std::optional<std::vector<unsigned char>> decode_strict(std::string_view text) {
    std::vector<unsigned char> bytes(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(len);
    return bytes;
}

std::string_view trim_ascii(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<PublicKey> read_public_key(std::string_view text) {
    text = trim_ascii(text);
    // The key file's form: the last line after its untrusted comment.
    if (std::size_t nl = text.rfind('\n'); nl != std::string_view::npos) text = trim_ascii(text.substr(nl + 1));
    auto bytes = decode_strict(text);
    if (!bytes || bytes->size() != 2 + key_id_bytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
    PublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, key_id_bytes);
    std::memcpy(key.key.data(), bytes->data() + 2 + key_id_bytes, key.key.size());
    return key;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<Signature> read_signature(std::string_view text) {
    auto lines = lines_of(trim_ascii(text));
    if (lines.size() != 4) return std::nullopt;
    constexpr std::string_view untrusted = "untrusted comment:", trusted = "trusted comment: ";
    if (!lines[0].starts_with(untrusted) || !lines[2].starts_with(trusted)) return std::nullopt;
    auto sig = decode_strict(trim_ascii(lines[1]));
    auto global = decode_strict(trim_ascii(lines[3]));
    if (!sig || sig->size() != 2 + key_id_bytes + crypto_sign_BYTES) return std::nullopt;
    if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
    Signature s;
    std::memcpy(s.algorithm.data(), sig->data(), 2);
    std::memcpy(s.id.data(), sig->data() + 2, key_id_bytes);
    std::memcpy(s.signature.data(), sig->data() + 2 + key_id_bytes, crypto_sign_BYTES);
    s.trusted_comment = std::string(lines[2].substr(trusted.size()));
    std::memcpy(s.global.data(), global->data(), crypto_sign_BYTES);
    return s;
}

// BLAKE2b-512 of the file, read as a stream.
std::optional<std::array<unsigned char, crypto_generichash_BYTES_MAX>> hash_file(int fd) {
    crypto_generichash_state state;
    if (crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) return std::nullopt;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> out{};
    if (crypto_generichash_final(&state, out.data(), out.size()) != 0) return std::nullopt;
    return out;
}

void remove_quietly(int folder, const std::string& name) { ::unlinkat(folder, name.c_str(), 0); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

std::string_view wire_word(InstallOutcome::Kind kind) {
    switch (kind) {
        case InstallOutcome::Kind::Installed: return "installed";
        case InstallOutcome::Kind::Declined: return "declined";
        case InstallOutcome::Kind::BadSignature: return "bad_signature";
        case InstallOutcome::Kind::Failed: return "failed";
    }
    return "failed";
}

std::optional<std::string> minisign_text(std::string_view signature) {
    std::string_view text = trim_ascii(signature);
    if (utf8::is_valid(text)) text = utf8::trim(text);
    if (text.empty()) return std::nullopt;
    constexpr std::string_view marker = "untrusted comment:";
    if (text.find(marker) != std::string_view::npos) return std::string(text);
    auto decoded = decode_relaxed(text);
    if (!decoded || !utf8::is_valid(*decoded) || decoded->find(marker) == std::string::npos) return std::nullopt;
    return decoded;
}

namespace {

// The package just written, read again by the descriptor of a file and
// never through a link or from a FIFO swapped in at its name.
bool verify_opened(std::expected<RegularFile, NotRegular> opened, std::string_view signature,
                   std::string_view public_key_text) {
    if (sodium_init() < 0) return false;
    if (!opened) return false;
    Fd fd(opened->release());
    auto text = minisign_text(signature);
    if (!text) return false;
    auto key = read_public_key(public_key_text);
    if (!key) return false;
    auto sig = read_signature(*text);
    if (!sig) return false;
    if (sig->id != key->id) return false;
    // "Ed" signs the file itself: a legacy form that must not be accepted.
    if (sig->algorithm[0] != 'E' || sig->algorithm[1] != 'D') return false;
    auto hash = hash_file(fd.get());
    if (!hash) return false;
    if (crypto_sign_verify_detached(sig->signature.data(), hash->data(), hash->size(), key->key.data()) != 0)
        return false;
    std::vector<unsigned char> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    return crypto_sign_verify_detached(sig->global.data(), global_message.data(), global_message.size(),
                                       key->key.data()) == 0;
}

}  // namespace

bool verify_package_file(const fs::path& file, std::string_view signature, std::string_view public_key_text) {
    return verify_opened(open_regular_file(file, std::nullopt, LastLink::refuse), signature, public_key_text);
}

egress::Fetched<> PackageFile::begin(bool resumed, std::optional<std::uint64_t> total) {
    if (total && *total > limit_) return std::unexpected(FetchError::DiskFull);
    if (resumed) return {};
    for (;;) {
        if (::ftruncate(fd_, 0) == 0) break;
        if (errno != EINTR) return std::unexpected(FetchError::DiskFull);
    }
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(FetchError::DiskFull);
    written_ = 0;
    return {};
}

egress::Fetched<> PackageFile::chunk(std::string_view bytes) {
    if (written_ + bytes.size() > limit_) return std::unexpected(FetchError::DiskFull);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(FetchError::DiskFull);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

void sweep_stale(int folder) {
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> stale;
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.starts_with("update-") || !name.ends_with(".pkg")) continue;
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (modified > now) continue;
        if (now - modified > std::chrono::seconds(3600)) stale.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) remove_quietly(folder, name);
}

UpdateInstall::UpdateInstall(egress::SharedTransport transport, std::shared_ptr<Installer> installer, fs::path folder,
                             Platform platform)
    : transport_(std::move(transport)),
      installer_(std::move(installer)),
      folder_(std::move(folder)),
      platform_(platform),
      public_key_(public_key()) {}

InstallOutcome UpdateInstall::install(const UpdatePackage& package) const {
    using Kind = InstallOutcome::Kind;
    (void)platform_;  // every platform's package goes to the one installer
    // The updates folder is opened from the data folder's descriptor refusing
    // a link at it, and the package is written, read back, handed on and
    // removed through it: a link there takes no package.
    auto folder = own_folder::open(folder_);
    if (!folder) return {Kind::Failed, std::nullopt};
    sweep_stale(folder->fd());
    egress::Request request(egress::req::UpdatePackage{package.url});

    const std::string name = fmt::format("update-{}.pkg", ::getpid());
    const fs::path path = folder_ / name;
    // Never waited on nor written through: what sits at the name is checked first.
    auto opened = open_regular_file_to_write_in(folder->fd(), name);
    if (!opened) {
        InstallOutcome refused{Kind::Failed, fmt::format("{} is {}", path.string(), describe(opened.error()))};
        if (is_not_a_file(opened.error().kind)) refused.found = std::string(kind_name(opened.error().kind));
        return refused;
    }
    if (::ftruncate(opened->fd(), 0) != 0) return {Kind::Failed, std::nullopt};
    Fd fd(opened->release());

    PackageFile sink(fd.get());
    auto fetched = transport_ ? transport_->fetch(request, std::nullopt, sink)
                              : egress::Fetched<std::uint64_t>(std::unexpected(FetchError::HostNotAllowed));
    fd.close();
    if (!fetched) {
        remove_quietly(folder->fd(), name);
        return {Kind::Failed, std::nullopt};
    }
    if (!verify_opened(open_regular_file_in(folder->fd(), name), package.signature, public_key_)) {
        remove_quietly(folder->fd(), name);
        return {Kind::BadSignature, std::nullopt};
    }
    auto installed = installer_ ? installer_->install(path, package.version)
                                : std::expected<void, std::string>(std::unexpected(std::string("no installer")));
    if (!installed) {
        remove_quietly(folder->fd(), name);
        return {Kind::Failed, installed.error()};
    }
    return {Kind::Installed, std::nullopt};
}

}  // namespace tolvar::update_install
