// The folder watcher "tolvar-folder-watch": keeps the index of watched
// knowledge folders in step with the files while the app runs. Every
// directory of a watched folder carries an inotify watch (new directories
// get theirs as they appear); events are gathered until a quiet period
// passes and then applied, and after a longer idle spell the contextual
// job fills the passages' prefixes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "db/chat_db.h"
#include "engine/embedding.h"
#include "knowledge/watch_signals.h"

namespace tolvar::knowledge {

struct WatchTiming {
    std::chrono::milliseconds quiet{750};
    std::chrono::milliseconds idle{30'000};
};

class FolderWatcher {
public:
    // Nothing when inotify or the threads cannot be had: the app runs
    // without a watcher and folders change only through the commands.
    static std::unique_ptr<FolderWatcher> start(db::SharedChatDb db, std::shared_ptr<engine::Embed> embed,
                                                WatchTiming timing = {});
    ~FolderWatcher();
    // Ends both threads; a batch being applied finishes first.
    void stop();
    // How many synchronisations of the watches have finished (each start,
    // Refresh and Indexed makes one), so a caller can wait for its signal.
    std::uint64_t syncs() const;

    struct State;

private:
    explicit FolderWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::thread main_;
    std::thread reader_;
};

}  // namespace tolvar::knowledge
