/*
 * Runs model downloads one after another on a single worker thread: an id waits in a queue, then
 * its files are fetched, checked against their digests and handed to the registry. The public
 * methods and the worker meet in Shared, where one mutex guards the queue, the states and the
 * current job, and a second one puts the listener's events in order. A running job is steered
 * through its atomic flag, and its live counter is what status and pause read. Part files, their
 * segment records and the pin files stay on disk, so a later run can resume once reload_pins has
 * read the pins back.
 */
#include "models/download_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_log.h"
#include "failure_injection.h"
#include "models/capabilities.h"
#include "models/catalogue_pins.h"
#include "models/download_job.h"
#include "models/hub.h"
#include "models/hub_client.h"
#include "models/part_file.h"
#include "models/segments.h"
#include "own_folder.h"
#include "regular_file.h"
#include "thread_name.h"

namespace tolvar::models {

namespace fs = std::filesystem;
using download_job::FileOutcome;
using download_job::Job;
using egress::FetchError;
using egress::Fetched;
using Tag = DownloadState::Tag;

namespace {

// A pin file is a short record.
constexpr std::uint64_t max_pin_bytes = 1 << 20;

// Indexed by the numeric value of StopReason, so the order must follow the enum. The array takes
// its size from its entries, so the compiler does not notice one left out.
constexpr std::string_view reason_words[] = {"network",       "checksum_mismatch", "disk_full", "space_ran_out", "file_error",
                                             "unknown_model", "refused",           "blocked",   "not_recorded",  "invalid_model",
                                             "answer_too_large", "not_found", "not_a_file"};
// Same order as reason_words, entry for entry: a new reason needs a line at the same place in both
// tables.
constexpr std::string_view reason_sentences[] = {
    "The connection dropped. Resume to continue where it stopped.",
    "The downloaded file did not match the published checksum, so it was deleted.",
    "There is not enough free disk space for this model.",
    "The disk filled up during the download, so the partial file was deleted.",
    "A file could not be written or moved.",
    "This model is not in the catalogue or your search results.",
    "The download address was refused.",
    "Connections are blocked in the Network settings, so nothing was sent.",
    "Could not record this connection, so it was not made.",
    "The downloaded file is not a usable model.",
    "Hugging Face sent a longer answer about this model than Tolvar reads, so the download stopped.",
    "Hugging Face has no such repository or file any more, so nothing was downloaded.",
    "Something other than a file sits where the download is kept, so nothing was written.",
};

// The size of the regular file at `path` inside dirs.root, looked at
// through its folder opened refusing a link at any part; 0 otherwise.
std::uint64_t size_on_disk(const ModelDirs& dirs, const fs::path& path) {
    // A link at the last name is looked at as a link, not followed, so it fails the regular-file
    // test and counts as 0 bytes, just like a missing file.
    auto folder = dirs.folder_of(path);
    struct stat st {};
    if (!folder || ::fstatat(folder->fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}


// The test comes before the sum, because UINT64_MAX - b cannot wrap while a + b can. With a =
// UINT64_MAX - 5 and b = 10, a is above UINT64_MAX - 10, so the result is held at UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool ends_with_projector(std::string_view id) { return id.ends_with(".mmproj"); }

// The progress of one row id on disk: its record's, else its part file's size.
std::uint64_t row_bytes(const ModelDirs& dirs, std::string_view row_id) {
    // The record goes first because a file written in blocks can have holes, and its size would
    // then count bytes that never came.
    if (auto progress = segments::sidecar_progress(dirs, row_id)) return *progress;
    return size_on_disk(dirs, dirs.part_path(row_id));
}

std::string projector_id(std::string_view id) { return std::string(id) + ".mmproj"; }

// The projector's own row: a pinned catalogue projector, the shipped one, or a hub pin.
const ModelRow* projector_row_of(std::string_view id) {
    // A row pinned from the hub is asked for before the shipped one, whose size may be an estimate
    // that the fetch would then be held to. Null when none of the three knows the projector;
    // run_job then goes on without it.
    const std::string pid = projector_id(id);
    if (const ModelRow* row = catalogue_pins::pinned_row(pid)) return row;
    if (const ModelRow* row = catalogue::find(pid)) return row;
    return hub::pinned(pid);
}

bool is_shipped(std::string_view id) { return catalogue::find(id) != nullptr; }

// The record that reload_pins reads back after a restart. The parts are looked up by id, as the
// row does not carry them, and an absent digest or revision is written as an empty string.
HubFile pin_record(const ModelRow& row) {
    HubFile f;
    f.id = row.id;
    f.repo = row.repo;
    f.filename = row.filename;
    f.quant = row.quant;
    f.size_bytes = row.size_bytes;
    f.sha256 = row.sha256.value_or("");
    f.revision = row.revision.value_or("");
    f.licence = row.licence;
    f.parts = hub::parts_of(row.id);
    f.projector = row.projector;
    return f;
}

// The suffix is nine characters long, a length reload_pins relies on when it cuts the id back out
// of the name.
fs::path pin_path(const ModelDirs& dirs, std::string_view id) { return dirs.incoming / (std::string(id) + ".pin.json"); }

}  // namespace

std::string_view json_name(StopReason reason) { return reason_words[static_cast<std::size_t>(reason)]; }
json::Value to_json(StopReason reason) { return std::string(json_name(reason)); }
std::string_view sentence(StopReason reason) { return reason_sentences[static_cast<std::size_t>(reason)]; }

// Hands `base` back unchanged unless the build has TOLVAR_TEST_HOOKS. With the hooks, the keys
// present in the variable's JSON object replace their fields one by one, and text that does not
// parse to an object changes nothing.
DownloadTuning tuning_from_environment(DownloadTuning base) {
#if TOLVAR_TEST_HOOKS
    const char* text = std::getenv("TOLVAR_TEST_DOWNLOAD_TUNING");
    if (!text || !*text) return base;
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return base;
    // The value is cast to the field's own type, so one lambda serves integer fields of different
    // widths. The double test asks first whether the key could be read, then whether it held a
    // value.
    auto u64 = [&](std::string_view key, auto& field) {
        if (auto v = json::optional_u64(*doc, key); v && *v) field = static_cast<std::remove_reference_t<decltype(field)>>(**v);
    };
    auto ms = [&](std::string_view key, std::chrono::milliseconds& field) {
        if (auto v = json::optional_u64(*doc, key); v && *v) field = std::chrono::milliseconds(**v);
    };
    ms("ramp_interval", base.ramp_interval);
    u64("min_parallel_size", base.min_parallel_size);
    u64("block_size", base.block_size);
    u64("initial_workers", base.initial_workers);
    u64("max_workers", base.max_workers);
    u64("backoff_base_ms", base.backoff_base_ms);
    u64("space_check_bytes", base.space_check_bytes);
    ms("space_check_interval", base.space_check_interval);
    if (auto v = json::optional_bool(*doc, "retry"); v && *v) base.retry = **v;
#endif
    return base;
}

// Null for a projector's id, since a projector is fetched only within its model's job and never
// queued by itself.
const ModelRow* downloadable_row(std::string_view id) {
    if (ends_with_projector(id)) return nullptr;
    return hub::find_row(id);
}

std::uint64_t row_total(const ModelRow& row) {
    return row.size_bytes + (row.projector ? row.projector->size_bytes : 0);
}

// A hub row's sizes come from the hub itself; a shipped row's are estimates
// until it is pinned, unless the hub was checked when the catalogue was made.
std::uint64_t shown_total(const ModelRow& row) {
    // 0 stands for a total not known yet: a shipped row with neither a digest nor hub_verified
    // gives 0 rather than its estimate.
    return !is_shipped(row.id) || row.sha256 || row.hub_verified ? row_total(row) : 0;
}

// Looks at the disk for the row, its projector and its parts, so callers run it before they take
// Shared::lock. The sum can therefore be slightly behind a job that is still writing.
std::uint64_t partial_bytes(const ModelDirs& dirs, std::string_view id) {
    std::uint64_t sum = row_bytes(dirs, id) + row_bytes(dirs, projector_id(id));
    // A part may carry the model's own id; the first line has counted that one already, and adding
    // it here would count it twice.
    for (const auto& part : hub::parts_of(id))
        if (part.id != id) sum += row_bytes(dirs, part.id);
    return sum;
}

// Brings back the hub rows of unfinished downloads by reading the pin files in the incoming
// folder. A pin that cannot be read or parsed, or that names another id, is skipped and left on
// disk; only a folder that cannot be listed makes the call fail.
Result<> reload_pins(const ModelDirs& dirs, const std::vector<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(dirs.incoming, ec);
    if (ec) return std::unexpected(CoreError(errors::ModelOperation{fmt::format("could not list the downloads folder: {}", ec.message())}));
    // The paths are gathered first because the second loop may remove pin files, and a folder
    // should not change while it is being listed.
    std::vector<fs::path> pins;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // The length test passes over a file named just .pin.json, which would leave an empty id.
        if (name.size() > 9 && name.ends_with(".pin.json")) pins.push_back(entry.path());
    }
    for (const auto& path : pins) {
        const std::string name = path.filename().string();
        // Cuts the nine-character suffix: "abc.pin.json" has 12 characters, 12 - 9 = 3, so the id
        // is "abc".
        const std::string id = name.substr(0, name.size() - 9);
        // A pin is a short record: anything but a file of its size at the name
        // is passed over, not waited on, and it is read as it is written,
        // through no link at models, incoming or its own name.
        auto bytes = read_regular_file_under(dirs.root, path.lexically_relative(dirs.root), max_pin_bytes);
        if (!bytes) continue;
        auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size()));
        if (!doc) continue;
        auto record = read_hub_file(*doc);
        // The record must name this very download, so a pin file can never
        // send another download's bytes (or a path of its own) to the installer.
        if (!record || record->id != id || !registry::is_valid_model_id(id)) continue;
        // For a model in parts, one part with bytes is enough. The segment record is asked as well
        // as the file size, since either can show that something was fetched.
        bool on_disk = false;
        if (!record->parts.empty()) {
            for (const auto& part : record->parts)
                on_disk = on_disk || size_on_disk(dirs, dirs.part_path(part.id)) > 0 || segments::sidecar_progress(dirs, part.id).value_or(0) > 0;
        } else {
            on_disk = size_on_disk(dirs, dirs.part_path(id)) > 0 || segments::sidecar_progress(dirs, id).value_or(0) > 0;
        }
        // With nothing fetched the row is not pinned in either case; `keep` only decides whether
        // the pin file itself stays.
        if (!on_disk) {
            if (std::find(keep.begin(), keep.end(), id) == keep.end()) dirs.remove(path);
            continue;
        }
        // A row that is already known wins over the one read from disk.
        if (!downloadable_row(id)) hub::pin(*record);
    }
    return {};
}

// State shared by the manager and its worker thread, each holding a shared_ptr to it. Where both
// mutexes are needed, `events` is taken before `lock`. `lock` must be free when the listener is
// called: it is not recursive, and a listener that calls back into the manager would block on it.
struct DownloadManager::Shared {
    fs::path base;
    ModelDirs dirs;
    ModelRegistry registry;
    egress::SharedTransport transport;
    std::shared_ptr<SpaceProbe> probe;
    DownloadListener listener;
    DownloadClock clock;

    // Apart from `lock`, as tuning has nothing to do with the queue. A job takes one copy when it
    // starts, so its numbers stay the same from its first file to its last.
    std::mutex tuning_lock;
    DownloadTuning tuning;

    // The job the worker holds now. run_job keeps its own pointers to the same flag and counter,
    // so they stay valid for the job whatever happens to this record.
    struct Current {
        std::string id;
        std::shared_ptr<std::atomic<std::uint8_t>> flag;
        std::shared_ptr<std::atomic<std::uint64_t>> live;
    };
    // `attempts` counts the resumes queued since the download last grew, and `bytes` is the size
    // on disk that the count belongs to. More bytes than that start a new count.
    struct NetworkRetry {
        std::uint32_t attempts = 0;
        std::uint64_t bytes = 0;
    };
    // Guards the queue, the current job, the states, the retry counts and `stopping`. Disk and
    // network work is done without it, so that status and pause are not held up.
    std::mutex lock;
    // Held while an event goes out, so events leave one at a time and a job's
    // event checked against its flag cannot overtake the stop that raised it.
    // Recursive: a listener may call the manager back on the same thread.
    std::recursive_mutex events;
    std::condition_variable wake;
    std::deque<std::string> queue;
    // Set by run_job and cleared by worker_loop only after run_job has returned, so a job that is
    // still cleaning up counts as current.
    std::optional<Current> current;
    // The transparent comparator lets a string_view be looked up without building a string first.
    // An id with no entry may still have files on disk from an earlier run.
    std::map<std::string, DownloadState, std::less<>> states;
    std::map<std::string, NetworkRetry, std::less<>> network_retries;
    // Raised once, by the destructor. It ends the worker's wait and makes an interrupted job
    // record itself as paused.
    bool stopping = false;

    // A missing probe or clock is replaced by the real one, so the job code can call both without
    // a test. The listener may stay empty, which notify checks.
    Shared(const fs::path& base_folder, DownloadManagerParts parts)
        : base(base_folder),
          dirs(ModelDirs::under(base_folder)),
          registry(base_folder),
          transport(std::move(parts.transport)),
          probe(parts.probe ? std::move(parts.probe) : std::make_shared<startup::disk_space::RealSpaceProbe>()),
          listener(std::move(parts.listener)),
          clock(parts.clock ? std::move(parts.clock) : DownloadClock([] { return std::chrono::steady_clock::now(); })),
          tuning(parts.tuning) {}

    // Takes `events` again even when set_state or job_state already holds it, which works because
    // that mutex is recursive. The caller must not hold `lock`.
    void notify(std::string_view id, const DownloadState& state) {
        std::lock_guard out(events);
        if (listener) listener(DownloadEvent{std::string(id), state});
    }
    // Records the state and sends its event whatever the job's flag says. A running job uses
    // job_state instead wherever a pause or cancel must win.
    void set_state(std::string_view id, const DownloadState& state) {
        std::lock_guard out(events);
        {
            // This inner scope lets `lock` go before the event is sent, so the listener can call
            // status or enqueue from inside its callback.
            std::lock_guard guard(lock);
            states.insert_or_assign(std::string(id), state);
        }
        notify(id, state);
    }
    // A running job's state change (or, unrecorded, its progress): dropped,
    // false, once a pause or cancel has been asked for, whose event is the last.
    bool job_state(const std::atomic<std::uint8_t>& flag, std::string_view id, const DownloadState& state, bool record = true) {
        std::lock_guard out(events);
        {
            std::lock_guard guard(lock);
            // pause and cancel raise a running job's flag under this same lock. Either the flag is
            // already up and this event is dropped, or it goes up later and the stop's own event
            // waits on `events` until this one is out.
            if (flag.load() != download_job::run) return false;
            if (record) states.insert_or_assign(std::string(id), state);
        }
        notify(id, state);
        return true;
    }
    // A network failure carries the tries made so far, counted as the next
    // return of the network will count them: new bytes start the count again.
    DownloadState failure_state(std::string_view id, const FileOutcome& outcome) {
        const StopReason reason = outcome.reason;
        if (reason == StopReason::not_a_file) return DownloadState::not_a_file(outcome.found.value_or(NotRegularKind::other));
        if (reason != StopReason::network) return DownloadState::failed(reason);
        // Read before the lock is taken, as it goes to the disk.
        const std::uint64_t bytes = partial_bytes(dirs, id);
        std::lock_guard guard(lock);
        auto it = network_retries.find(id);
        // With 2 attempts noted at 500 bytes, a failure at 500 bytes reports try 3, while one at
        // 800 bytes reports try 1, because the download has grown since.
        const bool counted = it != network_retries.end() && it->second.bytes >= bytes;
        return DownloadState::failed(reason, counted ? it->second.attempts + 1 : 1);
    }
    // The caller holds `lock`. The state is returned as a copy, so it can still be used after the
    // lock is released.
    std::optional<DownloadState> state_of_locked(std::string_view id) const {
        auto it = states.find(id);
        return it == states.end() ? std::nullopt : std::optional(it->second);
    }
    DownloadTuning tuning_copy() {
        std::lock_guard guard(tuning_lock);
        return tuning;
    }
    bool installed(std::string_view id) const { return registry.get(id).has_value(); }

    // Removes what a download leaves behind: the part files and segment records of the model, its
    // projector and its parts. Names with nothing behind them are asked for too, since a model
    // need not have parts or a projector.
    void delete_partial_files(std::string_view id) {
        dirs.remove(dirs.part_path(id));
        dirs.remove(dirs.part_path(projector_id(id)));
        for (const auto& part : hub::parts_of(id)) {
            dirs.remove(dirs.part_path(part.id));
            segments::delete_sidecar(dirs, part.id);
        }
        segments::delete_sidecar(dirs, id);
        segments::delete_sidecar(dirs, projector_id(id));
        // A projector under its installed name belongs to the model once that is registered;
        // before that it is left over from an install that did not finish.
        if (!installed(id)) dirs.remove(dirs.mmproj_path(id));
    }

    EnqueueOutcome enqueue_row(std::string_view id);
    void worker_loop();
    void run_job(const std::string& id);
    std::optional<FileOutcome> pin_catalogue_row(const ModelRow& row, std::atomic<std::uint8_t>& flag);
    FileOutcome run_files(Job& job, const ModelRow& row, const ModelRow* projector);
    FileOutcome fetch_file(Job& job, const ModelRow& row, std::uint64_t offset);
};

namespace {

// Which file the bytes went into, where an open file could be looked at.
// Plain members, where an optional pair set in one call and read in
// another is one GCC 12 warns of at -O2 as perhaps unset.
struct FileIdentity {
    // Device and inode together name the file itself, whatever name it has. fetch_file compares
    // them to learn whether the part name still leads to the file that was written.
    dev_t dev = 0;
    ino_t ino = 0;
    // Stays false when the open file could not be looked at; the streamed digest is then not used
    // and the file is hashed again.
    bool known = false;
};

// Takes one answer's bytes into the part file while hashing them and counting them for the job.
// fetch_file makes a new sink for each attempt but keeps the digest outside, so a resumed stream
// can go on hashing. `reason` tells a stop made here from a failure of the transport.
class PartSink final : public egress::Sink {
public:
    PartSink(Job& job, const ModelRow& row, std::uint64_t offset, std::unique_ptr<download_job::Sha256>& digest)
        : job_(job), row_(row), offset_(offset), digest_(digest), path_(job.dirs.part_path(row.id)), last_progress_(job.clock()) {}
    ~PartSink() override { close(); }

    Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override {
        // An answer that announces another size than the row's cannot be the row's file, so it is
        // turned down before the part file is opened or cut.
        if (total && *total != row_.size_bytes) return stop(StopReason::checksum_mismatch, FetchError::Stopped);
        close();
        auto opened = download_job::open_part(job_.dirs, path_);
        if (!opened) {
            found = opened.error().found;
            // The FetchError only makes the transport end the transfer. fetch_file looks at
            // `reason` first, so DiskFull here does not turn a file error into a full disk.
            return stop(opened.error().reason, FetchError::DiskFull);
        }
        fd_ = *opened;
        // Taken from the open descriptor, so it describes the file the bytes really go into, even
        // if the name is given to another file later.
        if (struct stat st {}; ::fstat(fd_, &st) == 0) written_to = {st.st_dev, st.st_ino, true};
        std::uint64_t pos = 0;
        if (resumed) {
            struct stat st {};
            if (::fstat(fd_, &st) != 0) return stop(download_job::write_failure(errno), FetchError::DiskFull);
            // The position comes from the open file, not from the caller's earlier look at its
            // size. If the digest has been fed exactly this many bytes it carries on; otherwise,
            // as after a restart, the bytes on disk are hashed first. Should that fail there is no
            // digest, and verify_part reads the whole file later.
            pos = static_cast<std::uint64_t>(st.st_size);
            // The prefix is read through the same open file, never the name again.
            if (!digest_ || digest_->fed() != pos) digest_ = download_job::hash_prefix(fd_, pos);
        } else {
            // The host sends the file from byte 0, so old content is cut off first. Left in place,
            // its tail would count as downloaded if this stream broke early. A cut interrupted by
            // a signal is tried again.
            int r;
            do r = ::ftruncate(fd_, 0);
            while (r != 0 && errno == EINTR);
            if (r != 0) return stop(download_job::write_failure(errno), FetchError::DiskFull);
            digest_ = std::make_unique<download_job::Sha256>();
        }
        written_ = pos;
        job_.live.store(pos + offset_);
        return {};
    }

    Fetched<> chunk(std::string_view bytes) override {
        // No `reason` is set for a pause or cancel, so fetch_file takes the outcome from the flag.
        if (job_.flag.load() != download_job::run) return std::unexpected(FetchError::Stopped);
        // Tested before the write, so the part never grows past the row's size. With a size of
        // 1000 and 900 written, a chunk of 200 would reach 1100 and is refused whole.
        if (written_ + bytes.size() > row_.size_bytes) return stop(StopReason::checksum_mismatch, FetchError::Stopped);
        // The digest and the counters move on only after the whole chunk has been written, so
        // neither runs ahead of the disk.
        if (int error = download_job::write_all_at(fd_, bytes, written_); error != 0)
            return stop(download_job::write_failure(error), FetchError::DiskFull);
        if (digest_) digest_->feed(bytes);
        written_ += bytes.size();
        job_.live.store(written_ + offset_);
        since_space_ += bytes.size();
        // Asking for free space on each chunk would be costly, so it is done once per
        // space_check_bytes. Below 64 MiB the download stops while a little room is left. A probe
        // that gives no answer is ignored here, unlike at the start of a job.
        if (since_space_ >= job_.tuning.space_check_bytes) {
            since_space_ = 0;
            auto free = job_.probe.available_bytes(path_.parent_path());
            if (free && *free < download_job::low_space_bytes) return stop(StopReason::space_ran_out, FetchError::DiskFull);
        }
        // At most one progress event per 100 ms. The clock starts when the sink is made, so a
        // short file may finish without sending one.
        const auto now = job_.clock();
        if (now - last_progress_ >= std::chrono::milliseconds(100)) {
            job_.progress(written_ + offset_);
            last_progress_ = now;
        }
        return {};
    }

    // Only a status that has a stop reason of its own ends the transfer here. For the rest no
    // reason is recorded, and fetch_file goes by the transport's error.
    Fetched<> status(std::uint16_t code, std::optional<std::uint64_t>) override {
        if (auto why = download_job::answer_stop(code)) return stop(*why, FetchError::Stopped);
        return {};
    }

    // A stalled answer ends as soon as someone pauses or cancels.
    bool stop_requested() const override { return job_.flag.load() != download_job::run; }

    // Can be called repeatedly, since the descriptor is set to -1 afterwards: begin, fetch_file
    // and the destructor each call it.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Empty when the transport failed by itself or the job was paused or cancelled.
    std::optional<StopReason> reason;
    std::optional<NotRegularKind> found;  // with not_a_file
    FileIdentity written_to;  // the file the bytes went into

private:
    std::unexpected<FetchError> stop(StopReason why, FetchError error) {
        reason = why;
        return std::unexpected(error);
    }

    Job& job_;
    const ModelRow& row_;
    std::uint64_t offset_;
    // A reference to fetch_file's digest, which outlives this sink and passes to the next attempt.
    std::unique_ptr<download_job::Sha256>& digest_;
    fs::path path_;
    std::chrono::steady_clock::time_point last_progress_;
    // Bytes of this file alone, and so also the position of the next write. The job's count is
    // this plus `offset_`.
    std::uint64_t written_ = 0;
    std::uint64_t since_space_ = 0;
    int fd_ = -1;
};

// The file's digest, or the reason it is not the row's file (the file is then deleted).
// A part swapped for something that is no file while its bytes came is
// named as what sits there, as it is before a download.
std::expected<std::string, FileOutcome> verify_part(const ModelDirs& dirs, const fs::path& path, const ModelRow& row,
                                                    const std::optional<std::string>& digest) {
    // Read through its folder, refusing a link at any part, and opened as it
    // is written, so a link at its name is named as what it leads to.
    auto folder = dirs.folder_of(path);
    // Only the result of the look matters, not what it fills in: a part that is missing altogether
    // ends as file_error before anything is opened.
    struct stat st {};
    if (!folder || ::fstatat(folder->fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(FileOutcome::failed(StopReason::file_error));
    auto file = open_regular_file_to_write_in(folder->fd(), path.filename().string());
    if (!file && is_not_a_file(file.error().kind))
        return std::unexpected(FileOutcome::failed(StopReason::not_a_file, file.error().kind));
    if (!file) return std::unexpected(FileOutcome::failed(StopReason::file_error));
    const std::uint64_t size = file->size();
    std::optional<std::string> hex;
    // The streamed digest saves reading the file again, but is used only when the size is right.
    // Without it the whole file is hashed through the descriptor opened above.
    if (size == row.size_bytes && digest) hex = digest;
    if (!hex)
        if (auto sha = download_job::hash_prefix(file->fd(), size)) hex = sha->hex();
    if (!hex) return std::unexpected(FileOutcome::failed(StopReason::file_error));
    // Size and digest must both match. A file that fails is deleted, because a resume would
    // otherwise start from bytes already known to be wrong.
    if (size != row.size_bytes || *hex != row.sha256.value_or("")) {
        dirs.remove(path);
        return std::unexpected(FileOutcome::failed(StopReason::checksum_mismatch));
    }
    return *hex;
}

}  // namespace

// Brings one file fully onto disk, in segments where that is planned and else in one stream that
// resumes after breaks. `offset` is the number of job bytes that come before this file. `done`
// means only that the bytes are there; verify_part still has to check them.
FileOutcome DownloadManager::Shared::fetch_file(Job& job, const ModelRow& row, std::uint64_t offset) {
    const fs::path part = dirs.part_path(row.id);
    std::uint64_t existing = size_on_disk(dirs, part);
    // More bytes than the row has cannot be the start of its file, so the part and its segment
    // record go and the fetch begins at 0.
    if (existing > row.size_bytes) {
        dirs.remove(part);
        segments::delete_sidecar(dirs, row.id);
        existing = 0;
    }
    // While a segment record exists, the file's size does not prove that it is complete.
    const bool has_record = segments::sidecar_progress(dirs, row.id).has_value();
    // A full-size part from an earlier run needs no request. It is reported without a digest, so
    // verify_part hashes it from disk.
    if (existing >= row.size_bytes && !has_record) return job.flag.load() == download_job::run ? FileOutcome::done() : FileOutcome::stopped(job.flag.load());

    bool again = false;
    // Any outcome but fall_back is final. A fall back goes on below as a single stream from byte
    // 0, and `again` marks that this file has been asked for already.
    if (segments::plan_segments(job.tuning, dirs, row, existing)) {
        FileOutcome o = segments::fetch_segmented(job, row, offset);
        if (o.kind != FileOutcome::Kind::fall_back) return o;
        existing = 0;
        again = true;
    }
    if (segments::sidecar_progress(dirs, row.id)) {
        // A file written in blocks has holes a single stream cannot see.
        dirs.remove(part);
        segments::delete_sidecar(dirs, row.id);
        existing = 0;
    }
    // Bytes kept from an earlier run count at once, so progress does not start again at the file's
    // beginning.
    job.live.store(existing + offset);

    const egress::Request request(egress::req::Download{row.id});
    // Declared outside the loop so that it survives a broken connection: the next sink can
    // continue the hash without reading the part again.
    std::unique_ptr<download_job::Sha256> digest;
    std::size_t attempts = 0;
    bool restarted = false;
    FileIdentity written_to;
    for (;;) {
        // A new sink for each attempt, so no stop reason or descriptor is carried over from the
        // last one.
        PartSink sink(job, row, offset, digest);
        const std::optional<std::uint64_t> resume = existing > 0 ? std::optional(existing) : std::nullopt;
        // The first request for a file goes through fetch, and those after it through fetch_again;
        // a segmented try counts as the first.
        auto got = again ? job.transport.fetch_again(request, resume, sink) : job.transport.fetch(request, resume, sink);
        // Closed before the part is measured or removed below.
        sink.close();
        written_to = sink.written_to;
        again = true;
        if (got) break;
        // The sink's own reason is more exact than the transport's error, so it is looked at
        // first. Reasons not in this list, such as file_error, leave the part where it is.
        if (sink.reason) {
            // A file the hub no longer has is no start to resume from either.
            if (*sink.reason == StopReason::checksum_mismatch || *sink.reason == StopReason::disk_full ||
                *sink.reason == StopReason::space_ran_out || *sink.reason == StopReason::not_found)
                dirs.remove(part);
            return FileOutcome::failed(*sink.reason, sink.found);
        }
        const FetchError e = got.error();
        // `restarted` allows this once per file. A second BadRange falls through to outcome_of, so
        // a host that keeps refusing cannot hold the job in this loop.
        if (e == FetchError::BadRange && existing > 0 && !restarted) {
            // The host cannot continue this file: one fresh request from byte 0.
            dirs.remove(part);
            // The digest covers bytes that have just been deleted.
            digest.reset();
            job.live.store(offset);
            restarted = true;
            existing = 0;
            continue;
        }
        // A break or a time-out is retried from what is on disk. The count starts again whenever
        // the attempt added bytes, so a slow but moving download is not given up. Without new
        // bytes, failures 1 to 11 each wait and try again, and the 12th finds attempts at 11,
        // above 10, and ends the file as a network failure.
        if (e == FetchError::Network || e == FetchError::TimedOut) {
            const std::uint64_t now = size_on_disk(dirs, part);
            if (now > existing) attempts = 0;
            if (attempts > 10 || !job.tuning.retry) return FileOutcome::failed(StopReason::network);
            // False means the flag went up during the wait, so the job stops without another
            // request.
            if (!download_job::backoff_wait(attempts, job.tuning.backoff_base_ms, job.flag)) return FileOutcome::stopped(job.flag.load());
            ++attempts;
            existing = now;
            // The connection may break after the last byte has come. Nothing is left to ask for
            // then, so the loop ends and the file goes on to its checks.
            if (existing < row.size_bytes) continue;
            break;
        }
        if (e == FetchError::DiskFull) {
            dirs.remove(part);
            return FileOutcome::failed(StopReason::disk_full);
        }
        return download_job::outcome_of(e, job.flag.load());
    }
    // A pause or cancel raised while the last bytes came still counts, although the file is
    // complete.
    if (const std::uint8_t flag = job.flag.load(); flag != download_job::run) return FileOutcome::stopped(flag);
    // The streamed digest vouches only for the file the bytes went into: a
    // file put at the part name meanwhile is hashed where it lies.
    struct stat st {};
    auto folder = dirs.folder_of(part);
    const bool same_file = written_to.known && folder &&
                           ::fstatat(folder->fd(), part.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           st.st_dev == written_to.dev && st.st_ino == written_to.ino;
    // The streamed digest is passed on only if it covers the whole file and the name still leads
    // to the file written. Otherwise the outcome has none, and verify_part hashes what is there.
    if (digest && digest->fed() == row.size_bytes && same_file) return FileOutcome::done(digest->hex());
    return FileOutcome::done();
}

std::optional<FileOutcome> DownloadManager::Shared::pin_catalogue_row(const ModelRow& row, std::atomic<std::uint8_t>& flag) {
    // A shipped row learns its commit, digest and size from the hub once; the
    // pin then holds every later download of it.
    JsonSink sink;
    // An empty result means the row is now pinned. The caller must look the row up again, since
    // the one it passed in was read before the pin.
    auto got = transport->fetch(egress::Request(egress::req::HubRepo{row.repo, row.id}), std::nullopt, sink);
    // Tested before the general errors, so that an answer cut off for its length gets its own
    // reason and not that of a failed transfer.
    if (!got && sink.too_large()) return FileOutcome::failed(StopReason::answer_too_large);
    if (!got && sink.refused_status)
        if (auto why = download_job::answer_stop(*sink.refused_status)) return FileOutcome::failed(*why);
    if (!got) {
        // Unreachable counts as a network failure here, so resume_after_network_loss will pick
        // this download up again.
        if (got.error() == FetchError::Network || got.error() == FetchError::TimedOut || got.error() == FetchError::Unreachable)
            return FileOutcome::failed(StopReason::network);
        return download_job::outcome_of(got.error(), flag.load());
    }
    auto pinned = catalogue_pins::pin_from_answer(base, row.id, sink.body);
    if (!pinned) {
        // The exact cause goes to the log only; the download itself shows unknown_model.
        app_log::write(app_log::Category::Build, fmt::format("catalogue pin of {} refused ({} in {}): {}", row.id, row.filename,
                                                             row.repo, pinned.error()));
        return FileOutcome::failed(StopReason::unknown_model);
    }
    return std::nullopt;
}

// Fetches the projector and then the model's file or parts, and only after that verifies and
// installs them. The order lets one counter run through the whole job: with a projector of 100
// bytes and parts of 400 and 300, the parts start at offsets 100 and 500 and the job ends at 800.
FileOutcome DownloadManager::Shared::run_files(Job& job, const ModelRow& row, const ModelRow* projector) {
    const std::string& id = row.id;
    const ModelSource source = is_shipped(id) ? ModelSource::catalogue : ModelSource::hub;
    std::uint64_t offset = 0;
    const fs::path projector_part = projector ? dirs.part_path(projector->id) : fs::path();
    if (projector) {
        // A projector left in place by an unfinished install goes back to
        // be resumed from, unless a part of it is already there.
        if (!installed(id) && size_on_disk(dirs, projector_part) == 0) (void)dirs.move(dirs.mmproj_path(id), projector_part);
        // Anything but done ends the job here, before the model's own bytes are asked for.
        FileOutcome o = fetch_file(job, *projector, 0);
        if (o.kind != FileOutcome::Kind::done) return o;
        offset = projector->size_bytes;
    }
    // Empty when the projector passes or there is none. It is called with no digest, so the file
    // is hashed from disk, and it must also read as a projector GGUF or it is deleted.
    auto check_projector = [&]() -> std::optional<FileOutcome> {
        if (!projector) return std::nullopt;
        if (auto v = verify_part(dirs, projector_part, *projector, std::nullopt); !v) return v.error();
        if (!check_projector_gguf(projector_part)) {
            dirs.remove(projector_part);
            return FileOutcome::failed(StopReason::invalid_model);
        }
        return std::nullopt;
    };
    // Moves the projector to its installed name before the model is registered, so a model that
    // shows as installed already has it in place.
    auto place_projector = [&]() -> bool {
        if (!projector) return true;
        return dirs.move(projector_part, dirs.mmproj_path(id)).has_value();
    };

    const auto parts = hub::parts_of(id);
    if (!parts.empty()) {
        auto fail = [&](FileOutcome o) {
            delete_partial_files(id);
            return o;
        };
        const auto rows = hub::part_rows(id);
        // The loops below pair rows[i] with parts[i], so there must be one row for each part.
        if (rows.size() != parts.size()) return fail(FileOutcome::failed(StopReason::unknown_model));
        for (const ModelRow* part : rows) {
            FileOutcome o = fetch_file(job, *part, offset);
            if (o.kind == FileOutcome::Kind::failed) return fail(o);
            if (o.kind != FileOutcome::Kind::done) return o;
            offset += part->size_bytes;
        }
        // The last point at which a pause or cancel can win. Once the state is Verifying, pause
        // and cancel leave the download alone, which is why set_state can be used further down.
        if (!job_state(job.flag, id, DownloadState::verifying())) return FileOutcome::stopped(job.flag.load());
        if (auto o = check_projector()) return fail(*o);
        // The parts are checked first and installed together afterwards, so one bad part keeps the
        // whole model out of the registry.
        std::vector<VerifiedPart> verified;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const fs::path path = dirs.part_path(rows[i]->id);
            auto digest = verify_part(dirs, path, *rows[i], std::nullopt);
            if (!digest) return fail(digest.error());
            verified.push_back({parts[i].filename, *digest, path});
        }
        // The model's details are read from the first part only.
        auto info = read_gguf_info(verified.front().path);
        if (!info) return fail(FileOutcome::failed(StopReason::invalid_model));
        set_state(id, DownloadState::installing());
        if (!place_projector()) return fail(FileOutcome::failed(StopReason::file_error));
        if (!registry.install_parts(id, row.name, source, verified, *info)) return fail(FileOutcome::failed(StopReason::file_error));
        return FileOutcome::done();
    }

    FileOutcome o = fetch_file(job, row, offset);
    if (o.kind != FileOutcome::Kind::done) return o;
    if (!job_state(job.flag, id, DownloadState::verifying())) return FileOutcome::stopped(job.flag.load());
    if (auto bad = check_projector()) return *bad;
    const fs::path part = dirs.part_path(id);
    // Passes on the digest from the stream, which spares a second read of a large file when the
    // fetch had one to give.
    auto digest = verify_part(dirs, part, row, o.digest);
    if (!digest) return digest.error();
    set_state(id, DownloadState::installing());
    if (!place_projector()) return FileOutcome::failed(StopReason::file_error);
    auto info = read_gguf_info(part);
    // The projector has been placed by now, so an unusable model file takes it along; otherwise it
    // would stay behind under the installed name.
    if (!info) {
        dirs.remove(part);
        dirs.remove(dirs.mmproj_path(id));
        return FileOutcome::failed(StopReason::invalid_model);
    }
    if (!registry.install_file(id, row.name, source, part, *digest, *info)) return FileOutcome::failed(StopReason::file_error);
    return FileOutcome::done();
}

// Takes one id from the queue to its final state: look up the row, pin it if needed, save what a
// restart needs, check folders and space, then fetch and install. Once `finish` is defined, each
// way out goes through it once.
void DownloadManager::Shared::run_job(const std::string& id) {
    // New for each job, so a flag raised for an earlier job cannot stop this one.
    auto flag = std::make_shared<std::atomic<std::uint8_t>>(download_job::run);
    auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
    const ModelRow* row = downloadable_row(id);
    if (!row) {
        set_state(id, DownloadState::failed(StopReason::unknown_model));
        return;
    }
    {
        std::lock_guard guard(lock);
        // Made current under the same lock that the state is read with. A pause therefore either
        // came first and is seen in the state below, or comes later and finds the flag to raise.
        current = Current{id, flag, live};
        if (stopping) return;
        // Paused or cancelled between leaving the queue and starting here.
        if (auto state = state_of_locked(id); !state || state->tag != Tag::Queued) return;
    }

    auto finish = [&](FileOutcome outcome) {
        switch (outcome.kind) {
            case FileOutcome::Kind::failed:
                // A cancel that came first stands, and its files go.
                if (!job_state(*flag, id, failure_state(id, outcome)) && flag->load() == download_job::cancel)
                    delete_partial_files(id);
                break;
            case FileOutcome::Kind::done:
                // The pin only serves to resume, so it goes once the files are installed. The
                // registry is then asked whether the model is really there before the state says
                // so.
                dirs.remove(pin_path(dirs, id));
                set_state(id, installed(id) ? DownloadState::installed() : DownloadState::failed(StopReason::file_error));
                break;
            case FileOutcome::Kind::paused:
            case FileOutcome::Kind::fall_back: {
                // A pause asked for by the user has already recorded its state and sent its event.
                // Only when the manager is closing is there something left to record, and no event
                // is sent for it.
                const std::uint64_t bytes = partial_bytes(dirs, id);
                std::lock_guard guard(lock);
                auto state = state_of_locked(id);
                if (stopping && (!state || state->tag != Tag::Paused)) states.insert_or_assign(id, DownloadState::paused(bytes));
                break;
            }
            // cancel leaves the files of a downloading job to this line, so that they are deleted
            // after the job has stopped writing.
            case FileOutcome::Kind::cancelled: delete_partial_files(id); break;
        }
    };

    // A folder at the model's or its projector's installed name can never be
    // replaced by what is downloaded: the download stops before anything is
    // asked of the hub, naming what sits there, as a part name's does.
    for (const fs::path& at : {dirs.model_path(id), row->projector ? dirs.mmproj_path(id) : fs::path()})
        if (!at.empty())
            if (const auto found = part_file::not_a_file_at(at); found == NotRegularKind::folder)
                return finish(FileOutcome::failed(StopReason::not_a_file, found));

    // Pins saved earlier are loaded first; the hub is asked only if the row still has no digest
    // after that.
    if (is_shipped(id) && !row->sha256) {
        catalogue_pins::load(base);
        row = downloadable_row(id);
    }
    if (is_shipped(id) && !row->sha256) {
        // The state changes before the hub is asked, with a total of 0 unless the shipped size was
        // checked against the hub.
        if (!job_state(*flag, id, DownloadState::downloading(0, shown_total(*row)))) return finish(FileOutcome::stopped(flag->load()));
        if (auto stopped = pin_catalogue_row(*row, *flag)) return finish(*stopped);
        // Looked up again to get the row with the digest and size just learned.
        row = downloadable_row(id);
        if (!row || !row->sha256) return finish(FileOutcome::failed(StopReason::unknown_model));
    }

    // Only a projector that can be fetched counts in the job's bytes.
    const ModelRow* projector = row->projector ? projector_row_of(id) : nullptr;
    // The size comes from the row that will be fetched, so the total agrees with the offsets
    // run_files adds up.
    const std::uint64_t total = row->size_bytes + (projector ? projector->size_bytes : 0);
    if (!job_state(*flag, id, DownloadState::downloading(0, total))) return finish(FileOutcome::stopped(flag->load()));

    // Only hub rows need this file: a shipped row is in the catalogue after a restart, and its
    // digest is kept by catalogue_pins.
    if (!is_shipped(id)) {
        // Written under a temporary name and then renamed within the folder, so the pin's name
        // never leads to a half-written record. A temporary file left behind ends in .tmp, which
        // reload_pins passes over.
        const std::string name = pin_path(dirs, id).filename().string(), temporary = name + ".tmp";
        // The incoming folder opened from the data folder's descriptor,
        // refusing a link at models or at incoming.
        auto folder = own_folder::open_path(dirs.root, dirs.incoming.lexically_relative(dirs.root));
        if (!folder) return finish(FileOutcome::failed(StopReason::file_error));
        const std::string text = json::dump(to_json(pin_record(*row)));
        // Never waited on nor written through: what sits at the name is checked
        // first. The pin is what a paused download resumes from after a
        // restart: a download whose pin is not on disk stops here, named,
        // rather than run on a record held only in memory.
        auto written = write_regular_file_in(folder->fd(), temporary,
                                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!written && is_not_a_file(written.error().kind))
            return finish(FileOutcome::failed(StopReason::not_a_file, written.error().kind));
        if (!written || ::renameat(folder->fd(), temporary.c_str(), folder->fd(), name.c_str()) != 0) {
            ::unlinkat(folder->fd(), temporary.c_str(), 0);
            return finish(FileOutcome::failed(StopReason::file_error));
        }
    }
    // Both folders made and opened refusing a link at models, incoming or
    // active, before any byte is asked for.
    for (const auto& folder : {dirs.incoming, dirs.active})
        if (!own_folder::open_path(dirs.root, folder.lexically_relative(dirs.root)))
            return finish(FileOutcome::failed(StopReason::file_error));

    // Bytes already on disk do not have to fit again. With a total of 4 GiB and 1 GiB fetched,
    // need is 5 GiB and needed is 4 GiB: the 3 GiB still to come and 1 GiB to spare.
    const std::uint64_t already = partial_bytes(dirs, id);
    const std::uint64_t need = saturating_add(total, 1ull << 30);
    // The comparison keeps the unsigned subtraction from wrapping when more is on disk than is
    // needed.
    const std::uint64_t needed = need > already ? need - already : 0;
    const auto free = probe->available_bytes(dirs.incoming);
    // A probe that gives no answer stops the download here just as too little space does.
    if (!free || *free < needed) return finish(FileOutcome::failed(StopReason::disk_full));

    // Progress goes through job_state unrecorded, so none is sent after a pause or cancel. The
    // recorded state keeps its first byte count, and status reads the live counter instead.
    const DownloadListener progress = [this, flag](const DownloadEvent& event) { job_state(*flag, event.id, event.state, false); };
    // Job holds references, to locals of this function and to members of Shared, so it must not
    // outlive this call.
    Job job{dirs, *transport, *probe, progress, clock, tuning_copy(), id, total, *flag, *live};
    finish(run_files(job, *row, projector));
}

// Queued is also the answer when the download is already waiting or running, so asking twice does
// no harm. The state is recorded and its event sent before the id enters the queue; the worker
// could otherwise announce Downloading ahead of Queued.
EnqueueOutcome DownloadManager::Shared::enqueue_row(std::string_view id) {
    if (!downloadable_row(id)) return EnqueueOutcome::Unknown;
    if (installed(id)) return EnqueueOutcome::AlreadyInstalled;
    {
        std::lock_guard guard(lock);
        if (auto state = state_of_locked(id);
            state && (state->tag == Tag::Queued || state->tag == Tag::Downloading || state->tag == Tag::Verifying || state->tag == Tag::Installing))
            return EnqueueOutcome::Queued;
        states.insert_or_assign(std::string(id), DownloadState::queued());
    }
    notify(id, DownloadState::queued());
    {
        std::lock_guard guard(lock);
        // The listener or another thread may have paused or cancelled while the event was out, so
        // the state is read again. The id may also have been queued meanwhile by a second call,
        // and must not go in twice.
        auto state = state_of_locked(id);
        if (!state || state->tag != Tag::Queued) return EnqueueOutcome::Queued;
        if (std::find(queue.begin(), queue.end(), id) != queue.end()) return EnqueueOutcome::Queued;
        queue.emplace_back(id);
    }
    wake.notify_all();
    return EnqueueOutcome::Queued;
}

void DownloadManager::Shared::worker_loop() {
    thread_name::set_current("model-downloads");
    for (;;) {
        std::string id;
        {
            std::unique_lock guard(lock);
            // The condition is tested under the lock, so a wake-up without cause, or one sent
            // before the wait began, does no harm.
            wake.wait(guard, [&] { return stopping || !queue.empty(); });
            // Stopping comes before the queue: ids still waiting are not started.
            if (stopping) return;
            id = std::move(queue.front());
            queue.pop_front();
        }
        // Runs without the lock, which is what lets pause, cancel and status reach the job while
        // it works.
        run_job(id);
        std::lock_guard guard(lock);
        current.reset();
    }
}

DownloadManager::DownloadManager(const fs::path& base, egress::SharedTransport transport, DownloadListener listener)
    : DownloadManager(base, DownloadManagerParts{std::move(transport), nullptr, std::move(listener)}) {}

DownloadManager::DownloadManager(const fs::path& base, DownloadManagerParts parts)
    : shared_(std::make_shared<Shared>(base, std::move(parts))) {
    // The thread holds its own pointer to the shared state and not the manager's address.
    worker_ = std::thread([shared = shared_] { shared->worker_loop(); });
}

DownloadManager::~DownloadManager() {
    {
        // `stopping` is set under the lock so that the worker cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
        // A cancel already asked for stands: its files are deleted as the job ends.
        std::uint8_t running = download_job::run;
        // Changes the flag only from 0 to 1; a flag already at 2 stays at 2.
        if (shared_->current) shared_->current->flag->compare_exchange_strong(running, download_job::pause);
    }
    shared_->wake.notify_all();
    // Waits for the running job to come to its end, which may include an install that has already
    // begun.
    if (worker_.joinable()) worker_.join();
}

const ModelDirs& DownloadManager::dirs() const { return shared_->dirs; }

// In the map's order, sorted by id. Downloads known only by their files on disk are not listed.
std::vector<std::string> DownloadManager::known_ids() {
    std::lock_guard guard(shared_->lock);
    std::vector<std::string> ids;
    for (const auto& [id, state] : shared_->states) ids.push_back(id);
    return ids;
}

EnqueueOutcome DownloadManager::enqueue(std::string_view id) {
    {
        std::lock_guard guard(shared_->lock);
        // A request made through here starts with a clean retry count. resume_after_network_loss
        // calls enqueue_row directly, so its own count is kept.
        if (auto it = shared_->network_retries.find(id); it != shared_->network_retries.end()) shared_->network_retries.erase(it);
    }
    return shared_->enqueue_row(id);
}

// Acts only on a queued or downloading id; in any other state it returns without an event. The
// flag goes up under the lock and the event follows after it is released, by which time job_state
// is already dropping the job's own events.
void DownloadManager::pause(std::string_view id) {
    auto& s = *shared_;
    std::optional<std::uint64_t> bytes;
    const std::uint64_t on_disk = partial_bytes(s.dirs, id);
    {
        std::lock_guard guard(s.lock);
        auto state = s.state_of_locked(id);
        if (!state) return;
        if (state->tag == Tag::Queued) {
            // Recorded now, so a job just leaving the queue sees it and stays put.
            std::erase(s.queue, std::string(id));
            // The worker may have taken the id from the queue without having moved its state on
            // yet, so the flag is raised as well.
            if (s.current && s.current->id == id) s.current->flag->store(download_job::pause);
            s.states.insert_or_assign(std::string(id), DownloadState::paused(on_disk));
        } else if (state->tag == Tag::Downloading) {
            if (s.current && s.current->id == id) {
                s.current->flag->store(download_job::pause);
                // The live counter is newer than the size read before the lock was taken.
                bytes = s.current->live->load();
            }
        } else {
            return;
        }
    }
    s.set_state(id, DownloadState::paused(bytes ? *bytes : on_disk));
}

// Handles waiting, running, paused and failed downloads, and also files left by an earlier run.
// Verifying, installing and installed ones are left alone.
void DownloadManager::cancel(std::string_view id) {
    auto& s = *shared_;
    bool delete_files = true;
    // A download paused by an earlier run has no entry, only its files.
    const bool on_disk = partial_bytes(s.dirs, id) > 0;
    {
        std::lock_guard guard(s.lock);
        auto state = s.state_of_locked(id);
        if (!state && !on_disk) return;
        // Files without an entry are treated as a paused download, so they take the same path to
        // deletion.
        if (!state) state = DownloadState::paused(0);
        const bool is_current = s.current && s.current->id == id;
        switch (state->tag) {
            case Tag::Queued:
                std::erase(s.queue, std::string(id));
                if (is_current) s.current->flag->store(download_job::cancel);
                s.states.insert_or_assign(std::string(id), DownloadState::cancelled());
                break;
            case Tag::Downloading:
                if (is_current) {
                    s.current->flag->store(download_job::cancel);
                    delete_files = false;  // the job deletes them as it stops
                }
                break;
            case Tag::Paused:
            case Tag::Failed:
                // A paused or failed job may still be winding down on the worker; this turns its
                // stop into a cancel.
                if (is_current) s.current->flag->store(download_job::cancel);
                break;
            case Tag::Cancelled:
                // The running job has been told already, so neither the files nor the event are
                // dealt with a second time.
                if (is_current) return;
                break;
            default: return;
        }
    }
    if (delete_files) s.delete_partial_files(id);
    // Sent after `lock` is released, as the listener may call back.
    s.set_state(id, DownloadState::cancelled());
}

std::size_t DownloadManager::cancel_all() {
    // The ids are copied first, because cancel takes the same lock and changes the map being read.
    std::vector<std::string> ids;
    {
        std::lock_guard guard(shared_->lock);
        for (const auto& [id, state] : shared_->states)
            if (state.tag == Tag::Queued || state.tag == Tag::Downloading || state.tag == Tag::Paused || state.tag == Tag::Failed)
                ids.push_back(id);
    }
    for (const auto& id : ids) cancel(id);
    // Counts the downloads asked to stop. One that moved on to verifying in the meantime is
    // counted although cancel left it alone.
    return ids.size();
}

// Drops the entry of a download that has ended, whether installed, failed or cancelled. Waiting,
// running and paused ones keep theirs, since the queue, the worker or a later resume still depends
// on it.
void DownloadManager::forget(std::string_view id) {
    std::lock_guard guard(shared_->lock);
    auto it = shared_->states.find(id);
    if (it == shared_->states.end()) return;
    const Tag t = it->second.tag;
    if (t == Tag::Queued || t == Tag::Downloading || t == Tag::Paused || t == Tag::Verifying || t == Tag::Installing) return;
    shared_->states.erase(it);
}

DownloadState DownloadManager::status(std::string_view id) {
    auto& s = *shared_;
    std::optional<DownloadState> state;
    {
        std::lock_guard guard(s.lock);
        state = s.state_of_locked(id);
        if (state && state->tag == Tag::Downloading) {
            const bool is_current = s.current && s.current->id == id;
            // The byte count comes from the live counter, because progress events are not recorded
            // in the state. Without a current job of this id it reads 0.
            return DownloadState::downloading(is_current ? s.current->live->load() : 0, state->total);
        }
    }
    // For an id with no usable entry: bytes on disk together with a known row mean a download
    // paused by an earlier run.
    auto from_disk = [&]() {
        if (!ends_with_projector(id)) {
            const std::uint64_t bytes = partial_bytes(s.dirs, id);
            if (bytes > 0 && downloadable_row(id)) return DownloadState::paused(bytes);
        }
        return DownloadState::not_started();
    };
    // The registry has the last word, as the model may have been removed since the state was
    // recorded. The stale entry is then forgotten, and the registry is asked once more in case an
    // install finished in between.
    if (state && state->tag == Tag::Installed) {
        if (s.installed(id)) return DownloadState::installed();
        forget(id);
        if (s.installed(id)) return DownloadState::installed();
        return from_disk();
    }
    if (state) return *state;
    if (s.installed(id)) return DownloadState::installed();
    return from_disk();
}

// Queues again the downloads that failed for want of a network, up to a limit for those that make
// no headway, and returns how many were queued.
std::size_t DownloadManager::resume_after_network_loss() {
    auto& s = *shared_;
    std::vector<std::string> failed;
    {
        std::lock_guard guard(s.lock);
        for (const auto& [id, state] : s.states)
            if (state.tag == Tag::Failed && state.reason == StopReason::network) failed.push_back(id);
    }
    std::vector<std::string> kept;
    for (const auto& id : failed) {
        const std::uint64_t bytes = partial_bytes(s.dirs, id);
        std::lock_guard guard(s.lock);
        // The first resume of an id starts its count at 0 with the bytes now on disk; later calls
        // find the entry that is already there.
        auto [it, fresh] = s.network_retries.try_emplace(id, Shared::NetworkRetry{0, bytes});
        auto& entry = it->second;
        // New bytes always earn another try. Without them, a limit of 3 would give: attempts 0,
        // resumed; attempts 1, resumed; attempts 2, and 2 + 1 reaches 3, so the download stays
        // failed until enqueue clears the count.
        if (entry.bytes < bytes) {
            entry.attempts = 0;
            entry.bytes = bytes;
        } else if (entry.attempts + 1 >= kNetworkTries) {
            continue;
        }
        ++entry.attempts;
        kept.push_back(id);
    }
    std::size_t queued = 0;
    // Called after the lock is released, since enqueue_row takes it and sends an event. An id
    // installed or no longer known by now is not counted.
    for (const auto& id : kept)
        if (s.enqueue_row(id) == EnqueueOutcome::Queued) ++queued;
    return queued;
}

}  // namespace tolvar::models
