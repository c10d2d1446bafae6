/*
 * Splits one file into byte-range blocks, lets worker threads fetch them into a single part file,
 * and keeps a small record on disk so that a later run can resume. The calling thread loads the
 * record, queues the unfinished blocks, then supervises: it publishes progress, saves the record,
 * watches free space and adds workers while they pay off. Workers share one State with it through
 * atomics and two locks, and each request writes through its own sink. Bytes reach the file before
 * their counter grows, the workers are joined before the outcome is read, and the part is synced
 * before its record is deleted.
 */
#include "models/segments.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "failure_injection.h"
#include "json.h"
#include "regular_file.h"

namespace tolvar::models::segments {

namespace fs = std::filesystem;
using download_job::FileOutcome;
using download_job::Job;
using egress::FetchError;
using egress::Fetched;

fs::path sidecar_path(const ModelDirs& dirs, std::string_view row_id) {
    return dirs.incoming / (std::string(row_id) + ".part.seg");
}

// Returns nothing for a missing, malformed or wrong-version record, and one bad counter rejects
// the whole of it. Whether the record fits the row is not judged here; fetch_segmented compares
// size, hash and layout.
std::optional<Sidecar> read_sidecar(const ModelDirs& dirs, std::string_view row_id) {
    // Opened as a regular file: a FIFO at the name is passed over, not waited on.
    // Through no link at models, incoming or the record's own name.
    auto file = open_regular_file_under(dirs.root, sidecar_path(dirs, row_id).lexically_relative(dirs.root));
    if (!file) return std::nullopt;
    RegularFileStream in(std::move(*file));
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    if (!doc || !doc->is_object()) return std::nullopt;
    auto v = json::required_u64(*doc, "v");
    auto size = json::required_u64(*doc, "size");
    auto sha = json::required_string(*doc, "sha256");
    auto block = json::required_u64(*doc, "block");
    auto done = doc->find("done");
    if (!v || *v != 1 || !size || !sha || !block || done == doc->end() || !done->is_array()) return std::nullopt;
    Sidecar record{*size, *sha, *block, {}};
    for (const auto& entry : *done) {
        auto n = json::read_u64(entry);
        if (!n) return std::nullopt;
        record.done.push_back(*n);
    }
    return record;
}

// An empty file never goes in segments, since it has no byte range to ask for. With `existing` at
// zero there is nothing to resume, so the record is not looked for.
bool plan_segments(const DownloadTuning& tuning, const ModelDirs& dirs, const ModelRow& row, std::uint64_t existing) {
    if (tuning.max_workers <= 1 || row.size_bytes == 0 || row.size_bytes < tuning.min_parallel_size) return false;
    if (existing == 0) return true;
    // Anything at the record's name, even one that cannot be read, says the
    // part was written in blocks: its holes are no start for a single stream.
    const fs::path record = sidecar_path(dirs, row.id);
    auto folder = dirs.folder_of(record);
    struct stat st {};
    // The name itself is examined, not what a link there points to, so even a dangling link counts
    // as a record.
    return folder && ::fstatat(folder->fd(), record.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Adds the counters as they were read, without matching them against a row.
std::optional<std::uint64_t> sidecar_progress(const ModelDirs& dirs, std::string_view row_id) {
    auto record = read_sidecar(dirs, row_id);
    if (!record) return std::nullopt;
    std::uint64_t sum = 0;
    for (auto n : record->done) sum += n;
    return sum;
}

void delete_sidecar(const ModelDirs& dirs, std::string_view row_id) {
    const fs::path path = sidecar_path(dirs, row_id);
    dirs.remove(path);
    // A save cut off between its write and its rename leaves this temporary behind.
    dirs.remove(path.string() + ".tmp");
}

namespace {

// Maps a block index to its byte range; the last block may be short. With size 100 and block 32,
// count is 131 / 32 = 4, and block 3 starts at 96 with length min(100, 128) - 96 = 4. `block` must
// not be zero, as count divides by it.
struct Blocks {
    std::uint64_t size = 0, block = 1;
    std::size_t count() const { return static_cast<std::size_t>((size + block - 1) / block); }
    std::uint64_t start(std::size_t i) const { return i * block; }
    std::uint64_t length(std::size_t i) const { return std::min(size, (i + 1) * block) - i * block; }
};

// Shared by the supervising thread and the workers, which hold references to it, so it must
// outlive them: fetch_segmented joins them before it returns. `done[i]` counts the bytes written
// from the start of block i without a gap, so start plus counter is the next byte to fetch. An
// index is queued at most once, which leaves one worker per counter.
struct State {
    Job& job;
    const ModelRow& row;
    std::uint64_t offset = 0;
    egress::Request request;
    Blocks blocks;
    int fd = -1;
    std::unique_ptr<std::atomic<std::uint64_t>[]> done;
    std::mutex pending_lock;
    std::deque<std::size_t> pending;
    std::atomic<bool> stop{false};
    // Set once an answer has been accepted. It lets the supervisor start further workers and
    // changes how a refused range is treated.
    std::atomic<bool> begun{false};
    std::mutex outcome_lock;
    std::optional<FileOutcome> outcome;

    // The counters are loaded one by one, so while workers run the total may lag behind the file,
    // but it does not exceed what was written.
    std::uint64_t sum() const {
        std::uint64_t s = 0;
        for (std::size_t i = 0; i < blocks.count(); ++i) s += done[i].load();
        return s;
    }
    bool complete(std::size_t i) const { return done[i].load() >= blocks.length(i); }
    // The outcome is stored before `stop` is raised. A worker that sees `stop` records a pause of
    // its own, and in the reverse order that pause could get in first and hide the real failure.
    void record_stop(FileOutcome o) {
        {
            std::lock_guard guard(outcome_lock);
            if (!outcome) outcome = std::move(o);
        }
        stop.store(true);
    }
    std::optional<std::size_t> take() {
        std::lock_guard guard(pending_lock);
        if (pending.empty()) return std::nullopt;
        std::size_t i = pending.front();
        pending.pop_front();
        return i;
    }
    std::size_t waiting() {
        std::lock_guard guard(pending_lock);
        return pending.size();
    }
    // Writes a temporary and renames it over the record, so a reader finds the old record or the
    // new one, not half of one. A failure is silent: the download goes on with the older record,
    // which costs some refetching at worst. Called by the supervising thread alone, so two saves
    // never share the temporary.
    void save() {
        json::Value doc = json::Value::object();
        doc["v"] = 1;
        doc["size"] = row.size_bytes;
        doc["sha256"] = row.sha256.value_or("");
        doc["block"] = blocks.block;
        doc["done"] = json::Value::array();
        for (std::size_t i = 0; i < blocks.count(); ++i) doc["done"].push_back(done[i].load());
        const fs::path path = sidecar_path(job.dirs, row.id);
        auto folder = job.dirs.folder_of(path);
        if (!folder) return;
        const std::string name = path.filename().string(), temporary = name + ".tmp";
        const std::string text = json::dump(doc);
        // Never waited on nor written through: what sits at the name is checked first.
        auto written = write_regular_file_in(folder->fd(), temporary,
                                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!written) {
            // A record that could not be written whole (a full disk) leaves nothing behind.
            if (written.error().kind == NotRegularKind::unreadable) ::unlinkat(folder->fd(), temporary.c_str(), 0);
            return;
        }
        ::renameat(folder->fd(), temporary.c_str(), folder->fd(), name.c_str());
    }
};

// Takes the answer to one range request and turns it into writes at the block's place in the file.
// A set `reason` marks a final stop, which segment_worker reads before it looks at the fetch
// error.
class SegSink final : public egress::Sink {
public:
    SegSink(State& state, std::size_t block, std::uint64_t position, std::uint64_t end)
        : state_(state), block_(block), position_(position), end_(end) {}

    Fetched<> begin(bool, std::optional<std::uint64_t> total) override {
        // A total that differs from the row's size means another file is being served, so the
        // attempt ends before a byte is written. An answer that gives no total is accepted.
        if (total && *total != state_.row.size_bytes) {
            reason = StopReason::checksum_mismatch;
            return std::unexpected(FetchError::Stopped);
        }
        state_.begun.store(true);
        return {};
    }
    Fetched<> chunk(std::string_view bytes) override {
        if (state_.stop.load() || state_.job.flag.load() != download_job::run) return std::unexpected(FetchError::Stopped);
        // Bytes past the block's end would overwrite the next block, which another worker may be
        // filling. With position 60 and end 64, a chunk of 4 passes and a chunk of 5 is refused
        // whole.
        if (position_ + bytes.size() > end_) {
            reason = StopReason::checksum_mismatch;
            return std::unexpected(FetchError::Stopped);
        }
        if (int error = download_job::write_all_at(state_.fd, bytes, position_); error != 0) {
            reason = download_job::write_failure(error);
            // This error is returned for any failed write; the precise cause travels in `reason`.
            return std::unexpected(FetchError::DiskFull);
        }
        position_ += bytes.size();
        // Counted after the write has succeeded. The other way round, a saved record could claim
        // bytes that the file lacks, and a resume would skip them.
        state_.done[block_].fetch_add(bytes.size());
        return {};
    }
    Fetched<> status(std::uint16_t code, std::optional<std::uint64_t>) override {
        reason = download_job::answer_stop(code);
        if (reason) return std::unexpected(FetchError::Stopped);
        return {};
    }
    // A stalled answer ends as soon as someone pauses or cancels.
    bool stop_requested() const override { return state_.stop.load() || state_.job.flag.load() != download_job::run; }

    std::optional<StopReason> reason;

private:
    State& state_;
    std::size_t block_;
    std::uint64_t position_, end_;
};

// Takes blocks until the queue is empty or a stop is raised. Each pass of the inner loop asks for
// the missing tail of the block, so a retry keeps what earlier answers delivered.
void segment_worker(State& s, bool first_worker) {
    bool first_request = first_worker;
    for (;;) {
        if (s.stop.load()) return;
        auto index = s.take();
        if (!index) return;
        const std::size_t i = *index;
        std::size_t attempts = 0;
        std::uint64_t last = s.done[i].load();
        for (;;) {
            if (s.complete(i)) break;
            if (s.stop.load()) {
                // Stands in for whatever raised the stop: an outcome recorded earlier wins, and
                // fetch_segmented turns a pause into a cancel when the job's flag says so.
                s.record_stop(FileOutcome::paused());
                return;
            }
            // The range is sent with an inclusive end. With blocks of 32, index 2 and 10 bytes
            // done, `from` is 74, `end` is 96, and bytes 74 to 95 are requested.
            const std::uint64_t from = s.blocks.start(i) + s.done[i].load();
            const std::uint64_t end = s.blocks.start(i) + s.blocks.length(i);
            SegSink sink(s, i, from, end);
            // False for the first worker's opening request alone, made while no answer has been
            // accepted yet.
            const bool confirmed = !(first_request && !s.begun.load());
            first_request = false;
            auto got = s.job.transport.fetch_range(s.request, from, end - 1, confirmed, sink);
            if (sink.reason) {
                s.record_stop(FileOutcome::failed(*sink.reason));
                return;
            }
            bool retry = false;
            if (!got) {
                const FetchError e = got.error();
                if (e == FetchError::Network || e == FetchError::TimedOut) {
                    retry = true;
                } else if (e == FetchError::BadRange) {
                    // Refused before any answer was accepted, the range ends the segmented
                    // attempt, and the caller is told to fall back. Once an answer has been
                    // accepted, the same error is retried.
                    if (!s.begun.load()) {
                        s.record_stop(FileOutcome::fall_back());
                        return;
                    }
                    retry = true;
                } else {
                    s.record_stop(download_job::outcome_of(e, s.job.flag.load()));
                    return;
                }
            } else if (!s.complete(i)) {
                retry = true;  // the answer ended early
            }
            if (!retry) break;
            // New bytes since the last failure reset the count, so a slow but moving block can be
            // retried without limit.
            if (s.done[i].load() > last) {
                attempts = 0;
                last = s.done[i].load();
            }
            // Eleven waits are allowed, so the twelfth failure in a row without new bytes ends the
            // download. With retry off, the first one does.
            if (attempts >= 11 || !s.job.tuning.retry) {
                s.record_stop(FileOutcome::failed(StopReason::network));
                return;
            }
            if (!download_job::backoff_wait(attempts, s.job.tuning.backoff_base_ms, s.job.flag)) {
                s.record_stop(FileOutcome::stopped(s.job.flag.load()));
                return;
            }
            ++attempts;
        }
    }
}

// Part and record go together, because the counters describe bytes in that very part.
void delete_files(const ModelDirs& dirs, std::string_view row_id) {
    dirs.remove(dirs.part_path(row_id));
    delete_sidecar(dirs, row_id);
}

}  // namespace

// `offset` is added to the reported progress only; positions in the part file start at zero.
FileOutcome fetch_segmented(Job& job, const ModelRow& row, std::uint64_t offset) {
    const auto& tuning = job.tuning;
    // A configured block size of zero becomes 1, which keeps the division in count() valid.
    State s{job, row, offset, egress::Request(egress::req::Download{row.id}), Blocks{row.size_bytes, std::max<std::uint64_t>(1, tuning.block_size)}};
    const std::size_t count = s.blocks.count();
    s.done = std::make_unique<std::atomic<std::uint64_t>[]>(count);
    for (std::size_t i = 0; i < count; ++i) s.done[i].store(0);

    // An old record is trusted only when it describes this very file in this block layout.
    auto record = read_sidecar(job.dirs, row.id);
    bool trusted = record && record->size == row.size_bytes && record->sha256 == row.sha256.value_or("") &&
                   record->block != 0 && record->block == tuning.block_size && record->done.size() == count;
    // A counter larger than its block would make complete() true for bytes nobody fetched, so one
    // such value rejects the record.
    if (trusted)
        for (std::size_t i = 0; i < count; ++i) trusted = trusted && record->done[i] <= s.blocks.length(i);
    if (trusted) {
        for (std::size_t i = 0; i < count; ++i) s.done[i].store(record->done[i]);
    } else {
        // Without a usable record nothing tells which ranges of an old part are holes, so the part
        // is dropped too.
        delete_files(job.dirs, row.id);
    }

    const fs::path part = job.dirs.part_path(row.id);
    auto opened = download_job::open_part(job.dirs, part);
    if (!opened) return opened.error();
    s.fd = *opened;
    for (std::size_t i = 0; i < count; ++i)
        if (!s.complete(i)) s.pending.push_back(i);
    job.live.store(s.sum() + offset);
    // Saved before any worker starts, so that a part interrupted early already has a record beside
    // it for plan_segments to find.
    s.save();

    std::vector<std::thread> workers;
    std::atomic<std::size_t> finished{0};
    // `finished` grows as a thread's last act, so once it equals the number of workers none of
    // them is still fetching. The list of workers is touched by this thread alone.
    auto start_worker = [&] {
        const bool first = workers.empty();
        workers.emplace_back([&s, &finished, first] {
            segment_worker(s, first);
            finished.fetch_add(1);
        });
    };
    // One worker goes first, and the others wait until it has an accepted answer.
    start_worker();
    auto now = job.clock();
    auto last_progress = now, last_record = now, last_space = now, last_ramp = now;
    // Starts at the resumed bytes, so they are not mistaken for speed in the first measurement.
    std::uint64_t ramp_bytes = s.sum();
    std::optional<double> baseline;
    const std::size_t initial = static_cast<std::size_t>(std::max<std::uint64_t>(1, tuning.initial_workers));
    const std::size_t most = static_cast<std::size_t>(std::max<std::uint64_t>(1, tuning.max_workers));
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.begun.load() ? 25 : 1));
        const std::uint64_t sum = s.sum();
        job.live.store(sum + offset);
        if (job.flag.load() != download_job::run) s.stop.store(true);
        now = job.clock();
        // Grows to the initial number once an answer is in, but never beyond one worker per block.
        // With 3 blocks and an initial number of 4, three workers run and the ramp below stays
        // off.
        if (s.begun.load() && workers.size() < initial) {
            while (workers.size() < std::min(count, initial)) start_worker();
            last_ramp = now;
            ramp_bytes = sum;
        }
        if (finished.load() == workers.size()) {
            s.stop.store(true);
            break;
        }
        if (now - last_progress >= std::chrono::milliseconds(100)) {
            job.progress(sum + offset);
            last_progress = now;
        }
        if (now - last_record >= std::chrono::seconds(1)) {
            s.save();
            last_record = now;
            if (sum > 0) failure_injection::kill_at("models::segments::record_saved");
        }
        if (now - last_space >= tuning.space_check_interval) {
            last_space = now;
            auto free = job.probe.available_bytes(part.parent_path());
            // Unknown free space is not a failure. The loop keeps turning after the stop until the
            // workers have left.
            if (free && *free < download_job::low_space_bytes) s.record_stop(FileOutcome::failed(StopReason::space_ran_out));
        }
        if (workers.size() >= initial && workers.size() < most && now - last_ramp >= tuning.ramp_interval && !s.stop.load()) {
            const double seconds = std::chrono::duration<double>(now - last_ramp).count();
            const double rate = seconds > 0 ? static_cast<double>(sum - ramp_bytes) / seconds : 0;
            const std::size_t waiting = s.waiting();
            // More connections only while the last step still paid off.
            if (waiting > 1 && (!baseline || rate > *baseline * 1.15)) {
                // Adds at most two workers, within the limit and the number of blocks. With 4
                // running, a limit of 8 and 5 blocks, it is min(2, 4, 1) = 1. The inner min keeps
                // the subtraction from wrapping.
                const std::size_t more = std::min<std::size_t>({2, most - workers.size(), count - std::min(count, workers.size())});
                for (std::size_t k = 0; k < more; ++k) start_worker();
                // Moves only when workers were added. After a step at 100 MB/s, the next needs
                // more than 115 MB/s.
                baseline = rate;
            }
            last_ramp = now;
            ramp_bytes = sum;
        }
    }
    for (auto& w : workers) w.join();
    // The counters are final after the join, so this record matches the part exactly.
    s.save();
    job.live.store(s.sum() + offset);
    std::optional<FileOutcome> outcome;
    {
        std::lock_guard guard(s.outcome_lock);
        outcome.swap(s.outcome);
    }

    auto finish = [&](FileOutcome o) {
        ::close(s.fd);
        return o;
    };
    const std::uint8_t flag = job.flag.load();
    if (!outcome) {
        // The flag is checked before completeness, so a pause that lands after the last byte still
        // reports a stop. The next run then finds no pending block and goes straight to the sync.
        if (flag != download_job::run) return finish(FileOutcome::stopped(flag));
        for (std::size_t i = 0; i < count; ++i)
            if (!s.complete(i)) return finish(FileOutcome::failed(StopReason::network));
        int synced;
        // The data must be on disk before the record goes. After that nothing would show which
        // blocks were missing if a crash lost some of them.
        do synced = ::fsync(s.fd);
        while (synced != 0 && errno == EINTR);
        if (synced != 0) return finish(FileOutcome::failed(StopReason::file_error));
        delete_sidecar(job.dirs, row.id);
        return finish(FileOutcome::done());
    }
    switch (outcome->kind) {
        case FileOutcome::Kind::fall_back:
            ::close(s.fd);
            delete_files(job.dirs, row.id);
            return FileOutcome::fall_back();
        case FileOutcome::Kind::paused:
        case FileOutcome::Kind::cancelled: return finish(FileOutcome::stopped(flag == download_job::cancel ? flag : download_job::pause));
        case FileOutcome::Kind::failed:
            // For these reasons the part and its record are removed, so the next try starts
            // afresh. Other failures, such as a network one, keep both for a resume.
            if (outcome->reason == StopReason::checksum_mismatch || outcome->reason == StopReason::disk_full ||
                outcome->reason == StopReason::space_ran_out || outcome->reason == StopReason::not_found) {
                ::close(s.fd);
                delete_files(job.dirs, row.id);
                return *outcome;
            }
            return finish(*outcome);
        case FileOutcome::Kind::done: break;
    }
    return finish(*outcome);
}

}  // namespace tolvar::models::segments
