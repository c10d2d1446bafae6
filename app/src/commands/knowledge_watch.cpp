// The one folder watcher of the process, owned here so the knowledge
// commands and the app's start and quit reach the same thread.
#include <cstdlib>
#include <mutex>

#include "commands/knowledge.h"
#include "knowledge/watch_signals.h"
#include "knowledge/watcher.h"

namespace tolvar::commands::knowledge {

namespace {

std::mutex watcher_mutex;
std::unique_ptr<tolvar::knowledge::FolderWatcher> watcher;
bool spawned = false;

tolvar::knowledge::WatchTiming timing() {
    tolvar::knowledge::WatchTiming out;
#ifdef TOLVAR_TEST_HOOKS
    // Tests shorten the quiet period and the idle wait.
    auto read = [](const char* name, std::chrono::milliseconds& into) {
        if (const char* value = std::getenv(name)) {
            char* end = nullptr;
            const long ms = std::strtol(value, &end, 10);
            if (end != value && *end == '\0' && ms > 0) into = std::chrono::milliseconds(ms);
        }
    };
    read("TOLVAR_TEST_FOLDER_QUIET_MS", out.quiet);
    read("TOLVAR_TEST_FOLDER_IDLE_MS", out.idle);
#endif
    return out;
}

}  // namespace

void spawn_watcher(db::SharedChatDb db, std::shared_ptr<engine::Embed> embed) {
    std::lock_guard lock(watcher_mutex);
    // Started already: the running watcher reads the folders again.
    if (spawned) {
        tolvar::knowledge::request_refresh();
        return;
    }
    spawned = true;
    watcher = tolvar::knowledge::FolderWatcher::start(std::move(db), std::move(embed), timing());
}

void stop_watcher() {
    std::unique_ptr<tolvar::knowledge::FolderWatcher> ending;
    {
        std::lock_guard lock(watcher_mutex);
        ending = std::move(watcher);
        spawned = false;
    }
    if (ending) ending->stop();
}

}  // namespace tolvar::commands::knowledge
