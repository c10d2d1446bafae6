// The download indication on the desktop: the coordinator behind the managed
// KeepAliveState, and its updates shown as the progress of the app's
// launcher entry (com.canonical.Unity.LauncherEntry), which docks and panels
// draw on the app's icon. While it is shown, the computer is kept awake.
//
// One rule: the state's lock is held for the coordinator's step only; the
// launcher signal goes out after it, and is dropped while there is no main
// window.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "download_keepalive/coordinator.h"
#include "ipc/host.h"

namespace tolvar::download_keepalive {

// Managed state.
struct KeepAliveState {
    std::mutex mutex;
    Coordinator coordinator;
};

inline constexpr std::string_view launcher_app_uri = "application://tolvar.desktop";
inline constexpr std::string_view launcher_path = "/app/tolvar/LauncherEntry";

void start(ipc::Host& app, std::string_view id, std::string_view display_name);
void progress(ipc::Host& app, std::string_view id, std::string_view display_name, std::uint64_t done,
              std::uint64_t total);
void verifying(ipc::Host& app, std::string_view id, std::string_view display_name, std::uint64_t size);
void finish(ipc::Host& app, std::string_view id);
// Ends every download (app exit).
void stop(ipc::Host& app);

// One download's entry: open from its start until its first final record
// ("done", "failed", "paused" or "cancelled") or its end, finished once.
class Entry {
public:
    Entry(ipc::Host& app, std::string key, std::string label);
    ~Entry() { finish(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The download's record as its store reports it.
    void on(std::string_view state, std::uint64_t done, std::uint64_t total);
    void finish();
    const std::string& key() const { return key_; }

private:
    ipc::Host& app_;
    std::string key_;
    std::string label_;
    bool finished_ = false;
};

// The launcher has no indeterminate bar: an indeterminate summary shows
// full while checking and empty while the size is missing.
struct LauncherProgress {
    double progress = 0;  // 0 to 1
    bool visible = false;
};
LauncherProgress launcher_progress(const KeepAliveUpdate& update);

void apply(const KeepAliveUpdate& update);

}  // namespace tolvar::download_keepalive
