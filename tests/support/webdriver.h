// A small WebDriver client for end-to-end tests of the real app window.
//
// Starts the tolvar program (with "--automation", which the app needs before
// it allows the driver in) and WebKitWebDriver, each on a loopback port held
// for this session, with the environment the test gives; waits until each
// listens, then opens a session on the app and speaks plain HTTP/1.1 to the
// driver over a socket. Screenshots land under the build tree's
// test-artifacts folder.
//
// The harness starts the app itself rather than let the driver do it: the
// driver picks the app's inspector port by asking the system for a free one
// and letting it go, and waits on it for as long as the app lives. On a
// loaded machine another program's socket could be given that port before
// the app bound it, and the session was then never made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/reserved_port.h"

namespace tolvar::testing {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One request to 127.0.0.1:port; status 0 when nothing answered.
HttpAnswer http_request(int port, const std::string& method, const std::string& path, const std::string& body = {});

// The tolvar program of this build tree.
std::filesystem::path app_program();
// A wait status in words: "exited with status 1", "was ended by signal 9".
std::string how_it_ended(int status);

// Folder for screenshots and other artifacts of the named test group.
std::filesystem::path artifact_folder(const std::string& group);

class WebDriverSession {
public:
    struct Options {
        std::vector<std::string> app_args;         // besides "--automation"
        std::map<std::string, std::string> env;    // added to the driver's (and so the app's)
    };

    // Starts the driver and a session; fails the calling test when either
    // does not come up.
    explicit WebDriverSession(const Options& options);
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    bool ok() const { return !session_.empty(); }
    const std::string& error() const { return error_; }

    // Wall-clock milliseconds just before the session (and so the app) was
    // asked to start.
    double launch_epoch_ms() const { return launch_epoch_ms_; }

    // Runs script (a function body) in the page; answers its value, or
    // nothing when the driver reported an error.
    std::optional<nlohmann::json> execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Runs script with a callback as its last argument.
    std::optional<nlohmann::json> execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    // Polls script until it answers true or the time is up.
    bool wait_for(const std::string& script, std::chrono::milliseconds limit);

    // Saves a PNG of the window; answers whether it was written.
    bool screenshot(const std::filesystem::path& file);

    HttpAnswer command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

    // The app's process id.
    pid_t app_pid() const { return app_; }

private:
    ReservedPort driver_port_;
    ReservedPort inspector_port_;  // where the app waits for the driver
    pid_t driver_ = -1;
    pid_t app_ = -1;
    int port_ = 0;
    std::string session_;
    std::string error_;
    double launch_epoch_ms_ = 0;
};

// A session's options for an app whose data folder lives under data_home.
// Unless fresh, the folder is made first with the terms accepted and the
// first run done (through the tool), so the window opens on the chat.
WebDriverSession::Options options_with_data_home(const std::filesystem::path& data_home, bool fresh = false);

// Whether the page finished loading with its bridge in place, within limit.
bool bridge_ready(WebDriverSession& s, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Whether start-up published its report within limit. The window opens on
// the chat a moment before that, and until then every write is refused as
// "still starting": a walk waits for this before its first write.
bool started_up(WebDriverSession& s, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Calls a command, or a framework service, through the page's bridge as the
// page's command client does; answers {"ok": value} or {"err": value}, or
// the text "no answer" when the script failed.
nlohmann::json call_bridge(WebDriverSession& s, const std::string& command,
                           const nlohmann::json& args = nlohmann::json::object());

}  // namespace tolvar::testing
