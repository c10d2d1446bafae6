// The headless transport: the command road over a UNIX socket, for tests
// and developer tools. It exists only in builds with test hooks and runs
// only when the variable TOLVAR_TEST_IPC_DIR names its folder.
//
// One rule: a connection is served only after it proves the random token
// written beside the socket (constant-time compare) and comes from our own
// user; then every call passes the same permission and lock checks as a
// page's.
//
// Lines of JSON, one per message. Client: {"token": t, "window": w} first,
// then {"id": n, "cmd": c, "args": {…}} (or "bytes": [..] for a raw
// payload) and {"op": "reload"}. Server: {"ready": true} (or
// {"error": "refused"} / {"error": "busy"} and the connection closes), then
// {"id": n, "ok": v} / {"id": n, "err": v} and {"channel": c, "frame": f}. A
// line that is no call is answered {"id": n or null, "err": "invalid message: …"}.
//
// Outside input is bounded before it costs anything: the hello is small and
// must arrive in a few seconds, only a few connections may wait to prove the
// token at once, and a frame that stops arriving half-way closes its
// connection. A finished connection releases its descriptor and thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "core_error.h"
#include "ipc/transport.h"

namespace tolvar::ipc {

inline constexpr const char* headless_dir_variable = "TOLVAR_TEST_IPC_DIR";
inline constexpr const char* headless_socket_name = "ipc.sock";
inline constexpr const char* headless_token_name = "token";

struct HeadlessLimits {
    std::size_t hello_bytes = 4096;
    std::chrono::milliseconds hello_time{5000};
    // Connections accepted that have not yet proved the token; more are
    // turned away at once.
    std::size_t unauthenticated = 8;
    std::size_t frame_bytes = 64u << 20;
    // A frame begun and not finished within this long closes the connection;
    // a connection idle between frames may stay.
    std::chrono::milliseconds frame_stall{30000};
    // A failed accept (no descriptor free) is tried again after this long.
    std::chrono::milliseconds accept_retry{100};
};

class HeadlessTransport : public Transport {
public:
    // Creates the folder (0700; an existing one must be ours and 0700),
    // writes a fresh token (0600) and listens.
    static Result<std::unique_ptr<HeadlessTransport>> start(Host& host, const std::filesystem::path& folder,
                                                            HeadlessLimits limits = {});
    // Starts only when the variable names a folder (and the build has test
    // hooks); otherwise nothing.
    static Result<std::unique_ptr<HeadlessTransport>> start_from_env(Host& host);

    ~HeadlessTransport() override;
    void stop() override;

    const std::filesystem::path& folder() const;

    struct Impl;

private:
    explicit HeadlessTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::ipc
