// The SDK tool server of tests/support/peers as a child process: https on
// 127.0.0.1 with a test CA of its own, reached through TOLVAR_TEST_HUB.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::testing {

class McpPeer {
public:
    // Starts the peer (a failure fails the calling test) and points the
    // process's test seam (TOLVAR_TEST_HUB, TOLVAR_TEST_CA_FILE) at it; once
    // it is gone the seam goes back to what it was (a stopped peer keeps it,
    // so its connections are refused).
    explicit McpPeer(const std::filesystem::path& folder);
    ~McpPeer();
    McpPeer(const McpPeer&) = delete;
    McpPeer& operator=(const McpPeer&) = delete;

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    // Forgets every session; true once the peer said so.
    bool end_sessions();
    // One entry per request it received: {"host","method","session","arguments"}.
    std::vector<::tolvar::json::Value> requests() const;
    // Stops it; later connections are refused.
    void stop();

private:
    bool read_line(std::string& line, int timeout_ms);
    void restore_seam();

    // The seam's variables as they were before this peer; nullopt: unset.
    std::optional<std::string> hub_before_, ca_before_;
    bool seam_set_ = false;

    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    std::string buffered_;
    std::filesystem::path log_;
    std::uint16_t port_ = 0;
};

}  // namespace tolvar::testing
