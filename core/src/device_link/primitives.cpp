#include "device_link/primitives.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "utf8.h"

namespace tolvar::device_link {

void frame_into(std::string& out, std::string_view field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    out.append(length, 4);
    out.append(field);
}

namespace {

constexpr std::string_view bad_key = "the sealing key is not a 32-byte AES-256 key";

std::string framed(const Fields& fields) {
    std::string out;
    for (auto f : fields) frame_into(out, f);
    return out;
}

CoreError failure(std::string_view text) { return CoreError(errors::StorageFailure{std::string(text)}); }

Bytes nonce_for(std::string_view key, std::string_view context) {
    auto mac = hmac_sha256(key, {seal_nonce_label, context});
    mac.resize(12);
    return mac;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string hex(const Bytes& bytes) { return hex(as_text(bytes)); }

std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string sha256_hex(const Fields& fields) {
    auto data = framed(fields);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Bytes hmac_sha256(std::string_view key, const Fields& fields) {
    auto data = framed(fields);
    Bytes out(32);
    unsigned int length = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &length);
    return out;
}

Result<Bytes> random_bytes(std::size_t n) {
    Bytes out(n);
    for (std::size_t at = 0; at < n; at += 256) {
        if (getentropy(out.data() + at, std::min<std::size_t>(256, n - at)) != 0)
            return std::unexpected(failure("the system random source failed"));
    }
    return out;
}

Result<Bytes> aead_seal(std::string_view key, std::string_view context, std::string_view plaintext) {
    if (key.size() != 32) return std::unexpected(failure(bad_key));
    const auto nonce = nonce_for(key, context);
    CipherContext c;
    Bytes out(plaintext.size() + 16);
    int written = 0, tail = 0;
    const bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) ==
            1 &&
        EVP_EncryptUpdate(c.ctx, out.data(), &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, out.data() + written, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
    if (!ok) return std::unexpected(failure("sealing a value failed"));
    return out;
}

Result<Bytes> aead_open(std::string_view key, std::string_view context, std::string_view sealed) {
    if (key.size() != 32) return std::unexpected(failure(bad_key));
    constexpr std::string_view did_not_open = "a sealed value did not open";
    if (sealed.size() < 16) return std::unexpected(failure(did_not_open));
    const auto nonce = nonce_for(key, context);
    const std::size_t n = sealed.size() - 16;
    CipherContext c;
    Bytes out(n);
    Bytes tag(sealed.end() - 16, sealed.end());
    int written = 0, tail = 0;
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) ==
            1 &&
        EVP_DecryptUpdate(c.ctx, out.data(), &written, reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, out.data() + written, &tail) == 1;
    if (!ok) {
        // What was decrypted before the tag failed is never handed out.
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return std::unexpected(failure(did_not_open));
    }
    return out;
}

std::string clean_name(std::string_view name) {
    // The shown-name rule keeps a joiner inside an emoji, as every other
    // shown name does.
    std::string out(utf8::first_chars(utf8::shown(name), 60));
    return out.empty() ? std::string("Device") : out;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace tolvar::device_link
