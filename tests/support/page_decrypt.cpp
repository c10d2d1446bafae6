/*
 * Decrypts an encrypted SQLite store without going through the database library, checking each
 * page's HMAC before decrypting it. decrypt_store_files derives the MAC key from the given key and
 * the salt in the main file, then passes the pages of that file and of the write-ahead log to
 * open_page. The plaintext gathers in one string, followed by the -shm file as it stands. At the
 * first bad page it stops with an error, keeping what was decrypted so far.
 */
#include "support/page_decrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/temp_dir.h"

namespace tolvar::testing {

namespace {

namespace fs = std::filesystem;
// The last 80 bytes of a page hold the 16-byte IV and then the 64-byte HMAC.
constexpr std::size_t page = 4096, reserve = 80, salt_size = 16, iv_size = 16, mac_size = 64;
constexpr std::size_t wal_header = 32, frame_header = 24;

using Bytes = std::vector<unsigned char>;

Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Keys {
    Bytes cipher, mac;
};

// Decrypts one page; false when its HMAC does not match.
bool open_page(const Keys& keys, const unsigned char* raw, std::uint32_t pgno, std::string& out) {
    // Page 1 begins with the salt, stored in the clear. That leaves 4096 - 80 - 16 = 4000
    // encrypted bytes there and 4016 on other pages, both whole AES blocks.
    const std::size_t offset = pgno == 1 ? salt_size : 0;
    const std::size_t length = page - reserve - offset;
    const unsigned char* iv = raw + page - reserve;
    Bytes signed_part(raw + offset, raw + offset + length);
    signed_part.insert(signed_part.end(), iv, iv + iv_size);
    // The HMAC covers ciphertext, IV and page number, lowest byte first, so a valid page moved to
    // another position fails the check.
    for (int i = 0; i < 4; ++i) signed_part.push_back(static_cast<unsigned char>(pgno >> (8 * i)));
    std::array<unsigned char, mac_size> mac{};
    unsigned int mac_length = 0;
    HMAC(EVP_sha512(), keys.mac.data(), static_cast<int>(keys.mac.size()), signed_part.data(), signed_part.size(),
         mac.data(), &mac_length);
    if (mac_length != mac_size || std::memcmp(mac.data(), iv + iv_size, mac_size) != 0) return false;
    std::string plain(length, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // Padding is switched off because the ciphertext is whole blocks without any; otherwise the
    // final step would take the last bytes of data for padding.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.cipher.data(), iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1, raw + offset,
                                static_cast<int>(length)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out += plain;
    return ok;
}

}  // namespace

DecryptedFiles decrypt_store_files(const fs::path& db, const std::string& key_hex) {
    DecryptedFiles out;
    const std::string main = read_file(db);
    if (main.size() < page || main.size() % page != 0) {
        out.error = "the store file is not whole pages";
        return out;
    }
    // key_hex must hold at least 64 hex digits, since AES-256 reads 32 key bytes.
    Keys keys{from_hex(key_hex), Bytes(32)};
    unsigned char mac_salt[salt_size];
    // The MAC salt is the file's salt with every byte XORed with 0x3a, so 0x00 becomes 0x3a.
    for (std::size_t i = 0; i < salt_size; ++i) mac_salt[i] = static_cast<unsigned char>(main[i]) ^ 0x3a;
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(keys.cipher.data()), static_cast<int>(keys.cipher.size()), mac_salt,
                      salt_size, 2, EVP_sha512(), 32, keys.mac.data());
    const auto* bytes = reinterpret_cast<const unsigned char*>(main.data());
    // Pages are numbered from 1, hence p + 1.
    for (std::size_t p = 0; p < main.size() / page; ++p, ++out.pages)
        if (!open_page(keys, bytes + p * page, static_cast<std::uint32_t>(p + 1), out.plain)) {
            out.error = "page " + std::to_string(p + 1) + " failed its HMAC";
            return out;
        }
    fs::path wal = db;
    wal += "-wal";
    if (fs::exists(wal)) {
        const std::string log = read_file(wal);
        const auto* w = reinterpret_cast<const unsigned char*>(log.data());
        // A frame is a 24-byte header and a page, 4120 bytes; an incomplete one at the end is
        // ignored.
        for (std::size_t at = wal_header; at + frame_header + page <= log.size(); at += frame_header + page, ++out.frames) {
            // The frame header stores the page number highest byte first, the reverse of the order
            // the HMAC uses.
            const std::uint32_t pgno = (std::uint32_t(w[at]) << 24) | (std::uint32_t(w[at + 1]) << 16) |
                                       (std::uint32_t(w[at + 2]) << 8) | std::uint32_t(w[at + 3]);
            if (!open_page(keys, w + at + frame_header, pgno, out.plain)) {
                out.error = "log frame " + std::to_string(out.frames + 1) + " failed its HMAC";
                return out;
            }
        }
    }
    fs::path shm = db;
    shm += "-shm";
    if (fs::exists(shm)) out.plain += read_file(shm);
    return out;
}

}  // namespace tolvar::testing
