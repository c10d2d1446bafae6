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
// payload) and {"op": "reload"}. Server: {"ready": true}, then
// {"id": n, "ok": v} / {"id": n, "err": v} and {"channel": c, "frame": f}.
#pragma once

#include <filesystem>
#include <memory>

#include "core_error.h"
#include "ipc/transport.h"

namespace tolvar::ipc {

inline constexpr const char* headless_dir_variable = "TOLVAR_TEST_IPC_DIR";
inline constexpr const char* headless_socket_name = "ipc.sock";
inline constexpr const char* headless_token_name = "token";

class HeadlessTransport : public Transport {
public:
    // Creates the folder (0700; an existing one must be ours and 0700),
    // writes a fresh token (0600) and listens.
    static Result<std::unique_ptr<HeadlessTransport>> start(Host& host, const std::filesystem::path& folder);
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
