/*
 * Fetches speech model files, checks them, moves them into place, remembers which one is in use
 * and deletes them. A download claims running_, appends to a part file through PartSink, and gives
 * the file its final name in verify_and_install. The downloading thread and those that pause or
 * delete it meet in the stop and pause flags, and running_ended_ tells a waiting delete that the
 * download is over. Separate mutexes guard the running id, the transfer rows, the held choice, its
 * file and the install or delete step. store_active takes both choice mutexes itself, so its
 * callers must hold neither.
 */
#include "speech/model_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ascii.h"
#include "models/part_file.h"
#include "network/deployment.h"
#include "own_folder.h"
#include "regular_file.h"

namespace tolvar::speech::model_store {

namespace fs = std::filesystem;
using models::part_file::has_size_under;
using models::part_file::remove_quietly;
using models::part_file::size_of;

namespace {

// The public whisper.cpp model repository on the model hub, at one revision.
constexpr std::string_view repository_owner = "ggerganov";
// Part of every built-in address, so a new revision needs the sizes and digests below renewed with
// it; a file that differs from them ends as "checksum".
constexpr std::string_view pinned_revision = "5359861c739e955e79d9a303bcbc70fb988958b1";

std::string hub_file(std::string_view file) {
    return fmt::format("https://{}/{}/whisper.cpp/resolve/{}/{}", network::build_hosts.model_hub_domain,
                       repository_owner, pinned_revision, file);
}

// Each size and SHA-256 is what the hub lists for that file at the pinned revision.
std::vector<SpeechModel> built_in() {
    // `file` is copied, not moved, because hub_file still reads it for the next field; braces
    // evaluate their items from left to right.
    auto entry = [](std::string id, std::string name, std::string file, std::string digest, std::uint64_t size,
                    std::uint64_t memory) {
        return SpeechModel{std::move(id), std::move(name), file, hub_file(file), std::move(digest), "MIT", size, memory};
    };
    // The order decides the fallback: with only "whisper-small" and "whisper-tiny-q5_1" on disk
    // and no choice made, first_installed returns the tiny one, since it stands earlier here.
    return {
        entry("whisper-base", "Whisper base", "ggml-base.bin",
              "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147'951'465, 400'000'000),
        entry("whisper-tiny-q5_1", "Whisper tiny Q5", "ggml-tiny-q5_1.bin",
              "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7", 32'152'673, 160'000'000),
        entry("whisper-base-q5_1", "Whisper base Q5", "ggml-base-q5_1.bin",
              "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898", 59'707'625, 220'000'000),
        entry("whisper-small-q5_1", "Whisper small Q5", "ggml-small-q5_1.bin",
              "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", 190'085'487, 480'000'000),
        entry("whisper-small", "Whisper small", "ggml-small.bin",
              "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487'601'967, 900'000'000),
        entry("whisper-large-v3-turbo", "Whisper large v3 turbo", "ggml-large-v3-turbo-q5_0.bin",
              "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574'041'195, 1'200'000'000),
    };
}

// Read and written without a lock, and find_model hands out pointers into the list held here.
// Replacing it while a store exists would leave such pointers dangling.
std::optional<std::vector<SpeechModel>>& replacement() {
    static std::optional<std::vector<SpeechModel>> list;
    return list;
}

// The character before the domain must be a dot. For domain "b.c", "a.b.c" passes because host[5 -
// 3 - 1] is '.', "xxb.c" fails on 'x' at the same place, and "b.c" itself fails on length. An
// empty domain matches nothing, where ends_with alone would accept any host.
bool subdomain_of(std::string_view host, std::string_view domain) {
    return !domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// The choice is kept in models/speech, opened as it is written: from the
// data folder's descriptor, refusing a link at either folder.
std::expected<durable_file::Folder, std::error_code> open_speech_folder(const fs::path& folder) {
    const fs::path models = folder.parent_path();
    return own_folder::open_path(models.parent_path(), models.filename() / folder.filename());
}

// Its data() goes to unlinkat as a C string, which works because the view covers a whole literal
// with its terminating zero. Build it from anything else and that call needs a std::string.
constexpr std::string_view active_name = "active.id";

// Read back through no link at models, speech or the file itself.
std::optional<std::string> read_active_file(const fs::path& folder) {
    const fs::path data = folder.parent_path().parent_path();
    auto file = read_regular_file_under(data, folder.parent_path().filename() / folder.filename() / active_name, 1u << 20);
    if (!file) return std::nullopt;
    return std::string(file->bytes.begin(), file->bytes.end());
}

}  // namespace

#if TOLVAR_TEST_HOOKS
// TOLVAR_TEST_SPEECH_MODELS names a JSON file: an array of
// {"id", "name", "file", "url", "sha256", "size", "memory"}, the list a test of
// the whole app installs and downloads from.
std::optional<std::vector<SpeechModel>> list_from_test_file() {
    const char* path = std::getenv("TOLVAR_TEST_SPEECH_MODELS");
    // Unset or empty means no test list, and speech_models uses the built-in one. Once a path is
    // given, a file that cannot be read or is not an array yields an empty list instead, so a
    // broken test setup does not fall back to the real models.
    if (!path || !*path) return std::nullopt;
    auto file = read_regular_file(path, 1u << 20);
    if (!file) return std::vector<SpeechModel>{};
    auto parsed = json::parse(std::string(file->bytes.begin(), file->bytes.end()));
    std::vector<SpeechModel> out;
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& row : *parsed) {
        if (!row.is_object()) continue;
        out.push_back(SpeechModel{row.value("id", ""), row.value("name", ""), row.value("file", ""), row.value("url", ""),
                                  row.value("sha256", ""), "MIT", row.value("size", std::uint64_t{0}),
                                  row.value("memory", std::uint64_t{0})});
    }
    return out;
}
#endif

// The list is built once, at the first call, and not changed afterwards, so references and
// pointers into it stay valid for the life of the process. A replacement, when set, wins over it.
const std::vector<SpeechModel>& speech_models() {
#if TOLVAR_TEST_HOOKS
    static const std::vector<SpeechModel> list = list_from_test_file().value_or(built_in());
#else
    static const std::vector<SpeechModel> list = built_in();
#endif
    return replacement() ? *replacement() : list;
}

#if TOLVAR_TEST_HOOKS
void replace_models_for_test(std::optional<std::vector<SpeechModel>> models) { replacement() = std::move(models); }
#endif

// The result views either a literal or the caller's own text, so it must not outlive `id`.
std::string_view canonical_model_id(std::string_view id) {
    return id == "whisper-large-v3-turbo-q5_0" ? std::string_view("whisper-large-v3-turbo") : id;
}

// Accepts the legacy id as well, so callers should go on with model->id rather than the text they
// were given. An unknown id gives null.
const SpeechModel* find_model(std::string_view id) {
    id = canonical_model_id(id);
    for (const auto& model : speech_models())
        if (model.id == id) return &model;
    return nullptr;
}

json::Value to_json(const DownloadProgress& event) {
    json::Value o = json::Value::object();
    o["modelId"] = event.model_id;
    o["bytesDone"] = event.bytes_done;
    o["totalBytes"] = event.total_bytes;
    o["state"] = event.state;
    o["reason"] = event.reason;
    // An absent `found` goes out as null, while an empty `reason` stays an empty string.
    o["found"] = event.found.empty() ? json::Value(nullptr) : json::Value(event.found);
    return o;
}

bool redirect_allowed(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return false;
    const std::string_view rest = address.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 >= rest.size()) return false;
    const std::string_view host_part = rest.substr(0, slash);
    // '@' would let a user name stand where the host is expected, and ':' would bring a port. Both
    // are refused outright, so even an explicit default port does not pass.
    if (host_part.empty() || host_part.find('@') != std::string_view::npos || host_part.find(':') != std::string_view::npos)
        return false;
    // Host names do not depend on case, but the comparisons below do.
    const std::string host = ascii::lower(host_part);
    const auto& hosts = network::build_hosts;
    return host == hosts.download_server || host == hosts.model_hub_domain || subdomain_of(host, hosts.model_hub_domain) ||
           subdomain_of(host, hosts.model_hub_short_domain);
}

// Writes one download into the part file. The stop flag is read before every
// piece; the pause flag only once a stop is seen, to tell a pause from a delete.
class SpeechModels::PartSink final : public egress::Sink {
public:
    PartSink(SpeechModels& store, const SpeechModel& model, const ProgressFn& progress)
        : store_(store), model_(model), file_(store.folder().parent_path().parent_path(), store.part_path(model)), progress_(progress) {}

    egress::Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override {
        // A known total other than the listed size ends the attempt before the part file is
        // opened. An unknown total passes, and the bound in chunk and the final check catch a
        // wrong length instead.
        if (total && *total != model_.size_bytes) return stop("checksum", egress::FetchError::Stopped);
        auto opened = file_.open(resumed);
        if (!opened && opened.error() == models::part_file::PartFault::not_a_file) found_ = kind_name(file_.found());
        // run_download reports the stored reason ahead of the error code, so DiskFull here only
        // carries the stop through the transport; the page reads the text of the actual fault.
        if (!opened) return stop(std::string(models::part_file::reason_text(opened.error())), egress::FetchError::DiskFull);
        return {};
    }

    egress::Fetched<> chunk(std::string_view bytes) override {
        if (store_.flags_->stop.load()) return stop(store_.flags_->pause.load() ? "paused" : "cancelled", egress::FetchError::Stopped);
        // Checked before writing, so the part does not grow past the listed size: at position 96
        // of 100, a piece of 8 would reach 104 and is refused whole.
        if (file_.position() + bytes.size() > model_.size_bytes) return stop("checksum", egress::FetchError::Stopped);
        auto wrote = file_.write(bytes);
        if (!wrote) return stop(std::string(models::part_file::reason_text(wrote.error())), egress::FetchError::DiskFull);
        received_ += bytes.size();
        const auto now = std::chrono::steady_clock::now();
        // At most one report every 100 ms. The clock starts when the sink is made, so a download
        // that finishes sooner sends no "downloading" event at all.
        if (now >= last_report_ && now - last_report_ >= std::chrono::milliseconds(100)) {
            last_report_ = now;
            store_.record_progress(model_, {model_.id, "downloading", "", file_.position(), model_.size_bytes}, progress_);
        }
        return {};
    }

    egress::Fetched<> redirected(std::string_view to) override {
        // Sets no reason, so run_download falls to its default case: "network" when no bytes came
        // in this attempt, "stopped" otherwise.
        if (!redirect_allowed(to)) return std::unexpected(egress::FetchError::CrossHostRedirect);
        return {};
    }

    bool stop_requested() const override { return store_.flags_->stop.load(); }

    const std::optional<std::string>& reason() const { return reason_; }
    const std::string& found() const { return found_; }
    std::uint64_t received() const { return received_; }

private:
    std::unexpected<egress::FetchError> stop(std::string reason, egress::FetchError error) {
        reason_ = std::move(reason);
        return std::unexpected(error);
    }

    SpeechModels& store_;
    const SpeechModel& model_;
    models::part_file::PartFile file_;
    const ProgressFn& progress_;
    std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
    // Bytes of this attempt alone, whereas file_.position() is measured against the size of the
    // whole model.
    std::uint64_t received_ = 0;
    std::optional<std::string> reason_;
    std::string found_;
};

SpeechModels::SpeechModels(fs::path data_dir, egress::SharedTransport transport,
                           std::shared_ptr<startup::disk_space::SpaceProbe> space)
    : folder_(data_dir / "models" / "speech"),
      transport_(std::move(transport)),
      space_(space ? std::move(space) : std::make_shared<startup::disk_space::RealSpaceProbe>()) {
    // Restores the choice without a lock, as no other thread can have the store yet. Blank text
    // counts as no choice. An id that is unknown or whose model is not installed has its file
    // removed, and active() then falls back to the list.
    auto text = read_active_file(folder_);
    if (!text) return;
    const std::string_view id = ascii::trim(*text);
    if (id.empty()) return;
    const SpeechModel* model = find_model(id);
    // Holds the list's own id, so a legacy id read from disk becomes the current one in memory.
    if (model && is_installed(*model)) active_ = model->id;
    else if (auto folder = open_speech_folder(folder_)) ::unlinkat(folder->fd(), active_name.data(), 0);
}

// Named by id, not by file name: "whisper-base" gives "whisper-base.part". The id has to be a
// plain file name, since verify_and_install renames part.filename() inside the speech folder.
fs::path SpeechModels::part_path(const SpeechModel& model) const { return folder_ / (model.id + ".part"); }

// Compares the size and not the digest, which was checked before the file got this name. That
// keeps the call cheap enough for every lookup and listing.
bool SpeechModels::is_installed(const SpeechModel& model) const {
    const fs::path models = folder_.parent_path();
    return has_size_under(models.parent_path(), models.filename() / folder_.filename() / model.file_name, model.size_bytes);
}

std::optional<fs::path> SpeechModels::path(std::string_view id) const {
    const SpeechModel* model = find_model(id);
    if (!model || !is_installed(*model)) return std::nullopt;
    return folder_ / model->file_name;
}

// An empty `except` matches no id and leaves the whole list open. remove passes the model it is
// about to delete, whose file is still on disk at that moment and would otherwise be chosen again.
std::optional<std::string> SpeechModels::first_installed(std::string_view except) const {
    for (const auto& model : speech_models())
        if (model.id != except && is_installed(model)) return model.id;
    return std::nullopt;
}

// With an id, writes "active.id.new" and renames it over "active.id", so a reader finds the old
// choice or the new one, not half a text. Without one, the file is removed. active_ changes last,
// after the disk part has succeeded.
SpeechResult<void> SpeechModels::store_active(const std::optional<std::string>& id) {
    {
        std::lock_guard hold(active_file_lock_);
        // A choice that is not on disk is no choice made: it is refused, and
        // the one held stays what the next start reads.
        auto folder = open_speech_folder(folder_);
        if (!folder) return std::unexpected(SpeechError::choice_not_saved());
        const std::string file(active_name), next = file + ".new";
        if (id) {
            // Written without waiting on, or writing through, what sits at the name.
            auto written = write_regular_file_in(folder->fd(), next,
                                                 {reinterpret_cast<const std::uint8_t*>(id->data()), id->size()});
            if (!written) {
                // Something other than a file at the temporary name is left where it is and named
                // in the error; after other write failures the leftover is removed.
                if (is_not_a_file(written.error().kind))
                    return std::unexpected(SpeechError::choice_not_saved(std::string(kind_name(written.error().kind))));
                ::unlinkat(folder->fd(), next.c_str(), 0);
                return std::unexpected(SpeechError::choice_not_saved());
            }
            if (::renameat(folder->fd(), next.c_str(), folder->fd(), file.c_str()) != 0) {
                ::unlinkat(folder->fd(), next.c_str(), 0);
                return std::unexpected(SpeechError::choice_not_saved());
            }
        } else {
            ::unlinkat(folder->fd(), file.c_str(), 0);
        }
    }
    // Taken only once active_file_lock_ is released, so readers of the held choice do not wait for
    // the disk.
    std::lock_guard hold(active_lock_);
    active_ = id;
    return {};
}

std::optional<SpeechModel> SpeechModels::active() {
    std::optional<std::string> choice;
    {
        // Held just for the copy. store_active below locks active_lock_ again, and a std::mutex
        // locked twice by one thread is undefined behaviour.
        std::lock_guard hold(active_lock_);
        choice = active_;
    }
    auto model_of = [](const std::optional<std::string>& id) -> std::optional<SpeechModel> {
        const SpeechModel* m = id ? find_model(*id) : nullptr;
        return m ? std::optional(*m) : std::nullopt;
    };
    // With no choice made, the first installed model is used but not stored, so the answer keeps
    // following what is on disk.
    if (!choice) return model_of(first_installed());
    if (const SpeechModel* m = find_model(*choice); m && is_installed(*m)) return *m;
    const auto fallback = first_installed();
    // Unsaved, it is still the model to use now; the next look tries again.
    (void)store_active(fallback);
    return model_of(fallback);
}

SpeechResult<void> SpeechModels::set_active(std::string_view id) {
    const SpeechModel* model = find_model(id);
    if (!model || !is_installed(*model)) return speech_failure(SpeechError::Kind::ModelMissing);
    return store_active(model->id);
}

// True through the checking and installing as well, because running_ is cleared only after
// run_download returns.
bool SpeechModels::downloading() const {
    std::lock_guard hold(running_lock_);
    return running_.has_value();
}

void SpeechModels::pause_download(std::string_view id) {
    std::lock_guard hold(running_lock_);
    if (running_ && *running_ == id) {
        // Pause goes up before stop. A reader that sees stop first and pause still down would take
        // this for a delete and throw the part file away.
        flags_->pause.store(true);
        flags_->stop.store(true);
    }
}

void SpeechModels::record_progress(const SpeechModel& model, const DownloadProgress& event, const ProgressFn& progress) {
    {
        models::DownloadView row;
        row.id = model.id;
        row.model_id = model.id;
        row.name = model.name;
        row.total = model.size_bytes;
        row.received = event.bytes_done;
        if (event.state == "downloading") row.state = "running";
        else if (event.state == "verifying" || event.state == "done" || event.state == "paused" || event.state == "cancelled")
            row.state = event.state;
        else {
            row.state = "failed";
            // Failure events carry 0 bytes done, so the row takes the size of the part file
            // instead: what a later download would resume from.
            row.received = size_of(part_path(model)).value_or(0);
            row.error = event.reason;
            if (!event.found.empty()) row.found = event.found;
        }
        std::lock_guard hold(transfers_lock_);
        transfers_[model.id] = std::move(row);
    }
    // Called after transfers_lock_ is released, so the callback may call transfers() without
    // blocking itself.
    if (progress) progress(event);
}

// Runs the whole transfer on the calling thread and returns when it is over. One download runs at
// a time for the entire store; a second request, even for another model, gets "already_running"
// and leaves the rows as they are.
SpeechResult<void> SpeechModels::download(std::string_view id, const ProgressFn& progress) {
    const SpeechModel* model = find_model(id);
    if (!model) return speech_failure(SpeechError::Kind::ModelMissing);
    {
        std::lock_guard hold(running_lock_);
        if (running_) return std::unexpected(SpeechError::download_failed("already_running"));
        models::DownloadView row;
        row.id = row.model_id = model->id;
        row.name = model->name;
        row.total = model->size_bytes;
        row.received = size_of(part_path(*model)).value_or(0);
        row.state = "running";
        {
            // Nested inside running_lock_. Nothing here takes the two in the opposite order, and
            // new code must not, or two threads could wait for each other.
            std::lock_guard rows(transfers_lock_);
            transfers_[model->id] = std::move(row);
        }
        running_ = model->id;
        // Clears what an earlier pause or delete left behind, which would end this download at its
        // first piece. Done under running_lock_, so a pause for this download comes after the
        // clearing and is not lost.
        flags_->stop.store(false);
        flags_->pause.store(false);
    }
    auto result = run_download(*model, progress);
    {
        std::lock_guard hold(running_lock_);
        running_.reset();
    }
    // Wakes a remove that waits for running_ to be cleared.
    running_ended_.notify_all();
    return result;
}

SpeechResult<void> SpeechModels::run_download(const SpeechModel& model, const ProgressFn& progress) {
    const fs::path part = part_path(model);
    auto end_with = [&](std::string reason, std::string found = {}) -> SpeechResult<void> {
        record_progress(model, {model.id, "failed", reason, 0, model.size_bytes, found}, progress);
        return std::unexpected(SpeechError::download_failed(std::move(reason), std::move(found)));
    };
    // Nothing is asked for while a link sits at models or at speech.
    if (!open_speech_folder(folder_)) return end_with("file_error");
    // Nor while that sits where the bytes would go.
    if (auto found = models::part_file::not_a_file_at(part)) return end_with("not_a_file", std::string(kind_name(*found)));
    // Nor while a folder, which the checked file can never replace, sits at its own name.
    if (auto found = models::part_file::not_a_file_at(folder_ / model.file_name); found == NotRegularKind::folder)
        return end_with("not_a_file", std::string(kind_name(*found)));
    // A part longer than the model cannot be the beginning of it, so the download starts over.
    if (size_of(part).value_or(0) > model.size_bytes) remove_quietly(part);
    const std::uint64_t have = size_of(part).value_or(0);
    // A part that is already full, say from a run that ended before the check, goes straight to
    // verification, with no need for free space or a transport.
    if (have > 0 && have == model.size_bytes) {
        record_progress(model, {model.id, "verifying", "", model.size_bytes, model.size_bytes}, progress);
        return verify_and_install(model, progress);
    }
    const auto free = space_->available_bytes(folder_);
    // Only the missing bytes need room: with 100'000'000 of 147'951'465 already held, 47'951'465
    // free is enough. Free space that cannot be read counts as too little.
    if (!free || *free < model.size_bytes - have) return end_with("disk_full");
    if (!transport_) return end_with("refused");

    const egress::Request request{egress::req::Download{model.id}};
    // Each attempt gets a fresh sink, so reason and count start empty, and the results are copied
    // out before that sink is destroyed.
    auto attempt = [&](std::optional<std::uint64_t> from) {
        PartSink sink(*this, model, progress);
        auto fetched = transport_->fetch(request, from, sink);
        return std::tuple{std::move(fetched), sink.reason(), sink.received(), sink.found()};
    };
    const bool resume = have > 0;
    auto [fetched, reason, received, found] = attempt(resume ? std::optional(have) : std::nullopt);
    // The server would not continue from this offset. The part is dropped and the whole file asked
    // for once; a first attempt that already started from zero is not repeated.
    if (!fetched && fetched.error() == egress::FetchError::BadRange && resume) {
        remove_quietly(part);
        std::tie(fetched, reason, received, found) = attempt(std::nullopt);
    }
    if (!fetched) {
        // A stop seen while the transport waited, between pieces.
        if (!reason && flags_->stop.load()) reason = flags_->pause.load() ? "paused" : "cancelled";
        if (reason) {
            if (*reason == "paused") {
                record_progress(model, {model.id, "paused", "", size_of(part).value_or(0), model.size_bytes}, progress);
                // A pause also returns as DownloadFailed, so callers must look at the text to tell
                // it from a real failure. The part file stays for the next download.
                return std::unexpected(SpeechError::download_failed("paused"));
            }
            if (*reason == "cancelled") {
                // Only a delete cancels: what was fetched goes with the model.
                remove_quietly(part);
                record_progress(model, {model.id, "cancelled", "cancelled", 0, model.size_bytes}, progress);
                return std::unexpected(SpeechError::download_failed("cancelled"));
            }
            // These bytes cannot become the model, and a kept part would be resumed next time.
            // Other failures, such as a full disk, leave the part to continue from.
            if (*reason == "checksum") remove_quietly(part);
            return end_with(*reason, found);
        }
        using E = egress::FetchError;
        switch (fetched.error()) {
            case E::DiskFull: return end_with("disk_full");
            case E::Blocked: return end_with("blocked");
            case E::Declined:
            case E::OffCatalogueId:
            case E::NonHttpsUrl:
            case E::HostNotAllowed:
            case E::NotInThisBuild: return end_with("refused");
            // Counts this attempt alone: a resumed download that breaks off before its first new
            // piece reads "network", however much the part already holds.
            default: return end_with(received > 0 ? "stopped" : "network");
        }
    }
    record_progress(model, {model.id, "verifying", "", model.size_bytes, model.size_bytes}, progress);
    return verify_and_install(model, progress);
}

SpeechResult<void> SpeechModels::verify_and_install(const SpeechModel& model, const ProgressFn& progress) {
    const fs::path part = part_path(model);
    auto end_with = [&](std::string reason) -> SpeechResult<void> {
        record_progress(model, {model.id, "failed", reason, 0, model.size_bytes}, progress);
        return std::unexpected(SpeechError::download_failed(std::move(reason)));
    };
    auto cancelled = [&]() -> SpeechResult<void> {
        remove_quietly(part);
        record_progress(model, {model.id, "cancelled", "cancelled", 0, model.size_bytes}, progress);
        return std::unexpected(SpeechError::download_failed("cancelled"));
    };
    // A pause asked for while the bytes are checked is too late to matter.
    switch (models::part_file::check_part(part, model.size_bytes, model.sha256)) {
        case models::part_file::PartCheck::good: break;
        case models::part_file::PartCheck::unreadable: return end_with("file_error");
        case models::part_file::PartCheck::wrong_size:
        case models::part_file::PartCheck::wrong_digest:
            // A delete that arrived during the check is reported as cancelled, not as a damaged
            // download.
            if (delete_requested()) return cancelled();
            remove_quietly(part);
            return end_with("checksum");
    }
    if (delete_requested()) return cancelled();
    {
        // Covers the rename and the new choice together, so a delete cannot slip between them and
        // leave the choice naming a model that is gone.
        std::lock_guard hold(install_lock_);
        // Asked again because a delete whose wait ran out may have held this lock and finished
        // meanwhile; without this second look the rename would bring the deleted model back.
        if (delete_requested()) return cancelled();
        // Moved into place inside the folder opened refusing a link, never
        // by a name that may lead elsewhere by now.
        auto folder = open_speech_folder(folder_);
        if (!folder) return end_with("file_error");
        // Both names are relative to the same open folder. An older file of the wrong size at the
        // model's name is replaced in the same step.
        if (::renameat(folder->fd(), part.filename().c_str(), folder->fd(), model.file_name.c_str()) != 0) {
            remove_quietly(part);
            return end_with("file_error");
        }
        // The model is installed either way; a choice that could not be
        // saved leaves the one before, and a later use says why.
        (void)store_active(model.id);
    }
    record_progress(model, {model.id, "done", "", model.size_bytes, model.size_bytes}, progress);
    return {};
}

// Works in a fixed order: end a running download, drop its part, move the choice elsewhere, then
// delete the file. Deleting a model that was never downloaded succeeds.
SpeechResult<void> SpeechModels::remove(std::string_view id) {
    const SpeechModel* model = find_model(id);
    if (!model) return speech_failure(SpeechError::Kind::ModelMissing);
    const fs::path part = part_path(*model);
    {
        std::unique_lock hold(running_lock_);
        if (running_ && *running_ == model->id) {
            // Lowered before stop is raised, so an earlier pause request turns into a delete and
            // the download does not keep its part.
            flags_->pause.store(false);
            flags_->stop.store(true);
            // The download notices before its next piece and ends; its part
            // file goes with it. A transport stuck past this bound is left to
            // end on its own: the part is removed below either way.
            running_ended_.wait_for(hold, std::chrono::seconds(10), [&] { return running_ != model->id; });
        }
    }
    if (size_of(part)) {
        remove_quietly(part);
        // Passes no callback: only the transfer row changes.
        record_progress(*model, {model->id, "cancelled", "cancelled", 0, model->size_bytes}, nullptr);
    }
    std::lock_guard hold(install_lock_);
    std::optional<std::string> before;
    {
        std::lock_guard choice(active_lock_);
        before = active_;
    }
    // Unsaved, the stored choice names a model no longer there, which the
    // next look and the next start both pass over for an installed one.
    if (before && *before == model->id) (void)store_active(first_installed(model->id));
    std::error_code ec;
    fs::remove(folder_ / model->file_name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        // The file is still there, so the choice that moved away from it is put back.
        if (before && *before == model->id) store_active(before);
        return std::unexpected(SpeechError::engine_failed(ec.message()));
    }
    return {};
}

// Rows follow the list's order. A row recorded by this store wins; otherwise a part file left by
// an earlier run shows as "paused", with its size as the bytes received.
std::vector<models::DownloadView> SpeechModels::transfers() const {
    std::vector<models::DownloadView> rows;
    std::lock_guard hold(transfers_lock_);
    for (const auto& model : speech_models()) {
        if (auto it = transfers_.find(model.id); it != transfers_.end()) {
            rows.push_back(it->second);
            continue;
        }
        const fs::path part = part_path(model);
        std::error_code ec;
        const auto size = size_of(part).value_or(0);
        // A leftover part beside an installed model is not listed, as there is nothing left to
        // resume.
        if (size > 0 && fs::is_regular_file(part, ec) && !is_installed(model)) {
            models::DownloadView row;
            row.id = row.model_id = model.id;
            row.name = model.name;
            row.total = model.size_bytes;
            row.received = size;
            row.state = "paused";
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace tolvar::speech::model_store
