/*
 * Supplies the building blocks of a model download: mapping errors to outcomes, waiting between
 * tries, opening and writing the partial file, and hashing. Failures come back as values, such as
 * a FileOutcome, a StopReason, an errno number or an empty result. The writing and prefix hashing
 * use explicit offsets, so they do not depend on the descriptor's file position. Sha256 wraps an
 * OpenSSL digest context that is fed piece by piece and finished once.
 */
#include "models/download_job.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "regular_file.h"

namespace tolvar::models::download_job {

using egress::FetchError;

void Job::progress(std::uint64_t done) const {
    if (listener) listener(DownloadEvent{id, DownloadState::downloading(done, total)});
}

// flag matters only for Stopped, where it is passed on with the outcome. The switch has no
// default; the return after it covers a value outside the listed ones.
FileOutcome outcome_of(FetchError error, std::uint8_t flag) {
    switch (error) {
        case FetchError::OffCatalogueId: return FileOutcome::failed(StopReason::unknown_model);
        case FetchError::NonHttpsUrl:
        case FetchError::HostNotAllowed:
        case FetchError::NotInThisBuild:
        case FetchError::ProviderHost:
        case FetchError::NotLocalAddress:
        case FetchError::NameResolvesPublic:
        case FetchError::CrossHostRedirect:
        case FetchError::Declined:
        case FetchError::Expired: return FileOutcome::failed(StopReason::refused);
        case FetchError::Network:
        case FetchError::TimedOut:
        case FetchError::BadRange:
        case FetchError::Unreachable: return FileOutcome::failed(StopReason::network);
        case FetchError::DiskFull: return FileOutcome::failed(StopReason::disk_full);
        case FetchError::Stopped: return FileOutcome::stopped(flag);
        case FetchError::Blocked: return FileOutcome::failed(StopReason::blocked);
        case FetchError::LedgerUnwritable: return FileOutcome::failed(StopReason::not_recorded);
    }
    return FileOutcome::failed(StopReason::network);
}

bool backoff_wait(std::size_t index, std::uint64_t base_ms, const std::atomic<std::uint8_t>& flag) {
    static constexpr std::uint64_t table[] = {1, 2, 4, 8, 15, 15, 15, 15, 15, 15, 15};
    // An index past the table uses its last factor: with base_ms 1000, index 2 waits 4 seconds and
    // index 20 waits 15.
    const std::uint64_t factor = table[index < std::size(table) ? index : std::size(table) - 1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(factor * base_ms);
    for (;;) {
        // Checked before the deadline, so a stop wins even when the time is up. Sleeping at most
        // 20 ms at a time keeps the reaction to it quick.
        if (flag.load() != run) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
}

StopReason write_failure(int error) {
    return error == ENOSPC || error == EDQUOT ? StopReason::space_ran_out : StopReason::file_error;
}

// An empty result means only that the status is neither 404 nor 410, not that the request
// succeeded.
std::optional<StopReason> answer_stop(std::uint16_t status) {
    if (status == 404 || status == 410) return StopReason::not_found;
    return std::nullopt;
}

// The file is opened by name within the already opened folder. On success the caller owns the
// descriptor and must close it.
std::expected<int, FileOutcome> open_part(const ModelDirs& dirs, const std::filesystem::path& path) {
    auto folder = dirs.folder_of(path);
    if (!folder) return std::unexpected(FileOutcome::failed(StopReason::file_error));
    auto file = open_regular_file_to_write_in(folder->fd(), path.filename().string());
    if (!file && is_not_a_file(file.error().kind))
        return std::unexpected(FileOutcome::failed(StopReason::not_a_file, file.error().kind));
    if (!file) return std::unexpected(FileOutcome::failed(write_failure(file.error().os_error)));
    return file->release();
}

// Returns 0 or an errno value. A short write is continued from where it ended, and a write of zero
// bytes becomes EIO so that the loop cannot run forever.
int write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::feed(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
    fed_ += bytes.size();
}

// Finishes the digest, so call it once and feed nothing afterwards. The two-digit format keeps
// leading zeros: byte 10 gives "0a", and the 32 bytes give 64 characters.
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Returns the hasher unfinished, so the caller can feed it the bytes from length onwards. Null
// means a read error or a file shorter than length; a length of zero gives a fresh hasher.
std::unique_ptr<Sha256> hash_prefix(int fd, std::uint64_t length) {
    constexpr std::size_t step = 4 << 20;
    auto sha = std::make_unique<Sha256>();
    std::string buffer(step, '\0');
    std::uint64_t at = 0;
    while (at < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, length - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        // An interrupted read is simply tried again, since at has not moved.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        sha->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    return sha;
}

std::optional<std::string> hash_path(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    // After release the descriptor has to be closed by hand, on the error return as well as at the
    // end.
    const int fd = file->release();
    constexpr std::size_t step = 4 << 20;
    Sha256 sha;
    std::string buffer(step, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        sha.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return sha.hex();
}

}  // namespace tolvar::models::download_job
