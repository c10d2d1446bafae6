// What one running download job shares between its single-stream file
// fetch and its segmented fetch: the job's context, the outcome of one file,
// the back-off wait, the failure table and the running SHA-256.
//
// Rule: the job only reads its control flag (0 run, 1 pause, 2 cancel); the
// live counter always holds the job's bytes on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "egress/interfaces.h"
#include "models/download_manager.h"

namespace tolvar::models::download_job {

inline constexpr std::uint64_t low_space_bytes = 64ull << 20;
inline constexpr std::uint8_t run = 0, pause = 1, cancel = 2;

struct FileOutcome {
    enum class Kind : std::uint8_t { done, paused, cancelled, failed, fall_back };
    Kind kind = Kind::done;
    StopReason reason{};
    std::optional<std::string> digest;  // done: the whole file's, when it streamed through
    std::optional<NotRegularKind> found{};  // failed as not_a_file: what sat at the name

    static FileOutcome done(std::optional<std::string> digest = {}) { return {Kind::done, {}, std::move(digest)}; }
    static FileOutcome paused() { return {Kind::paused}; }
    static FileOutcome cancelled() { return {Kind::cancelled}; }
    static FileOutcome failed(StopReason reason, std::optional<NotRegularKind> found = {}) {
        return {Kind::failed, reason, {}, found};
    }
    static FileOutcome fall_back() { return {Kind::fall_back}; }
    // Paused or cancelled, by the flag (0 reads as paused: nobody asked to cancel).
    static FileOutcome stopped(std::uint8_t flag) { return flag == cancel ? cancelled() : paused(); }
};

struct Job {
    const ModelDirs& dirs;
    egress::Transport& transport;
    SpaceProbe& probe;
    const DownloadListener& listener;
    const DownloadClock& clock;
    DownloadTuning tuning;
    std::string id;
    std::uint64_t total = 0;
    std::atomic<std::uint8_t>& flag;
    std::atomic<std::uint64_t>& live;

    void progress(std::uint64_t done) const;
};

// The outcome of a failed transfer the sink gave no reason for; Network,
// TimedOut and BadRange are the callers' to retry first.
FileOutcome outcome_of(egress::FetchError error, std::uint8_t flag);

// Waits entry(index) × base ms in steps of at most 20 ms; false when the
// flag was raised first.
bool backoff_wait(std::size_t index, std::uint64_t base_ms, const std::atomic<std::uint8_t>& flag);

// A write failure's reason: the disk is full, or anything else.
StopReason write_failure(int error);

// The stop a host's refusing answer means, when it is one of its own: a
// repository or file the hub does not have (404, 410) is not worth retrying.
std::optional<StopReason> answer_stop(std::uint16_t status);

// A part file opened for reading and writing, created when absent, as a
// regular file: the open never waits on what sits at the name (a FIFO planted
// there on a resume), which stops the job as not_a_file with what was found.
// Its folder is opened by dirs.folder_of, so a link at any part stops the
// job as file_error. The caller owns the fd.
std::expected<int, FileOutcome> open_part(const ModelDirs& dirs, const std::filesystem::path& path);

// Writes all bytes at `offset` (interrupted and short writes continued).
// 0 on success, else the errno (EIO for a write of nothing).
int write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void feed(std::string_view bytes);
    std::uint64_t fed() const { return fed_; }
    std::string hex();

private:
    void* ctx_;
    std::uint64_t fed_ = 0;
};

// The SHA-256 of the first `length` bytes of the file (4 MiB reads); none
// when a read fails or the file ends early.
std::unique_ptr<Sha256> hash_prefix(int fd, std::uint64_t length);
std::optional<std::string> hash_path(const std::filesystem::path& path);

}  // namespace tolvar::models::download_job
