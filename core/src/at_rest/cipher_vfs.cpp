#include "at_rest/cipher_vfs.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/sql_quote.h"
#include "failure_injection.h"
#include "part_pool.h"

namespace tolvar::at_rest::cipher_vfs {

namespace {

constexpr int kPage = page_size;
constexpr int kReserve = reserve_bytes;
constexpr int kIv = 16;
constexpr int kHmac = 64;
constexpr int kSalt = 16;
constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
constexpr int kFrame = kFrameHeader + kPage;
constexpr unsigned char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                            'o', 'r', 'm', 'a', 't', ' ', '3', 0};

// Fetched once: implicit fetches in every EVP call cost more than the cipher.
struct Algorithms {
    EVP_CIPHER* aes = nullptr;
    EVP_MAC* hmac = nullptr;
};

const Algorithms& algorithms() {
    static Algorithms algs = [] {
        Algorithms a;
        a.aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        return a;
    }();
    return algs;
}

// Bumped in every forked child: IVs drawn before a fork must never be used
// by both processes.
std::atomic<unsigned> fork_generation{0};

// The key of one database file, shared by its main file, log and journal
// (all three belong to one connection, so no lock is needed).
struct KeyState {
    bool keyed = false;
    bool have_salt = false;
    bool rejected = false;
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, kSalt> salt{};
    // One context per direction, keyed once: re-keying per page costs more
    // than the page's encryption.
    EVP_CIPHER_CTX* encryptor = nullptr;
    EVP_CIPHER_CTX* decryptor = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    // The pages of one commit are encrypted on up to kLanes threads at once,
    // each lane with contexts of its own: copies of the two above, made when
    // first needed and dropped with the key or its salt.
    static constexpr int kLanes = 4;
    struct Lane {
        EVP_CIPHER_CTX* encryptor = nullptr;
        EVP_MAC_CTX* mac = nullptr;
    };
    std::array<Lane, kLanes - 1> lanes{};

    // The log of this database while it is open: a lock change on the main
    // file must first write out the frames the log holds back.
    sqlite3_file* log = nullptr;

    // IVs are drawn from the CSPRNG many pages at a time: one RAND_bytes
    // call per page costs a lock and a fork check each.
    static constexpr int kIvBatch = 256;
    std::array<unsigned char, kIv * kIvBatch> ivs{};
    int ivs_used = kIvBatch;
    unsigned ivs_generation = 0;

    // Changes whenever the log's write lock is taken or released (or the
    // database file's lock changes): what the log file caches about its own
    // bytes holds only while no other connection can have written them.
    std::uint64_t write_epoch = 0;

    // The last page read from the log, raw (in its whole frame, which is read
    // with its header in one call) and decrypted: a checkpoint writes that
    // same page to the database file next, and its verified ciphertext is
    // copied instead of being encrypted again.
    std::uint32_t copy_pgno = 0;
    std::array<unsigned char, kFrame> copy_frame{};
    unsigned char* copy_raw() { return copy_frame.data() + kFrameHeader; }
    std::array<unsigned char, kPage> copy_plain{};

    // Between the two file controls that frame a checkpoint's copying, every
    // page read from the log goes straight to the database file, so those
    // pages are handed over as they are, neither checked nor decrypted: the
    // ciphertext lands unchanged where it is checked when read. (A wrong key
    // never gets this far: page 1 of the database file fails first.)
    // copy_verbatim says that copy_plain holds nothing for the last page read.
    bool backfilling = false;
    bool copy_verbatim = false;

    KeyState() = default;
    KeyState(const KeyState&) = delete;
    KeyState& operator=(const KeyState&) = delete;
    ~KeyState() {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(copy_plain.data(), copy_plain.size());
        EVP_CIPHER_CTX_free(encryptor);
        EVP_CIPHER_CTX_free(decryptor);
        EVP_MAC_CTX_free(mac);
        drop_lanes();
    }

    void drop_lanes() {
        for (Lane& lane : lanes) {
            EVP_CIPHER_CTX_free(lane.encryptor);
            EVP_MAC_CTX_free(lane.mac);
            lane = {};
        }
    }

    // Contexts for lanes 1 … count − 1 (lane 0 is the key's own).
    bool make_lanes(int count) {
        for (int l = 0; l + 1 < count; ++l) {
            Lane& lane = lanes[l];
            if (lane.encryptor) continue;
            lane.encryptor = EVP_CIPHER_CTX_new();
            lane.mac = EVP_MAC_CTX_dup(mac);
            if (!lane.encryptor || !lane.mac || EVP_CIPHER_CTX_copy(lane.encryptor, encryptor) != 1) {
                EVP_CIPHER_CTX_free(lane.encryptor);
                EVP_MAC_CTX_free(lane.mac);
                lane = {};
                return false;
            }
        }
        return true;
    }

    // The HMAC key is PBKDF2-HMAC-SHA512 over the cipher key with the salt
    // XOR 0x3a and 2 iterations, as SQLCipher 4 derives it for raw keys.
    bool set_salt(const unsigned char* s) {
        std::memcpy(salt.data(), s, kSalt);
        unsigned char hmac_salt[kSalt];
        for (int i = 0; i < kSalt; ++i) hmac_salt[i] = s[i] ^ 0x3a;
        unsigned char hmac_key[32];
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), 32, hmac_salt, kSalt, 2, EVP_sha512(),
                              32, hmac_key) != 1)
            return false;
        drop_lanes();
        EVP_MAC_CTX_free(mac);
        mac = EVP_MAC_CTX_new(algorithms().hmac);
        char digest[] = "SHA512";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        bool ok = mac != nullptr && EVP_MAC_init(mac, hmac_key, sizeof hmac_key, params) == 1;
        OPENSSL_cleanse(hmac_key, sizeof hmac_key);
        if (!encryptor) encryptor = EVP_CIPHER_CTX_new();
        if (!decryptor) decryptor = EVP_CIPHER_CTX_new();
        ok = ok && encryptor && decryptor &&
             EVP_CipherInit_ex2(encryptor, algorithms().aes, key.data(), nullptr, 1, nullptr) == 1 &&
             EVP_CipherInit_ex2(decryptor, algorithms().aes, key.data(), nullptr, 0, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(encryptor, 0) == 1 && EVP_CIPHER_CTX_set_padding(decryptor, 0) == 1;
        have_salt = ok;
        return have_salt;
    }

    // HMAC-SHA512 over ciphertext, IV and the page number (little-endian).
    static bool page_mac(EVP_MAC_CTX* mac, const unsigned char* data, int length, const unsigned char* iv,
                         std::uint32_t pgno, unsigned char* out) {
        unsigned char le[4] = {static_cast<unsigned char>(pgno), static_cast<unsigned char>(pgno >> 8),
                               static_cast<unsigned char>(pgno >> 16), static_cast<unsigned char>(pgno >> 24)};
        size_t written = 0;
        return EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, data, length) == 1 &&
               EVP_MAC_update(mac, iv, kIv) == 1 && EVP_MAC_update(mac, le, 4) == 1 &&
               EVP_MAC_final(mac, out, &written, kHmac) == 1 && written == kHmac;
    }

    static bool crypt(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* in, int length,
                      unsigned char* out) {
        int n1 = 0, n2 = 0;
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1) return false;
        return EVP_CipherUpdate(ctx, out, &n1, in, length) == 1 && EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1 &&
               n1 + n2 == length;
    }

    bool next_iv(unsigned char* out) {
        unsigned generation = fork_generation.load(std::memory_order_relaxed);
        if (ivs_used == kIvBatch || ivs_generation != generation) {
            if (RAND_bytes(ivs.data(), int(ivs.size())) != 1) return false;
            ivs_used = 0;
            ivs_generation = generation;
        }
        // Each IV is taken once and wiped from the pool.
        unsigned char* iv = ivs.data() + kIv * ivs_used++;
        std::memcpy(out, iv, kIv);
        std::memset(iv, 0, kIv);
        return true;
    }

    // Page 1 keeps the salt in its first 16 bytes and encrypts from there on.
    // The page's IV is already in place in its reserve.
    bool seal_page(EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* hmac, std::uint32_t pgno, const unsigned char* plain,
                   unsigned char* out) const {
        int offset = pgno == 1 ? kSalt : 0;
        int length = kPage - kReserve - offset;
        const unsigned char* iv = out + kPage - kReserve;
        if (!crypt(cipher, iv, plain + offset, length, out + offset)) return false;
        if (!page_mac(hmac, out + offset, length, iv, pgno, out + kPage - kReserve + kIv)) return false;
        if (pgno == 1) std::memcpy(out, salt.data(), kSalt);
        return true;
    }

    bool encrypt_page(std::uint32_t pgno, const unsigned char* plain, unsigned char* out) {
        return next_iv(out + kPage - kReserve) && seal_page(encryptor, mac, pgno, plain, out);
    }

    // Below this many pages, handing them to other threads costs more than
    // it saves: a page takes some 20 µs on one thread, and the other threads
    // join a commit some 60 µs after it is handed over (31 pages then take
    // about 190 µs instead of 590).
    static constexpr int kParallelFrom = 4;

    // The pages of one commit, each exactly as encrypt_page would write it.
    // Their IVs are drawn here first (the pool of IVs is this thread's);
    // then lane l seals page l, and each lane takes the next page not yet
    // taken until none is left; this returns when every page is done. Every
    // lane's contexts seal a page of every commit this wide, whichever
    // threads happen to run the lanes.
    bool encrypt_pages(int n, const std::uint32_t* pgnos, const unsigned char* const* plains,
                       unsigned char* const* outs) {
        for (int i = 0; i < n; ++i)
            if (!next_iv(outs[i] + kPage - kReserve)) return false;
        int width = n < kParallelFrom ? 1 : std::min<int>(int(part_pool::width()), kLanes);
        if (!make_lanes(width)) return false;
        std::atomic<int> next{width};
        std::atomic<bool> failed{false};
        part_pool::run(std::size_t(width), [&](std::size_t l) {
            EVP_CIPHER_CTX* cipher = l == 0 ? encryptor : lanes[l - 1].encryptor;
            EVP_MAC_CTX* hmac = l == 0 ? mac : lanes[l - 1].mac;
            auto seal = [&](int i) {
                if (l > 0 && failure_injection::fail_at("at_rest::cipher::lane_seal")) return false;
                return seal_page(cipher, hmac, pgnos[i], plains[i], outs[i]);
            };
            if (!seal(int(l))) failed.store(true);
            for (int i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;)
                if (!seal(i)) failed.store(true);
        });
        return !failed.load();
    }

    // false when the HMAC does not match (wrong key, damage or a torn page).
    bool decrypt_page(std::uint32_t pgno, const unsigned char* raw, unsigned char* out) {
        int offset = pgno == 1 ? kSalt : 0;
        int length = kPage - kReserve - offset;
        const unsigned char* iv = raw + kPage - kReserve;
        unsigned char expected[kHmac];
        if (!page_mac(mac, raw + offset, length, iv, pgno, expected)) return false;
        if (CRYPTO_memcmp(expected, iv + kIv, kHmac) != 0) return false;
        // The reserve region is copied first: out may alias raw.
        if (out != raw) std::memcpy(out + kPage - kReserve, raw + kPage - kReserve, kReserve);
        unsigned char ivcopy[kIv];
        std::memcpy(ivcopy, iv, kIv);
        if (!crypt(decryptor, ivcopy, raw + offset, length, out + offset)) return false;
        if (pgno == 1) std::memcpy(out, kPlainHeader, sizeof kPlainHeader);
        return true;
    }
};

enum class Kind { Main, Wal, Journal, Other };

struct FileImpl {
    Kind kind = Kind::Other;
    std::shared_ptr<KeyState> state;
    sqlite3* db = nullptr;  // set for main files by the connection hook
    std::vector<unsigned char> scratch = std::vector<unsigned char>(kPage);

    // Log files only: copies of bytes this handle wrote or read, each valid
    // while its epoch equals the key's write epoch, so that appending a frame
    // needs no reads back from the file.
    struct Cached {
        sqlite3_int64 offset = -1;
        std::uint64_t epoch = 0;
        bool valid(sqlite3_int64 at, std::uint64_t now) const { return offset == at && epoch == now; }
    };
    Cached wal_header_at;  // the 32-byte log header
    std::array<unsigned char, kWalHeader> wal_header{};
    Cached frame_header_at;  // the frame header last written
    std::array<unsigned char, kFrameHeader> frame_header{};
    Cached sums_at;  // the checksums in the frame header at this offset
    std::uint32_t sum1 = 0, sum2 = 0;
    void forget() { wal_header_at = frame_header_at = sums_at = Cached{}; }

    // Log files only: frames appended past the end of the file but not yet
    // written, so that the frames of one commit reach the file in one write
    // instead of two per frame. They are contiguous from held_at; a header
    // written after them waits there for its page. They are written out with
    // the commit frame, before anything else is done with the log, and
    // before any lock changes.
    sqlite3_int64 held_at = -1;
    int held = 0;
    bool header_held = false;
    std::vector<unsigned char> held_plain;   // the pages as SQLite wrote them
    std::vector<unsigned char> held_frames;  // headers in place, pages encrypted into them
    sqlite3_int64 held_end() const { return held_at + sqlite3_int64(held) * kFrame; }

    ~FileImpl() { OPENSSL_cleanse(held_plain.data(), held_plain.size()); }
};

struct CipherFile {
    sqlite3_file base;
    FileImpl* impl;
    sqlite3_file* real;
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs cipher_vfs{};
sqlite3_io_methods io_methods{};

constexpr int aligned_size = (sizeof(CipherFile) + 15) & ~15;

CipherFile* cf(sqlite3_file* f) { return reinterpret_cast<CipherFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return cf(f)->real; }

int real_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xRead(r, buf, amt, off);
}
int real_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xWrite(r, buf, amt, off);
}

bool all_zero(const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

std::uint32_t get_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

KeyState* active_key(sqlite3_file* f) {
    FileImpl* impl = cf(f)->impl;
    if (!impl->state || !impl->state->keyed || !impl->state->have_salt) return nullptr;
    return impl->state.get();
}

int page_failure(KeyState* key, std::uint32_t pgno) {
    if (pgno == 1) {
        key->rejected = true;
        return SQLITE_NOTADB;
    }
    return SQLITE_CORRUPT;
}

// Reads one whole encrypted page into out (plaintext). A page wholly past the
// end of the file reads as zeros with SQLITE_IOERR_SHORT_READ, as SQLite expects.
int read_page(sqlite3_file* f, KeyState* key, std::uint32_t pgno, sqlite3_int64 off, unsigned char* out) {
    int rc = real_read(f, out, kPage, off);
    if (rc == SQLITE_IOERR_SHORT_READ && all_zero(out, kPage)) return rc;
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    if (!key->decrypt_page(pgno, out, out)) return page_failure(key, pgno);
    return SQLITE_OK;
}

// A log page at off, read in one call with the frame header before it (which
// names the page it is encrypted under) and decrypted from a raw copy that a
// following checkpoint write of the same page and contents can reuse.
int read_log_page(sqlite3_file* f, KeyState* key, sqlite3_int64 off, unsigned char* out) {
    key->copy_pgno = 0;
    int rc = real_read(f, key->copy_frame.data(), kFrame, off - kFrameHeader);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    const std::uint32_t pgno = get_be32(key->copy_frame.data());
    unsigned char* raw = key->copy_raw();
    if (rc == SQLITE_IOERR_SHORT_READ && all_zero(raw, kPage)) {
        std::memset(out, 0, kPage);
        return rc;
    }
    // Page 1 is always decrypted: its layout is checked before it is written.
    key->copy_verbatim = rc == SQLITE_OK && key->backfilling && pgno != 1;
    if (key->copy_verbatim) {
        std::memcpy(out, raw, kPage);
        key->copy_pgno = pgno;
        return SQLITE_OK;
    }
    if (!key->decrypt_page(pgno, raw, out)) return page_failure(key, pgno);
    std::memcpy(key->copy_plain.data(), out, kPage);
    key->copy_pgno = pgno;
    return SQLITE_OK;
}

int main_read(sqlite3_file* f, KeyState* key, unsigned char* buf, int amt, sqlite3_int64 off) {
    if (off % kPage == 0 && amt == kPage) return read_page(f, key, std::uint32_t(off / kPage) + 1, off, buf);
    // Partial reads (the header fields SQLite peeks at) decrypt the whole page.
    unsigned char* page = cf(f)->impl->scratch.data();
    bool short_read = false;
    while (amt > 0) {
        sqlite3_int64 index = off / kPage;
        int within = int(off % kPage);
        int take = std::min(amt, kPage - within);
        int rc = read_page(f, key, std::uint32_t(index) + 1, index * kPage, page);
        if (rc == SQLITE_IOERR_SHORT_READ) short_read = true;
        else if (rc != SQLITE_OK) return rc;
        std::memcpy(buf, page + within, take);
        buf += take;
        off += take;
        amt -= take;
    }
    return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int main_write(sqlite3_file* f, KeyState* key, const unsigned char* buf, int amt, sqlite3_int64 off) {
    if (off % kPage != 0 || amt != kPage) return SQLITE_IOERR_WRITE;
    std::uint32_t pgno = std::uint32_t(off / kPage) + 1;
    // The page a checkpoint just read from the log: its ciphertext is a valid
    // encryption of exactly these bytes at this page.
    if (key->copy_verbatim && key->copy_pgno == pgno && std::memcmp(key->copy_raw(), buf, kPage) == 0) {
        key->copy_pgno = 0;
        return real_write(f, key->copy_raw(), kPage, off);
    }
    // Anything else written while pages are handed over raw could be one of
    // them: it is refused, never taken for plaintext.
    if (key->backfilling && key->copy_verbatim) return SQLITE_IOERR_WRITE;
    // A page 1 without 4096-byte pages and 80 reserve bytes cannot hold the
    // cipher: refuse it rather than write anything readable.
    if (pgno == 1 && (buf[16] != 0x10 || buf[17] != 0 || buf[20] != kReserve)) return SQLITE_IOERR_WRITE;
    if (!key->copy_verbatim && key->copy_pgno == pgno && std::memcmp(key->copy_plain.data(), buf, kPage) == 0) {
        key->copy_pgno = 0;
        return real_write(f, key->copy_raw(), kPage, off);
    }
    unsigned char* out = cf(f)->impl->scratch.data();
    if (!key->encrypt_page(pgno, buf, out)) return SQLITE_IOERR_WRITE;
    return real_write(f, out, kPage, off);
}

}  // namespace

void wal_checksum(bool big_endian, const unsigned char* data, int n, std::uint32_t& s1, std::uint32_t& s2) {
    for (int i = 0; i < n; i += 8) {
        std::uint32_t x0, x1;
        if (big_endian) {
            x0 = get_be32(data + i);
            x1 = get_be32(data + i + 4);
        } else {
            std::memcpy(&x0, data + i, 4);
            std::memcpy(&x1, data + i + 4, 4);
            // the machine is little-endian; SQLite's "native" order
        }
        // Grouped so the chain between the two sums is one add each.
        s1 += x0;
        s1 += s2;
        s2 += x1;
        s2 += s1;
    }
}

namespace {

// Write-ahead log: the 32-byte header and each 24-byte frame header are plain;
// frame pages are encrypted under the page number the frame header names.
// Frame checksums cover the ciphertext (as SQLCipher's do), so SQLite's
// recovery, which reads whole frames, is handed the raw bytes.
int write_held(sqlite3_file* f);

int wal_read(sqlite3_file* f, KeyState* key, unsigned char* buf, int amt, sqlite3_int64 off) {
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
    if (off + amt <= kWalHeader) return real_read(f, buf, amt, off);
    sqlite3_int64 rel = off - kWalHeader;
    if (rel < 0) return SQLITE_IOERR_READ;
    int within = int(rel % kFrame);
    if ((within == 0 && amt == kFrame) || within + amt <= kFrameHeader) return real_read(f, buf, amt, off);
    if (within != kFrameHeader || amt != kPage) return SQLITE_IOERR_READ;
    return read_log_page(f, key, off, buf);
}

// SQLite writes a frame as its header, then its page. Appended frames are held
// until the commit frame (the one naming the new database size) arrives, then
// encrypted and written in one call, their checksums over the ciphertext
// chained from the frame before them. The log header and that frame's
// checksums come from what this handle wrote while it held the write lock,
// else from disk. The commit is on file before SQLite publishes it.
//
// The default file layer writes at most 128 KiB in one call (and reports a
// longer write as a full disk): 31 frames fit.
constexpr int kHeldFrames = 31;
static_assert(kHeldFrames * kFrame < (1 << 17));

// One frame header written at once, remembered as this handle's last; a
// failed write forgets the checksums it would have carried.
int write_frame_header(sqlite3_file* f, FileImpl* impl, const unsigned char* header, sqlite3_int64 off,
                       std::uint64_t epoch) {
    impl->frame_header_at = {};
    if (int rc = real_write(f, header, kFrameHeader, off); rc != SQLITE_OK) {
        impl->sums_at = {};
        return rc;
    }
    std::memcpy(impl->frame_header.data(), header, kFrameHeader);
    impl->frame_header_at = {off, epoch};
    return SQLITE_OK;
}

int write_held(sqlite3_file* f) {
    FileImpl* impl = cf(f)->impl;
    if (impl->held == 0 && !impl->header_held) return SQLITE_OK;
    const int n = impl->held;
    const sqlite3_int64 at = impl->held_at;
    const bool lone_header = impl->header_held;
    impl->held = 0;
    impl->header_held = false;
    impl->held_at = -1;
    KeyState* key = active_key(f);
    if (!key) return SQLITE_IOERR_WRITE;
    std::uint64_t epoch = key->write_epoch;
    unsigned char* frames = impl->held_frames.data();
    int rc = SQLITE_OK;
    if (n > 0) {
        if (!impl->wal_header_at.valid(0, epoch)) {
            rc = real_read(f, impl->wal_header.data(), kWalHeader, 0);
            if (rc == SQLITE_OK) impl->wal_header_at = {0, epoch};
        }
        std::uint32_t s1 = 0, s2 = 0;
        if (rc == SQLITE_OK) {
            if (at == kWalHeader) {
                s1 = get_be32(impl->wal_header.data() + 24);
                s2 = get_be32(impl->wal_header.data() + 28);
            } else if (impl->sums_at.valid(at - kFrame, epoch)) {
                s1 = impl->sum1;
                s2 = impl->sum2;
            } else {
                unsigned char previous[8];
                rc = real_read(f, previous, 8, at - kFrame + 16);
                s1 = get_be32(previous);
                s2 = get_be32(previous + 4);
            }
        }
        if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
        std::uint32_t pgnos[kHeldFrames];
        const unsigned char* plains[kHeldFrames];
        unsigned char* outs[kHeldFrames];
        for (int i = 0; i < n; ++i) {
            pgnos[i] = get_be32(frames + i * kFrame);
            plains[i] = impl->held_plain.data() + std::size_t(i) * kPage;
            outs[i] = frames + i * kFrame + kFrameHeader;
        }
        if (!key->encrypt_pages(n, pgnos, plains, outs)) return SQLITE_IOERR_WRITE;
        bool big_endian = (get_be32(impl->wal_header.data()) & 1) != 0;
        for (int i = 0; i < n; ++i) {
            unsigned char* header = frames + i * kFrame;
            wal_checksum(big_endian, header, 8, s1, s2);
            wal_checksum(big_endian, header + kFrameHeader, kPage, s1, s2);
            put_be32(header + 16, s1);
            put_be32(header + 20, s2);
        }
        impl->frame_header_at = {};
        impl->sums_at = {};
        rc = real_write(f, frames, n * kFrame, at);
        if (rc != SQLITE_OK) return rc;
        sqlite3_int64 last = at + sqlite3_int64(n - 1) * kFrame;
        std::memcpy(impl->frame_header.data(), frames + (n - 1) * kFrame, kFrameHeader);
        impl->frame_header_at = {last, epoch};
        impl->sum1 = s1;
        impl->sum2 = s2;
        impl->sums_at = {last, epoch};
    }
    if (lone_header) {
        // A header whose page never came: written as SQLite wrote it.
        return write_frame_header(f, impl, frames + n * kFrame, at + sqlite3_int64(n) * kFrame, epoch);
    }
    return SQLITE_OK;
}

// Frames held by the log of the database f belongs to, written out before a
// lock change or any other use of the log.
int write_held_frames(sqlite3_file* f) {
    FileImpl* impl = cf(f)->impl;
    if (!impl || !impl->state || !impl->state->log) return SQLITE_OK;
    return write_held(impl->state->log);
}

int wal_write(sqlite3_file* f, KeyState* key, const unsigned char* buf, int amt, sqlite3_int64 off) {
    FileImpl* impl = cf(f)->impl;
    std::uint64_t epoch = key->write_epoch;
    if (off < kWalHeader && off + amt > kWalHeader) return SQLITE_IOERR_WRITE;
    if (off < kWalHeader) {
        if (int rc = write_held(f); rc != SQLITE_OK) return rc;
        impl->wal_header_at = {};
        int rc = real_write(f, buf, amt, off);
        if (rc == SQLITE_OK && off == 0 && amt == kWalHeader) {
            std::memcpy(impl->wal_header.data(), buf, kWalHeader);
            impl->wal_header_at = {0, epoch};
        }
        return rc;
    }
    if (impl->held_frames.empty()) {
        impl->held_frames.resize(std::size_t(kHeldFrames + 1) * kFrame);
        impl->held_plain.resize(std::size_t(kHeldFrames) * kPage);
    }
    sqlite3_int64 rel = off - kWalHeader;
    int within = int(rel % kFrame);
    if (within == 0 && amt == kFrameHeader) {
        bool follows = impl->held > 0 && !impl->header_held && off == impl->held_end();
        if (!follows) {
            if (int rc = write_held(f); rc != SQLITE_OK) return rc;
            // Only a header past the end of the file starts a run of held
            // frames. One inside it is either SQLite putting a checksum right
            // before it publishes the commit, or the first frame of a log
            // started over: both are written at once.
            sqlite3_file* r = real_of(f);
            sqlite3_int64 size = 0;
            int rc = r->pMethods->xFileSize(r, &size);
            if (rc != SQLITE_OK) return rc;
            if (off < size) {
                if (rc = write_frame_header(f, impl, buf, off, epoch); rc != SQLITE_OK) return rc;
                // A header rewritten on its own (SQLite recomputing checksums
                // over what it reads back) carries the checksums now on disk.
                if (impl->sums_at.valid(off, epoch)) {
                    impl->sum1 = get_be32(buf + 16);
                    impl->sum2 = get_be32(buf + 20);
                }
                return SQLITE_OK;
            }
            impl->held_at = off;
        }
        std::memcpy(impl->held_frames.data() + std::size_t(impl->held) * kFrame, buf, kFrameHeader);
        impl->header_held = true;
        return SQLITE_OK;
    }
    if (within != kFrameHeader || amt != kPage) {
        if (int rc = write_held(f); rc != SQLITE_OK) return rc;
        return SQLITE_IOERR_WRITE;
    }
    sqlite3_int64 frame = off - kFrameHeader;
    if (!(impl->header_held && impl->held_end() == frame)) {
        if (int rc = write_held(f); rc != SQLITE_OK) return rc;
        unsigned char* header = impl->held_frames.data();
        int rc = SQLITE_OK;
        if (impl->frame_header_at.valid(frame, epoch)) std::memcpy(header, impl->frame_header.data(), kFrameHeader);
        else rc = real_read(f, header, kFrameHeader, frame);
        if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
        impl->held_at = frame;
    }
    const unsigned char* header = impl->held_frames.data() + std::size_t(impl->held) * kFrame;
    std::memcpy(impl->held_plain.data() + std::size_t(impl->held) * kPage, buf, kPage);
    impl->header_held = false;
    ++impl->held;
    bool commit = get_be32(header + 4) != 0;
    if (commit || impl->held == kHeldFrames) return write_held(f);
    return SQLITE_OK;
}

// Rollback journal: each record is a 4-byte page number, the page, and a
// checksum; only the page is encrypted. Journal headers are sector-aligned,
// record pages never are, which tells the two 4096-byte writes apart.
bool journal_page(int amt, sqlite3_int64 off) { return amt == kPage && off % kPage != 0 && off >= 4; }

int journal_read(sqlite3_file* f, KeyState* key, unsigned char* buf, int amt, sqlite3_int64 off) {
    if (!journal_page(amt, off)) return real_read(f, buf, amt, off);
    unsigned char pgno[4];
    int rc = real_read(f, pgno, 4, off - 4);
    if (rc != SQLITE_OK) return rc;
    return read_page(f, key, get_be32(pgno), off, buf);
}

int journal_write(sqlite3_file* f, KeyState* key, const unsigned char* buf, int amt, sqlite3_int64 off) {
    if (!journal_page(amt, off)) return real_write(f, buf, amt, off);
    unsigned char pgno[4];
    int rc = real_read(f, pgno, 4, off - 4);
    if (rc != SQLITE_OK) return SQLITE_IOERR_WRITE;
    unsigned char* out = cf(f)->impl->scratch.data();
    if (!key->encrypt_page(get_be32(pgno), buf, out)) return SQLITE_IOERR_WRITE;
    return real_write(f, out, kPage, off);
}

int x_close(sqlite3_file* f) {
    FileImpl* impl = cf(f)->impl;
    int held_rc = SQLITE_OK;
    if (impl && impl->kind == Kind::Wal) {
        held_rc = write_held(f);
        if (impl->state && impl->state->log == f) impl->state->log = nullptr;
    }
    sqlite3_file* r = real_of(f);
    int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    if (rc == SQLITE_OK) rc = held_rc;
    delete cf(f)->impl;
    cf(f)->impl = nullptr;
    return rc;
}

int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    KeyState* key = active_key(f);
    auto* p = static_cast<unsigned char*>(buf);
    if (key) switch (cf(f)->impl->kind) {
            case Kind::Main: return main_read(f, key, p, amt, off);
            case Kind::Wal: return wal_read(f, key, p, amt, off);
            case Kind::Journal: return journal_read(f, key, p, amt, off);
            case Kind::Other: break;
        }
    return real_read(f, buf, amt, off);
}

int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    KeyState* key = active_key(f);
    auto* p = static_cast<const unsigned char*>(buf);
    if (key) switch (cf(f)->impl->kind) {
            case Kind::Main: return main_write(f, key, p, amt, off);
            case Kind::Wal: return wal_write(f, key, p, amt, off);
            case Kind::Journal: return journal_write(f, key, p, amt, off);
            case Kind::Other: break;
        }
    return real_write(f, buf, amt, off);
}

// Any change of lock may let another connection write the log.
void new_epoch(sqlite3_file* f) {
    if (FileImpl* impl = cf(f)->impl; impl && impl->state) ++impl->state->write_epoch;
}

// The log's held frames go out before the log is used in any other way.
int write_held_if_log(sqlite3_file* f) { return cf(f)->impl->kind == Kind::Wal ? write_held(f) : SQLITE_OK; }

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int rc = write_held_if_log(f); rc != SQLITE_OK) return rc;
    if (cf(f)->impl->kind == Kind::Wal) cf(f)->impl->forget();
    sqlite3_file* r = real_of(f);
    return r->pMethods->xTruncate(r, size);
}
int x_sync(sqlite3_file* f, int flags) {
    if (int rc = write_held_if_log(f); rc != SQLITE_OK) return rc;
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSync(r, flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (int rc = write_held_if_log(f); rc != SQLITE_OK) return rc;
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileSize(r, size);
}
int x_lock(sqlite3_file* f, int level) {
    if (int rc = write_held_frames(f); rc != SQLITE_OK) return rc;
    new_epoch(f);
    sqlite3_file* r = real_of(f);
    return r->pMethods->xLock(r, level);
}
// A lock is let go even when held frames could not be written; the error
// is still reported.
int x_unlock(sqlite3_file* f, int level) {
    int held_rc = write_held_frames(f);
    new_epoch(f);
    sqlite3_file* r = real_of(f);
    int rc = r->pMethods->xUnlock(r, level);
    return rc == SQLITE_OK ? held_rc : rc;
}
int x_check_reserved(sqlite3_file* f, int* out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int x_sector_size(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSectorSize(r);
}
int x_device(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmMap(r, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    int held_rc = write_held_frames(f);
    if (held_rc != SQLITE_OK && (flags & SQLITE_SHM_LOCK)) return held_rc;
    if (offset == 0) new_epoch(f);  // slot 0 is the log's write lock
    sqlite3_file* r = real_of(f);
    int rc = r->pMethods->xShmLock(r, offset, n, flags);
    return rc == SQLITE_OK ? held_rc : rc;
}
void x_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    r->pMethods->xShmBarrier(r);
}
int x_shm_unmap(sqlite3_file* f, int del) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmUnmap(r, del);
}
// Memory-mapped pages would bypass decryption: a keyed file maps nothing.
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) {
    if (cf(f)->impl->state && cf(f)->impl->state->keyed) {
        *pp = nullptr;
        return SQLITE_OK;
    }
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFetch(r, off, amt, pp);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnfetch(r, off, p);
}

// "x'<64 hex digits>'" → 32 bytes.
bool parse_raw_key(std::string_view text, std::array<unsigned char, 32>& out) {
    if (text.size() != 67 || (text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text[66] != '\'') return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < 32; ++i) {
        int hi = nibble(text[2 + 2 * i]), lo = nibble(text[3 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// The key arrives as a pragma that SQLite hands to the main file of the
// named schema at prepare time, before any page of it has been read.
int key_pragma(sqlite3_file* f, char** args) {
    FileImpl* impl = cf(f)->impl;
    KeyState& state = *impl->state;
    auto fail = [&](const char* message) {
        args[0] = sqlite3_mprintf("%s", message);
        return SQLITE_ERROR;
    };
    std::array<unsigned char, 32> key{};
    bool parsed = args[2] != nullptr && parse_raw_key(args[2], key);
    struct Wipe {
        std::array<unsigned char, 32>& k;
        ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
    } wipe{key};
    if (!parsed) return fail("the key must be a raw 32-byte key written as x'…' with 64 hex digits");
    if (state.keyed) {
        if (CRYPTO_memcmp(state.key.data(), key.data(), key.size()) == 0) {
            args[0] = sqlite3_mprintf("ok");
            return SQLITE_OK;
        }
        return fail("this database already has a key");
    }
    sqlite3_int64 size = 0;
    if (x_file_size(f, &size) != SQLITE_OK) return fail("the database file cannot be read");
    unsigned char salt[kSalt];
    if (size >= kSalt) {
        if (real_read(f, salt, kSalt, 0) != SQLITE_OK) return fail("the database file cannot be read");
    } else if (RAND_bytes(salt, kSalt) != 1) {
        return fail("no randomness for a new salt");
    }
    state.key = key;
    state.keyed = true;
    if (!state.set_salt(salt)) {
        state.keyed = false;
        return fail("the cipher cannot be set up");
    }
    // A new database must be laid out with room for the IV and the HMAC.
    if (size == 0 && impl->db) {
        int reserve = kReserve;
        sqlite3_file_control(impl->db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    args[0] = sqlite3_mprintf("ok");
    return SQLITE_OK;
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    FileImpl* impl = cf(f)->impl;
    if (int rc = write_held_if_log(f); rc != SQLITE_OK) return rc;
    if ((op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE) && impl->kind == Kind::Main && impl->state) {
        impl->state->backfilling = op == SQLITE_FCNTL_CKPT_START;
        impl->state->copy_pgno = 0;
        impl->state->copy_verbatim = false;
    }
    if (op == SQLITE_FCNTL_PRAGMA && impl->kind == Kind::Main) {
        auto** args = static_cast<char**>(arg);
        if (sqlite3_stricmp(args[1], "key") == 0) return key_pragma(f, args);
        if (sqlite3_stricmp(args[1], "rekey") == 0) {
            args[0] = sqlite3_mprintf("changing the key of a database is not supported");
            return SQLITE_ERROR;
        }
    }
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileControl(r, op, arg);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    CipherFile* c = cf(file);
    c->base.pMethods = nullptr;
    c->impl = nullptr;
    c->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + aligned_size);
    int rc = real_vfs->xOpen(real_vfs, name, c->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (c->real->pMethods) c->real->pMethods->xClose(c->real);
        return rc;
    }
    auto* impl = new (std::nothrow) FileImpl;
    if (!impl) {
        c->real->pMethods->xClose(c->real);
        return SQLITE_NOMEM;
    }
    if (flags & SQLITE_OPEN_MAIN_DB) {
        impl->kind = Kind::Main;
        impl->state = std::make_shared<KeyState>();
    } else if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) && name) {
        impl->kind = flags & SQLITE_OPEN_WAL ? Kind::Wal : Kind::Journal;
        sqlite3_file* main = sqlite3_database_file_object(name);
        if (main && main->pMethods == &io_methods && cf(main)->impl) impl->state = cf(main)->impl->state;
        if (impl->kind == Kind::Wal && impl->state) impl->state->log = file;
    }
    c->impl = impl;
    c->base.pMethods = &io_methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return real_vfs->xAccess(real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { real_vfs->xDlClose(real_vfs, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) {
    return real_vfs->xGetLastError ? real_vfs->xGetLastError(real_vfs, n, out) : 0;
}
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }
int x_set_syscall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
    return real_vfs->xSetSystemCall(real_vfs, name, p);
}
sqlite3_syscall_ptr x_get_syscall(sqlite3_vfs*, const char* name) { return real_vfs->xGetSystemCall(real_vfs, name); }
const char* x_next_syscall(sqlite3_vfs*, const char* name) { return real_vfs->xNextSystemCall(real_vfs, name); }

// SQLite's own file layer opens every file by name with a blocking open: a
// FIFO put at the store's name (or its log's) between any look of ours and
// that open would hold it for good, and the lock on the data folder with it.
// Its "open" call is ours instead: never blocking, and the descriptor it hands
// back is the one checked to be a file (or the folder it syncs, or the random
// source it reads at /dev/urandom).
using OpenCall = int (*)(const char*, int, int);
OpenCall system_open = nullptr;

int checked_open(const char* name, int flags, int mode) {
    const int fd = system_open(name, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return fd;
    struct stat st{};
    bool fits = ::fstat(fd, &st) == 0 &&
                (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                 (S_ISCHR(st.st_mode) && std::strcmp(name, "/dev/urandom") == 0));
    if (fits && !(flags & O_NONBLOCK)) {
        const int now = ::fcntl(fd, F_GETFL);
        fits = now >= 0 && ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == 0;
    }
    if (fits) return fd;
    ::close(fd);
    errno = ENXIO;
    return -1;
}

CipherFile* our_file(sqlite3* db, const char* schema) {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f) return nullptr;
    if (f->pMethods != &io_methods || !cf(f)->impl) return nullptr;
    return cf(f);
}

// ---- sqlcipher_export ----------------------------------------------------

struct ExportError {
    std::string message;
};

// Runs one statement and collects the text of every row's columns.
std::vector<std::vector<std::string>> rows_of(sqlite3* db, const std::string& sql, ExportError*& error,
                                              ExportError& storage) {
    std::vector<std::vector<std::string>> rows;
    if (error) return rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        storage.message = sqlite3_errmsg(db);
        error = &storage;
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row.emplace_back(p ? std::string(p, sqlite3_column_bytes(stmt, i)) : std::string());
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        storage.message = sqlite3_errmsg(db);
        error = &storage;
    }
    sqlite3_finalize(stmt);
    return rows;
}

void run(sqlite3* db, const std::string& sql, ExportError*& error, ExportError& storage) {
    if (error) return;
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        storage.message = message ? message : sqlite3_errmsg(db);
        error = &storage;
    }
    sqlite3_free(message);
}

// SQLite stores every CREATE text with a fixed prefix followed by the bare
// object name, so qualifying it with the target schema is a splice.
bool qualify(const std::string& sql, const std::string& schema, std::string& out) {
    for (std::string_view prefix : {"CREATE UNIQUE INDEX ", "CREATE INDEX ", "CREATE TABLE "}) {
        if (sql.compare(0, prefix.size(), prefix) == 0) {
            out = std::string(prefix) + schema + "." + sql.substr(prefix.size());
            return true;
        }
    }
    return false;
}

void export_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    auto text_arg = [&](int i) -> std::string {
        auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        return p ? p : "";
    };
    std::string target_name = text_arg(0);
    std::string source_name = argc > 1 ? text_arg(1) : "main";
    if (target_name.empty() || sqlite3_db_filename(db, target_name.c_str()) == nullptr ||
        sqlite3_db_filename(db, source_name.c_str()) == nullptr) {
        sqlite3_result_error(ctx, "sqlcipher_export: unknown database", -1);
        return;
    }
    if (sqlite3_stricmp(target_name.c_str(), source_name.c_str()) == 0) {
        sqlite3_result_error(ctx, "sqlcipher_export: the target is the source", -1);
        return;
    }
    // A new keyed target has no header yet: give it room for IV and HMAC.
    if (CipherFile* target = our_file(db, target_name.c_str()); target && target->impl->state->keyed) {
        int reserve = kReserve;
        sqlite3_file_control(db, target_name.c_str(), SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    std::string target = db::quote_identifier(target_name), source = db::quote_identifier(source_name);
    ExportError storage;
    ExportError* error = nullptr;

    auto tables = rows_of(db,
                          fmt::format("SELECT name, sql FROM {}.sqlite_schema WHERE type = 'table' AND rootpage > 0 "
                                      "AND sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                                      source),
                          error, storage);
    for (const auto& table : tables) {
        std::string create;
        if (!qualify(table[1], target, create)) {
            if (!error) storage.message = "sqlcipher_export: a table's schema text cannot be copied", error = &storage;
            break;
        }
        run(db, create, error, storage);
    }
    // Rows keep their rowids: external-content search indexes point at them.
    for (const auto& table : tables) {
        if (error) break;
        std::string qname = db::quote_identifier(table[0]);
        auto columns = rows_of(db,
                               fmt::format("SELECT name, upper(type), pk FROM pragma_table_xinfo({}, {}) "
                                           "WHERE hidden = 0 ORDER BY cid",
                                           db::quote_literal(table[0]), db::quote_literal(source_name)),
                               error, storage);
        if (error) break;
        std::string list;
        int pk_count = 0;
        bool integer_pk = false;
        std::vector<std::string> names;
        for (const auto& c : columns) {
            if (!list.empty()) list += ", ";
            list += db::quote_identifier(c[0]);
            names.push_back(c[0]);
            if (c[2] != "0") {
                ++pk_count;
                integer_pk = c[1] == "INTEGER";
            }
        }
        std::string rowid;
        if (!(pk_count == 1 && integer_pk)) {
            for (const char* alias : {"rowid", "_rowid_", "oid"}) {
                bool taken = false;
                for (const auto& n : names) taken = taken || sqlite3_stricmp(n.c_str(), alias) == 0;
                if (taken) continue;
                sqlite3_stmt* probe = nullptr;
                std::string sql = fmt::format("SELECT {} FROM {}.{} LIMIT 0", alias, source, qname);
                if (sqlite3_prepare_v2(db, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK) rowid = alias;
                sqlite3_finalize(probe);
                break;
            }
        }
        std::string all = rowid.empty() ? list : rowid + ", " + list;
        run(db, fmt::format("INSERT INTO {}.{}({}) SELECT {} FROM {}.{}", target, qname, all, all, source, qname),
            error, storage);
    }
    auto has_sequence = rows_of(
        db, fmt::format("SELECT 1 FROM {}.sqlite_schema WHERE name = 'sqlite_sequence'", source), error, storage);
    if (!has_sequence.empty()) {
        run(db, fmt::format("DELETE FROM {0}.sqlite_sequence; INSERT INTO {0}.sqlite_sequence SELECT * FROM {1}.sqlite_sequence",
                            target, source),
            error, storage);
    }
    auto indexes = rows_of(db,
                           fmt::format("SELECT sql FROM {}.sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                                       "ORDER BY rowid",
                                       source),
                           error, storage);
    for (const auto& index : indexes) {
        std::string create;
        if (!qualify(index[0], target, create)) {
            if (!error) storage.message = "sqlcipher_export: an index's schema text cannot be copied", error = &storage;
            break;
        }
        run(db, create, error, storage);
    }
    // Views, triggers and virtual tables own no pages (a virtual table's
    // shadow tables were copied above), so their schema rows are copied as
    // they are; triggers come last so none fires during the copy.
    if (!error) {
        auto writable = rows_of(db, "PRAGMA writable_schema", error, storage);
        run(db, "PRAGMA writable_schema = ON", error, storage);
        run(db,
            fmt::format("INSERT INTO {}.sqlite_schema SELECT type, name, tbl_name, rootpage, sql FROM {}.sqlite_schema "
                        "WHERE type = 'view' OR type = 'trigger' OR (type = 'table' AND rootpage = 0) ORDER BY rowid",
                        target, source),
            error, storage);
        ExportError ignored;
        ExportError* none = nullptr;
        bool was_on = !writable.empty() && !writable[0].empty() && writable[0][0] != "0";
        run(db, was_on ? "PRAGMA writable_schema = ON" : "PRAGMA writable_schema = OFF", none, ignored);
    }
    for (const char* meta : {"user_version", "application_id"}) {
        auto value = rows_of(db, fmt::format("PRAGMA {}.{}", source, meta), error, storage);
        if (!error && !value.empty() && !value[0].empty())
            run(db, fmt::format("PRAGMA {}.{} = {}", target, meta, value[0][0]), error, storage);
    }
    if (error) {
        std::string message = "sqlcipher_export: " + error->message;
        sqlite3_result_error(ctx, message.c_str(), -1);
        return;
    }
    sqlite3_result_null(ctx);
}

int connection_hook(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (CipherFile* main = our_file(db, "main")) main->impl->db = db;
    sqlite3_create_function_v2(db, "sqlcipher_export", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, export_function,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "sqlcipher_export", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, export_function,
                               nullptr, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        algorithms();
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
        real_vfs = sqlite3_vfs_find(nullptr);
        if (real_vfs->iVersion >= 3 && real_vfs->xGetSystemCall && real_vfs->xSetSystemCall) {
            system_open = reinterpret_cast<OpenCall>(real_vfs->xGetSystemCall(real_vfs, "open"));
            if (system_open)
                real_vfs->xSetSystemCall(real_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(checked_open));
        }
        io_methods.iVersion = 3;
        io_methods.xClose = x_close;
        io_methods.xRead = x_read;
        io_methods.xWrite = x_write;
        io_methods.xTruncate = x_truncate;
        io_methods.xSync = x_sync;
        io_methods.xFileSize = x_file_size;
        io_methods.xLock = x_lock;
        io_methods.xUnlock = x_unlock;
        io_methods.xCheckReservedLock = x_check_reserved;
        io_methods.xFileControl = x_file_control;
        io_methods.xSectorSize = x_sector_size;
        io_methods.xDeviceCharacteristics = x_device;
        io_methods.xShmMap = x_shm_map;
        io_methods.xShmLock = x_shm_lock;
        io_methods.xShmBarrier = x_shm_barrier;
        io_methods.xShmUnmap = x_shm_unmap;
        io_methods.xFetch = x_fetch;
        io_methods.xUnfetch = x_unfetch;

        cipher_vfs.iVersion = 3;
        cipher_vfs.szOsFile = aligned_size + real_vfs->szOsFile;
        cipher_vfs.mxPathname = real_vfs->mxPathname;
        cipher_vfs.zName = name;
        cipher_vfs.xOpen = x_open;
        cipher_vfs.xDelete = x_delete;
        cipher_vfs.xAccess = x_access;
        cipher_vfs.xFullPathname = x_full_pathname;
        cipher_vfs.xDlOpen = x_dl_open;
        cipher_vfs.xDlError = x_dl_error;
        cipher_vfs.xDlSym = x_dl_sym;
        cipher_vfs.xDlClose = x_dl_close;
        cipher_vfs.xRandomness = x_randomness;
        cipher_vfs.xSleep = x_sleep;
        cipher_vfs.xCurrentTime = x_current_time;
        cipher_vfs.xGetLastError = x_last_error;
        cipher_vfs.xCurrentTimeInt64 = x_current_time64;
        cipher_vfs.xSetSystemCall = x_set_syscall;
        cipher_vfs.xGetSystemCall = x_get_syscall;
        cipher_vfs.xNextSystemCall = x_next_syscall;
        sqlite3_vfs_register(&cipher_vfs, 1);
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(connection_hook));
    });
}

bool is_keyed(sqlite3* db, const char* schema) {
    CipherFile* f = our_file(db, schema);
    return f && f->impl->state && f->impl->state->keyed;
}

bool key_rejected(sqlite3* db) {
    CipherFile* f = our_file(db, "main");
    return f && f->impl->state && f->impl->state->rejected;
}

}  // namespace tolvar::at_rest::cipher_vfs
