#include "knowledge/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <unordered_map>

#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "thread_name.h"

namespace tolvar::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The change set of a batch: one entry per path, at its last event's place.
void collapse(std::vector<FileEvent>& batch) {
    std::set<fs::path> seen;
    std::vector<FileEvent> out;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        if (it->overflow || seen.insert(it->path).second) out.push_back(std::move(*it));
    batch.assign(std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend()));
}

}  // namespace

struct FolderWatcher::State {
    db::SharedChatDb db;
    std::shared_ptr<engine::Embed> embed;
    WatchTiming timing;
    std::shared_ptr<WatchQueue> queue = std::make_shared<WatchQueue>();
    int inotify = -1;
    int wake = -1;

    // Shared by the reader (new directories) and the main thread (sync).
    std::mutex watches_mutex;
    std::unordered_map<int, fs::path> dirs;  // watch descriptor → directory
    std::set<fs::path> roots;                // the watched folders

    bool pending = false;  // main thread only
    std::atomic<std::uint64_t> syncs{0};

    ~State() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    // Watches dir and every directory under it (links not followed).
    bool watch_tree(const fs::path& dir) {
        std::lock_guard lock(watches_mutex);
        const int root = inotify_add_watch(inotify, dir.c_str(), watch_mask);
        if (root < 0) return false;
        dirs[root] = dir;
        std::vector<fs::path> stack{dir};
        std::size_t entries = 0;
        while (!stack.empty() && entries < kWalkEntryLimit) {
            const fs::path at = std::move(stack.back());
            stack.pop_back();
            std::error_code ec;
            for (fs::directory_iterator it(at, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (++entries > kWalkEntryLimit) break;
                std::error_code sec;
                if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
                const int wd = inotify_add_watch(inotify, it->path().c_str(), watch_mask);
                if (wd >= 0) dirs[wd] = it->path();
                stack.push_back(it->path());
            }
        }
        return true;
    }

    // Drops the watches under path that no other watched folder still needs.
    void unwatch_under(const fs::path& path, bool keep_other_roots) {
        std::lock_guard lock(watches_mutex);
        for (auto it = dirs.begin(); it != dirs.end();) {
            bool needed = false;
            if (keep_other_roots)
                for (const auto& root : roots)
                    if (root != path && lies_under(root, it->second)) needed = true;
            if (lies_under(path, it->second) && !needed) {
                inotify_rm_watch(inotify, it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    void sync() {
        struct Count {
            std::atomic<std::uint64_t>& n;
            ~Count() { n.fetch_add(1); }
        } count{syncs};
        auto listed = db->with_conn([](db::Connection& conn) { return list_folders(conn); });
        if (!listed) return;
        std::set<fs::path> wanted;
        for (const auto& folder : *listed)
            if (folder.watching && !folder.gone) wanted.insert(fs::path(folder.path));
        std::vector<fs::path> added, dropped;
        {
            std::lock_guard lock(watches_mutex);
            for (const auto& path : wanted)
                if (!roots.contains(path)) added.push_back(path);
            for (const auto& path : roots)
                if (!wanted.contains(path)) dropped.push_back(path);
        }
        for (const auto& path : added)
            if (watch_tree(path)) {
                std::lock_guard lock(watches_mutex);
                roots.insert(path);
            }
        for (const auto& path : dropped) {
            {
                std::lock_guard lock(watches_mutex);
                roots.erase(path);
            }
            unwatch_under(path, true);
        }
    }

    void apply(std::vector<FileEvent> batch) {
        collapse(batch);
        auto listed = db->with_conn([](db::Connection& conn) { return list_folders(conn); });
        if (!listed || listed->empty()) return;
        std::size_t applied = 0;
        for (const auto& event : batch) {
            // A quit does not wait for the rest of a long batch.
            if (queue->closed()) return;
            if (event.overflow) {
                for (const auto& folder : *listed)
                    if (folder.watching && !folder.gone && rewalk_folder(*db, folder.id, embed.get())) ++applied;
                continue;
            }
            for (const auto& folder : *listed) {
                if (!folder.watching || folder.gone || !lies_under(fs::path(folder.path), event.path)) continue;
                if (apply_file_event(*db, folder.id, event.path, event.deleted, embed.get())) ++applied;
                break;
            }
        }
        if (applied > 0) pending = true;
    }

    void run_idle_job() {
        if (pending) (void)db->with_conn([](db::Connection& conn) { return run_contextual_job(conn); });
        pending = false;
    }

    void main_loop() {
        thread_name::set_current("tolvar-folder-watch");
        sync();
        pending = db->with_conn([](db::Connection& conn) { return context_pending(conn); }).value_or(false);
        WatchMessage message;
        while (true) {
            const auto got = queue->pop_until(std::chrono::steady_clock::now() + timing.idle, message);
            if (got == WatchQueue::Wait::closed) return;
            if (got == WatchQueue::Wait::timeout) {
                run_idle_job();
                continue;
            }
            if (std::holds_alternative<Refresh>(message)) {
                sync();
                continue;
            }
            if (std::holds_alternative<Indexed>(message)) {
                sync();
                pending = true;
                continue;
            }
            std::vector<FileEvent> batch{std::get<FileEvent>(std::move(message))};
            std::optional<WatchMessage> ended_by;
            while (true) {
                const auto more = queue->pop_until(std::chrono::steady_clock::now() + timing.quiet, message);
                if (more == WatchQueue::Wait::closed) return;
                if (more == WatchQueue::Wait::timeout) break;
                if (auto* event = std::get_if<FileEvent>(&message)) {
                    batch.push_back(std::move(*event));
                    continue;
                }
                ended_by = std::move(message);
                break;
            }
            apply(std::move(batch));
            if (ended_by) {
                sync();
                if (std::holds_alternative<Indexed>(*ended_by)) pending = true;
            }
        }
    }

    void read_loop() {
        thread_name::set_current("tolvar-folder-events");
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
        while (true) {
            fds[0].revents = fds[1].revents = 0;
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const auto n = ::read(inotify, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                handle(*event);
            }
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            queue->push(FileEvent{{}, false, true});
            return;
        }
        fs::path path;
        {
            std::lock_guard lock(watches_mutex);
            auto it = dirs.find(event.wd);
            if (it == dirs.end()) return;
            if (event.mask & IN_IGNORED) {
                dirs.erase(it);
                return;
            }
            path = event.len > 0 ? it->second / event.name : it->second;
        }
        const bool dir = event.mask & IN_ISDIR;
        if (dir && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
            // Files made in it before its watch existed are found by the walk
            // this change asks for.
            (void)watch_tree(path);
        }
        if (dir && (event.mask & IN_MOVED_FROM)) unwatch_under(path, false);
        // A removed or moved-away directory is a change: its path is gone,
        // so applying it takes every row under it.
        const bool deleted = !dir && (event.mask & (IN_DELETE | IN_MOVED_FROM));
        queue->push(FileEvent{std::move(path), deleted, false});
    }
};

std::unique_ptr<FolderWatcher> FolderWatcher::start(db::SharedChatDb db, std::shared_ptr<engine::Embed> embed,
                                                    WatchTiming timing) {
    auto state = std::make_shared<State>();
    state->db = std::move(db);
    state->embed = std::move(embed);
    state->timing = timing;
    state->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->inotify < 0 || state->wake < 0) return nullptr;
    std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(state));
    install_watch_queue(state->queue);
    try {
        watcher->reader_ = std::thread([state] { state->read_loop(); });
        watcher->main_ = std::thread([state] { state->main_loop(); });
    } catch (const std::system_error&) {
        watcher->stop();
        return nullptr;
    }
    return watcher;
}

void FolderWatcher::stop() {
    if (!state_) return;
    clear_watch_queue(state_->queue);
    state_->queue->close();
    const std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
    if (main_.joinable()) main_.join();
    if (reader_.joinable()) reader_.join();
}

std::uint64_t FolderWatcher::syncs() const { return state_->syncs.load(); }

FolderWatcher::~FolderWatcher() { stop(); }

}  // namespace tolvar::knowledge
