/*
 * Runs a node server as a child process and talks to it in lines over two pipes: commands go to
 * its stdin, answers come from its stdout. The constructor forks it, waits for a JSON line with
 * its port, and only then points the environment variables at it. Requests travel another way: the
 * child is given the path of a log file, which requests() reads. Stopping the child and restoring
 * the environment are separate steps, and the destructor does both.
 */
#include "support/mcp_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/fake_hub.h"

namespace tolvar::testing {

namespace fs = std::filesystem;

McpPeer::McpPeer(const fs::path& folder) {
    auto tls = write_test_tls(folder / "tls");
    log_ = folder / "peer-requests.jsonl";
    // Creates the log, or empties one left in the folder, before the child starts.
    std::ofstream(log_).flush();
    const fs::path peers = fs::path(TOLVAR_SOURCE_DIR) / "tests" / "support" / "peers";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        ADD_FAILURE() << "no pipes for the peer";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0), ::dup2(out[1], 1);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        // The child leaves through _exit so that it does not run the exit handlers or flush the
        // stdio buffers it inherited from the test program.
        if (::chdir(peers.c_str()) != 0) ::_exit(126);
        std::string script = (peers / "server.mjs").string();
        ::execlp("node", "node", script.c_str(), tls.cert.c_str(), tls.key.c_str(), log_.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]);
    // Stored before the fork result is checked, so that stop() closes both pipe ends even when no
    // child was started.
    to_child_ = in[1], from_child_ = out[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "the peer could not be started";
        return;
    }
    std::string line;
    // A return from here on leaves port_ at 0 and the environment untouched, while the destructor
    // still ends the child.
    if (!read_line(line, 15'000)) {
        ADD_FAILURE() << "the peer did not say its port (is node installed and tests/support/peers installed?)";
        return;
    }
    auto said = json::parse(line);
    if (!said || !said->contains("port")) {
        ADD_FAILURE() << "the peer said " << line;
        return;
    }
    port_ = (*said)["port"].get<std::uint16_t>();
    auto before = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // The old values must be read before the setenv calls below, and seam_set_ tells restore_seam
    // that there is something to put back.
    hub_before_ = before("TOLVAR_TEST_HUB"), ca_before_ = before("TOLVAR_TEST_CA_FILE");
    seam_set_ = true;
    ::setenv("TOLVAR_TEST_HUB", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ::setenv("TOLVAR_TEST_CA_FILE", tls.ca.c_str(), 1);
}

McpPeer::~McpPeer() {
    stop();
    restore_seam();
}

void McpPeer::restore_seam() {
    if (!seam_set_) return;
    seam_set_ = false;
    auto put = [](const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    };
    put("TOLVAR_TEST_HUB", hub_before_), put("TOLVAR_TEST_CA_FILE", ca_before_);
}

void McpPeer::stop() {
    // Closing the pipe gives the child end of input, which is its signal to leave, so this has to
    // come before the wait.
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    if (pid_ > 0) {
        // It leaves when its input ends; a peer that lingers is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        // With WNOHANG, waitpid answers 0 while the child still runs; any other result ends the
        // loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Resetting the pid and descriptors makes a second call, such as the destructor's after an
        // explicit stop(), do nothing.
        pid_ = -1;
    }
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
}

bool McpPeer::read_line(std::string& line, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // One read can bring several lines or part of one. What follows the newline stays in
        // buffered_ for the next call, and a partial line survives a timeout.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        // The time left is worked out anew on each pass, so output arriving in pieces cannot
        // stretch the total wait past the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from_child_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool McpPeer::end_sessions() {
    if (to_child_ < 0) return false;
    if (::write(to_child_, "end\n", 4) != 4) return false;
    std::string line;
    return read_line(line, 5'000) && line == "ended";
}

std::vector<json::Value> McpPeer::requests() const {
    std::vector<json::Value> out;
    // Read from the start on each call; lines that do not parse as JSON are skipped.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
}

}  // namespace tolvar::testing
