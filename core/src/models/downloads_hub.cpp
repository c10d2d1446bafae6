/*
 * Turns the states of a download manager into rows for the front end and keeps a list, saved on
 * disk, of ids waiting for an unmetered network. Manager events enter through on_event, which
 * works out the speed, thins out progress and passes the row to the sinks; calls such as pause and
 * list build their row afresh from the manager's status. Both paths share one Shared object, with
 * separate locks for tracked rows, sinks, meter and waiting list. restore_wifi_waiting reads the
 * saved list back, and release_wifi_waiters hands its ids to the manager once the network allows.
 */
#include "models/downloads_hub.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "durable_file.h"
#include "images/catalogue.h"
#include "models/catalogue.h"
#include "models/display_name.h"
#include "models/shown_name.h"
#include "models/hub.h"
#include "regular_file.h"

namespace tolvar::models {

namespace fs = std::filesystem;
using Tag = DownloadState::Tag;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view wifi_name = "wifi-waiting.json";

CoreError refusal(std::string reason) { return CoreError(errors::ModelOperation{std::move(reason)}); }
CoreError not_downloadable(std::string_view id) {
    return refusal(fmt::format("{} is not in the model catalogue or your search results", id));
}

// The hub's own lookup: catalogue, hub pins, picture rows (never a projector).
const ModelRow* hub_row(std::string_view id) {
    if (id.ends_with(".mmproj")) return nullptr;
    if (const ModelRow* row = catalogue::find(id)) return row;
    if (const ModelRow* row = hub::pinned(id)) return row;
    for (const auto& row : images::catalogue::picture_model_rows())
        if (row.id == id) return &row;
    return nullptr;
}

// The manager's own lookup goes first and hub_row is the fallback; an id neither knows has total
// 0, so callers need no error path.
std::uint64_t total_of(std::string_view id) {
    const ModelRow* row = downloadable_row(id);
    if (!row) row = hub_row(id);
    return row ? shown_total(*row) : 0;
}

}  // namespace

// Gives a name and an optional detail even for an id that no lookup knows, so a row can still be
// shown once its model has left the catalogue or lost its pin.
std::pair<std::string, std::optional<std::string>> row_label(std::string_view id) {
    const ModelRow* row = catalogue::find(id);
    if (!row) row = hub::pinned(id);
    if (!row)
        for (const auto& r : images::catalogue::picture_model_rows())
            if (r.id == id) {
                row = &r;
                break;
            }
    if (row) {
        // Ids with the hub prefix are named from the file, with repository and quantisation as
        // detail; other known rows carry a ready name and need no detail.
        if (id.starts_with("hf--")) return {display_name(row->filename), hub_detail(row->repo, row->quant)};
        return {row->name, std::nullopt};
    }
    std::string_view last = id;
    // Keeps what follows the last "--": "hf--a--b" gives "b". With nothing after it, as in "a--"
    // (at is 1 and 1 + 2 is not below 3), the whole id is used rather than an empty name.
    if (std::size_t at = id.rfind("--"); at != std::string_view::npos && at + 2 < id.size()) last = id.substr(at + 2);
    return {display_name(last), hub_detail_from_id(id)};
}

// Speed and Wi-Fi waiting are not part of a DownloadState, so they are left for on_event and
// view_for to fill in.
DownloadView DownloadView::from_state(std::string_view id, const DownloadState& state, std::uint64_t row_total) {
    DownloadView v;
    v.id = std::string(id);
    v.model_id = v.id;
    std::tie(v.name, v.detail) = row_label(id);
    v.total = row_total;
    switch (state.tag) {
        // An id waiting for Wi-Fi may have no state in the manager yet; it shows as "queued", and
        // waiting_for tells it apart.
        case Tag::NotStarted:
        case Tag::Queued: v.state = "queued"; break;
        case Tag::Downloading:
            v.state = "running";
            v.received = state.done;
            // The running job's own total replaces the row's, which can be 0 where the listed size
            // is only an estimate.
            v.total = state.total;
            break;
        case Tag::Paused:
            v.state = "paused";
            // A paused state carries only the bytes done, so the total stays the one passed in.
            v.received = state.done;
            break;
        case Tag::Verifying:
        case Tag::Installing:
            v.state = "verifying";
            // These states carry no byte counts; received is set to the full total so the row
            // stays at its end while the files are checked and installed.
            v.received = row_total;
            break;
        case Tag::Installed:
            v.state = "done";
            v.received = row_total;
            break;
        case Tag::Failed:
            v.state = "failed";
            v.error = std::string(sentence(state.reason));
            v.failure = state.reason;
            if (state.reason == StopReason::not_a_file)
                v.found = std::string(kind_name(state.found.value_or(NotRegularKind::other)));
            if (state.reason == StopReason::network) {
                // A network failure recorded with the default count of 0 is shown as the first
                // try, so the row reads 1 of 6 and not 0 of 6.
                v.tries = std::max<std::uint32_t>(state.tries, 1);
                v.max_tries = kNetworkTries;
            }
            break;
        case Tag::Cancelled: v.state = "cancelled"; break;
    }
    return v;
}

// Every key is written each time, with null for an absent optional, so the reader need not tell a
// missing key from an empty one.
json::Value to_json(const DownloadView& v) {
    auto text = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
    json::Value o = json::Value::object();
    o["id"] = v.id;
    o["modelId"] = v.model_id;
    o["name"] = v.name;
    o["displayName"] = shown_model_name(v.model_id, v.name);
    o["detail"] = text(v.detail);
    o["received"] = v.received;
    o["total"] = v.total;
    o["bytesPerSec"] = v.bytes_per_sec;
    o["state"] = v.state;
    o["error"] = text(v.error);
    o["failure"] = v.failure ? to_json(*v.failure) : json::Value(nullptr);
    o["found"] = text(v.found);
    o["waitingFor"] = text(v.waiting_for);
    o["tries"] = std::uint64_t{v.tries};
    o["maxTries"] = std::uint64_t{v.max_tries};
    return o;
}

namespace {

// Stands in until set_meter is called: with it, wait_for_wifi starts a download at once and
// release_wifi_waiters is never held back.
class OnlineMeter final : public NetworkMeter {
public:
    bool is_metered() override { return false; }
    bool is_online() override { return true; }
};

}  // namespace

// Held by shared_ptr so the manager's listener can keep a weak reference. Where two of these locks
// nest, wifi_lock is taken before wifi_file_lock; keep that order.
struct DownloadsHub::Shared {
    struct Tracked {
        DownloadView view;
        // When a row last went to the sinks; the sample fields below are separate because speed is
        // measured over a longer span than the one between sends.
        std::optional<Clock::time_point> last_sent;
        std::uint64_t sample_bytes = 0;
        std::optional<Clock::time_point> sample_at;
    };
    DownloadClock clock;
    std::mutex tracked_lock;
    std::map<std::string, Tracked, std::less<>> tracked;
    std::mutex meter_lock;
    std::shared_ptr<NetworkMeter> meter = std::make_shared<OnlineMeter>();
    std::mutex sinks_lock;
    std::vector<std::shared_ptr<DownloadSink>> sinks;
    std::mutex wifi_lock;
    // Ids in the order they were added, without duplicates: those who add to it look for the id
    // first, under wifi_lock.
    std::vector<std::string> wifi;
    std::mutex wifi_file_lock;
    fs::path wifi_file;

    // A sink stays subscribed for as long as its send returns true. The sinks run under
    // sinks_lock, which is not recursive, so a sink must not subscribe another or cause a row to
    // be sent on the same thread.
    void send(const DownloadView& row) {
        std::lock_guard guard(sinks_lock);
        std::erase_if(sinks, [&](const std::shared_ptr<DownloadSink>& sink) { return !sink->send(row); });
    }

    // Called with wifi_lock held. A list that cannot be written is said as
    // what sits at its temporary's name, or as unsaved: its caller puts the
    // list held back as it was, so it stays the list the next start reads.
    Result<> save_wifi_locked() {
        fs::path path;
        {
            std::lock_guard guard(wifi_file_lock);
            path = wifi_file;
        }
        // Written, renamed and removed through the data folder's descriptor,
        // never through a link at the list's name or its temporary's.
        std::error_code ec;
        // The error is not examined here; whether the folder can be used is decided by the open
        // that follows.
        fs::create_directories(path.parent_path(), ec);
        auto folder = durable_file::Folder::open(path.parent_path());
        const std::string name = path.filename().string();
        // An empty list is stored as no file at all, so saving it means removing the file.
        if (wifi.empty()) {
            if (folder && ::unlinkat(folder->fd(), name.c_str(), 0) == 0) return {};
            // errno is read straight after the failed unlinkat, before another call can change it;
            // without a folder the reason is that of the open.
            const std::error_code why = folder ? std::error_code(errno, std::generic_category()) : folder.error();
            // Nothing to remove is already the wanted result, whether the list or its whole folder
            // is absent.
            if (why == std::errc::no_such_file_or_directory) return {};
            return std::unexpected(CoreError::storage(
                fmt::format("the list of downloads waiting for Wi-Fi could not be removed: {}", why.message())));
        }
        if (!folder) return std::unexpected(CoreError::storage("the list of downloads waiting for Wi-Fi could not be written"));
        // Dropping the last 4 of 17 characters leaves "wifi-waiting.", so the temporary is
        // "wifi-waiting.json.tmp". It sits in the list's own folder, which lets the rename replace
        // the list in one step.
        const std::string temporary = std::string(wifi_name.substr(0, wifi_name.size() - 4)) + "json.tmp";
        const std::string text = json::dump(json::string_list_json(wifi));
        // Never waited on nor written through: what sits at the name is checked first.
        auto written = write_regular_file_in(folder->fd(), temporary,
                                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        // Returned before the clean-up below: what sits at the temporary's name was not written
        // here, so it is left in place and its kind is reported.
        if (!written && is_not_a_file(written.error().kind)) return std::unexpected(CoreError(errors::NotAFile{written.error().kind}));
        if (!written) {
            ::unlinkat(folder->fd(), temporary.c_str(), 0);
            return std::unexpected(CoreError::storage("the list of downloads waiting for Wi-Fi could not be written"));
        }
        // Until this succeeds the old list is untouched, so a failure at any earlier step still
        // leaves the previous list to be read.
        if (::renameat(folder->fd(), temporary.c_str(), folder->fd(), name.c_str()) != 0) {
            ::unlinkat(folder->fd(), temporary.c_str(), 0);
            return std::unexpected(CoreError::storage("the list of downloads waiting for Wi-Fi could not be put in place"));
        }
        return {};
    }

    // Whether the id was waiting; a list that could not be saved without it
    // keeps it, and says why.
    Result<bool> drop_wifi(std::string_view id) {
        std::lock_guard guard(wifi_lock);
        auto it = std::find(wifi.begin(), wifi.end(), id);
        if (it == wifi.end()) return false;
        // The position is kept as an index because erase invalidates the iterator. Dropping "b"
        // from a, b, c leaves a, c; if the save fails, inserting at index 1 restores a, b, c in
        // the same order.
        const auto at = it - wifi.begin();
        std::string dropped = std::move(*it);
        wifi.erase(it);
        if (auto saved = save_wifi_locked(); !saved) {
            wifi.insert(wifi.begin() + at, std::move(dropped));
            return std::unexpected(saved.error());
        }
        return true;
    }
    bool is_waiting(std::string_view id) {
        std::lock_guard guard(wifi_lock);
        return std::find(wifi.begin(), wifi.end(), id) != wifi.end();
    }

    // Runs on whichever thread the manager reports from. The row is built before tracked_lock is
    // taken, so no catalogue lookup happens under it.
    void on_event(const DownloadEvent& event) {
        const std::uint64_t total = total_of(event.id);
        DownloadView row = DownloadView::from_state(event.id, event.state, total);
        bool send_it = false;
        {
            std::lock_guard guard(tracked_lock);
            const auto now = clock();
            // A new entry already holds this row, so comparing it with the row would find no
            // change; the fresh flag is what gets a first event sent at once.
            auto [it, fresh] = tracked.try_emplace(event.id, Tracked{row});
            Tracked& t = it->second;
            bool changed = true;
            if (event.state.tag == Tag::Downloading) {
                if (!t.sample_at) {
                    t.sample_bytes = row.received;
                    // Under half a second since the sample, the last speed is repeated, as a rate
                    // over so short a span would jump about. A clock reading earlier than the
                    // sample is treated the same way, which keeps the span below from being
                    // negative.
                    t.sample_at = now;
                } else if (now < *t.sample_at || now - *t.sample_at < std::chrono::milliseconds(500)) {
                    row.bytes_per_sec = t.view.bytes_per_sec;
                } else {
                    const double seconds = std::chrono::duration<double>(now - *t.sample_at).count();
                    // With 10,000,000 bytes at the sample and 13,000,000 half a second later,
                    // 3,000,000 / 0.5 gives 6,000,000 bytes a second. If received has gone down,
                    // growth counts as 0 instead of wrapping round; seconds is at least 0.5, so
                    // the division is sound.
                    const std::uint64_t grown = row.received > t.sample_bytes ? row.received - t.sample_bytes : 0;
                    row.bytes_per_sec = static_cast<std::uint64_t>(std::llround(static_cast<double>(grown) / seconds));
                    t.sample_bytes = row.received;
                    t.sample_at = now;
                }
                changed = fresh ? true : (t.view.state != row.state || t.view.error != row.error);
            } else {
                // Forgets the sample when the transfer is not running, so time spent paused is not
                // averaged into the speed after a resume.
                t.sample_at.reset();
            }
            // Stored even when the row is not sent, because view_for reads the latest speed from
            // here and list checks that an entry exists.
            t.view = row;
            // Only plain progress is held back. With events at 0, 100 and 260 ms, the first is
            // sent, the second is not and the third is, being 260 ms after the last one sent; a
            // new state or error goes out regardless.
            if (changed || !t.last_sent || (now >= *t.last_sent && now - *t.last_sent >= std::chrono::milliseconds(250))) {
                send_it = true;
                t.last_sent = now;
            }
        }
        // Sent after tracked_lock is released, so a sink may call list, which takes that lock.
        if (send_it) send(row);
    }
};

DownloadsHub::DownloadsHub(const fs::path& data_folder, egress::SharedTransport transport)
    : DownloadsHub(data_folder, std::move(transport), DownloadsHubParts{}) {}

DownloadsHub::DownloadsHub(const fs::path& data_folder, egress::SharedTransport transport, DownloadsHubParts parts)
    : shared_(std::make_shared<Shared>()) {
    // Set before the manager is built, since the manager gets a copy of this clock and its
    // listener may use Shared from then on.
    shared_->clock = parts.clock ? parts.clock : DownloadClock([] { return Clock::now(); });
    shared_->wifi_file = data_folder / wifi_name;
    std::weak_ptr<Shared> weak = shared_;
    manager_ = std::make_unique<DownloadManager>(
        data_folder, DownloadManagerParts{std::move(transport), std::move(parts.probe),
                                          [weak](const DownloadEvent& event) {
                                              if (auto s = weak.lock()) s->on_event(event);
                                          },
                                          tuning_from_environment(parts.tuning), shared_->clock});
}

// The manager goes first, while Shared is still alive, so the events it reports as it pauses its
// job and waits for its worker still reach the sinks.
DownloadsHub::~DownloadsHub() { manager_.reset(); }

DownloadManager& DownloadsHub::manager() { return *manager_; }

namespace {

// Call it without wifi_lock or tracked_lock held, because it takes both, one after the other. The
// state comes fresh from the manager; only the speed comes from the last tracked event.
DownloadView view_for(DownloadsHub::Shared& s, DownloadManager& manager, std::string_view id) {
    DownloadView row = DownloadView::from_state(id, manager.status(id), total_of(id));
    if (row.state == "running") {
        std::lock_guard guard(s.tracked_lock);
        if (auto it = s.tracked.find(id); it != s.tracked.end()) row.bytes_per_sec = it->second.view.bytes_per_sec;
    }
    if (s.is_waiting(id)) row.waiting_for = "wifi";
    return row;
}

}  // namespace

Result<DownloadView> DownloadsHub::start(std::string_view id) {
    // The manager is asked before the waiting list is touched, so an id it refuses keeps its place
    // there.
    switch (manager_->enqueue(id)) {
        case EnqueueOutcome::Queued:
            // Started now, and once installed passed over by the next start's
            // list, so a list left unsaved here waits on nothing.
            (void)shared_->drop_wifi(id);
            return view_for(*shared_, *manager_, id);
        case EnqueueOutcome::AlreadyInstalled: return std::unexpected(refusal("this model is already installed"));
        case EnqueueOutcome::Unknown: break;
    }
    return std::unexpected(not_downloadable(id));
}

Result<DownloadView> DownloadsHub::wait_for_wifi(std::string_view id) {
    if (!hub_row(id)) return std::unexpected(not_downloadable(id));
    // On an unmetered network there is nothing to wait for, so the result may be a row that is
    // already queued or running.
    if (!is_metered()) return start(id);
    // Checked here because the manager, which would report an installed model itself, is not asked
    // until the wait is over.
    if (ModelRegistry(manager_->dirs().root).get(id)) return std::unexpected(refusal("this model is already installed"));
    {
        std::lock_guard guard(shared_->wifi_lock);
        if (std::find(shared_->wifi.begin(), shared_->wifi.end(), id) == shared_->wifi.end()) {
            shared_->wifi.emplace_back(id);
            if (auto saved = shared_->save_wifi_locked(); !saved) {
                // wifi_lock has been held since the push, so the last element is still this id,
                // and popping it makes memory match the list on disk again.
                shared_->wifi.pop_back();
                return std::unexpected(saved.error());
            }
        }
    }
    DownloadView row = view_for(*shared_, *manager_, id);
    // The manager knows nothing of the wait and reports no event for it, so the row is sent from
    // here.
    shared_->send(row);
    return row;
}

Result<DownloadView> DownloadsHub::pause(std::string_view id) {
    if (!hub_row(id)) return std::unexpected(not_downloadable(id));
    // Taken off the waiting list first, or release_wifi_waiters would later start what was just
    // paused. If the list cannot be saved, the error is returned and the manager is not asked to
    // pause.
    TRY(shared_->drop_wifi(id));
    manager_->pause(id);
    return view_for(*shared_, *manager_, id);
}

Result<DownloadView> DownloadsHub::cancel(std::string_view id) {
    if (!hub_row(id)) return std::unexpected(not_downloadable(id));
    const bool removed = TRY(shared_->drop_wifi(id));
    manager_->cancel(id);
    DownloadView row = view_for(*shared_, *manager_, id);
    // Leaving the waiting list is no event of the manager's, so sinks are told here; an id that
    // was not waiting gets no extra row.
    if (removed) shared_->send(row);
    return row;
}

Result<> DownloadsHub::delete_partial(std::string_view id) {
    if (!hub_row(id)) return std::unexpected(not_downloadable(id));
    // Asked of the registry and not of the state, since a model installed in an earlier run may
    // have no state in the manager.
    if (ModelRegistry(manager_->dirs().root).get(id))
        return std::unexpected(refusal(fmt::format("{} is a whole model; remove it from your library instead", id)));
    // Only a download that has stopped is handed to cancel; one that is queued, running or
    // finishing is refused with the reason, so nothing is taken from under the worker.
    switch (manager_->status(id).tag) {
        case Tag::Paused:
        case Tag::Failed:
        case Tag::Cancelled: manager_->cancel(id); return {};
        case Tag::Verifying:
        case Tag::Installing: return std::unexpected(refusal("that download is finishing now; wait for it"));
        case Tag::Queued:
        case Tag::Downloading: return std::unexpected(refusal("that download is still running; pause it first"));
        case Tag::NotStarted:
        case Tag::Installed: break;
    }
    return std::unexpected(refusal("there is no part file to remove"));
}

void DownloadsHub::forget(std::string_view id) {
    // The model is gone: the next start's list passes over an id it cannot download.
    (void)shared_->drop_wifi(id);
    {
        std::lock_guard guard(shared_->tracked_lock);
        // Without its tracked entry a cancelled download also disappears from list.
        if (auto it = shared_->tracked.find(id); it != shared_->tracked.end()) shared_->tracked.erase(it);
    }
    manager_->forget(id);
}

std::vector<DownloadView> DownloadsHub::list() {
    // Pins are restored once at start (reload_pins), never here: a reload
    // would drop the pin of a queued download that has no bytes yet.
    std::vector<DownloadView> out;
    auto consider = [&](const ModelRow& row) {
        const DownloadState state = manager_->status(row.id);
        if (state.tag == Tag::NotStarted || state.tag == Tag::Installed) return;
        // A cancelled download is listed only if this hub has seen an event for it and it has not
        // been forgotten since; tracked is never saved, so such rows do not outlive a restart.
        if (state.tag == Tag::Cancelled) {
            std::lock_guard guard(shared_->tracked_lock);
            if (!shared_->tracked.contains(row.id)) return;
        }
        out.push_back(view_for(*shared_, *manager_, row.id));
    };
    for (const auto& row : catalogue::chat_rows()) consider(row);
    for (const auto& row : catalogue::embedding_rows()) consider(row);
    for (const ModelRow* row : hub::pinned_rows()) consider(*row);
    // Adds waiting ids that consider passed over for having no state in the manager, and skips
    // those already listed. wifi_waiting returns a copy, so wifi_lock is free when view_for needs
    // it.
    for (const auto& id : wifi_waiting())
        if (std::none_of(out.begin(), out.end(), [&](const DownloadView& v) { return v.id == id; }))
            out.push_back(view_for(*shared_, *manager_, id));
    return out;
}

// A new sink gets only rows sent from now on; the current ones come from list.
void DownloadsHub::subscribe(std::shared_ptr<DownloadSink> sink) {
    std::lock_guard guard(shared_->sinks_lock);
    shared_->sinks.push_back(std::move(sink));
}

// The meter must not be null, as it is called without a check. Its methods run under meter_lock,
// so they must not call back into the hub's meter functions.
void DownloadsHub::set_meter(std::shared_ptr<NetworkMeter> meter) {
    std::lock_guard guard(shared_->meter_lock);
    shared_->meter = std::move(meter);
}

bool DownloadsHub::is_metered() {
    std::lock_guard guard(shared_->meter_lock);
    return shared_->meter->is_metered();
}

bool DownloadsHub::is_online() {
    std::lock_guard guard(shared_->meter_lock);
    return shared_->meter->is_online();
}

std::vector<std::string> DownloadsHub::wifi_waiting() {
    std::lock_guard guard(shared_->wifi_lock);
    return shared_->wifi;
}

std::size_t DownloadsHub::release_wifi_waiters() {
    if (is_metered() || !is_online()) return 0;
    std::vector<std::string> ids;
    {
        std::lock_guard guard(shared_->wifi_lock);
        // The list is emptied in one step under the lock, so two releases at once cannot both
        // start the same id. start takes wifi_lock itself, which is why the loop runs after this
        // block.
        ids.swap(shared_->wifi);
        // Each is started now, and passed over by the next start's list once installed.
        (void)shared_->save_wifi_locked();
    }
    std::size_t started = 0;
    // Only ids the manager accepts are counted; one that start turns down is not put back on the
    // list.
    for (const auto& id : ids)
        if (start(id)) ++started;
    return started;
}

std::size_t DownloadsHub::restore_wifi_waiting() {
    fs::path path;
    {
        std::lock_guard guard(shared_->wifi_file_lock);
        path = shared_->wifi_file;
    }
    std::vector<std::string> ids;
    {
        // A short list of ids: anything but a file of its size at the name reads as none.
        std::string text;
        // Read through no link at its name, as it is written.
        if (auto read = read_regular_file_under(path.parent_path(), path.filename(), 1 << 20)) text.assign(read->bytes.begin(), read->bytes.end());
        // A file that is missing, larger than 1 MiB or not a JSON list of strings leaves ids
        // empty, so the start goes on with nothing restored.
        if (auto doc = json::parse(text); doc && doc->is_array())
            if (auto list = json::read_string_list(*doc)) ids = std::move(*list);
    }
    const ModelRegistry registry(manager_->dirs().root);
    std::lock_guard guard(shared_->wifi_lock);
    for (const auto& id : ids) {
        // A hub row is found only while it is pinned, so pins have to be back before this runs or
        // its id is dropped. With a, b, a in the file and b installed, only one a is kept and the
        // result is 1.
        if (!hub_row(id) || registry.get(id)) continue;
        if (std::find(shared_->wifi.begin(), shared_->wifi.end(), id) != shared_->wifi.end()) continue;
        shared_->wifi.push_back(id);
    }
    // The list read is the list held; rewriting it only drops what was passed over.
    (void)shared_->save_wifi_locked();
    // Counts the whole list held, including ids that were added before the restore.
    return shared_->wifi.size();
}

// Passing the known ids keeps the pin of a download that is queued but has no bytes on disk yet.
Result<> DownloadsHub::reload_pins() { return models::reload_pins(manager_->dirs(), manager_->known_ids()); }
std::size_t DownloadsHub::cancel_all() { return manager_->cancel_all(); }
std::size_t DownloadsHub::resume_after_network_loss() { return manager_->resume_after_network_loss(); }

}  // namespace tolvar::models
