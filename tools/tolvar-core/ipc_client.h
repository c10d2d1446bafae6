// A small client for the app's headless command socket: tests, benchmarks
// and the ipc-call subcommand use it to call commands from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::tool {

struct IpcReply {
    bool ok = false;
    json::Value value;  // the result, or the rejection value
};

class IpcClient {
public:
    // Reads the token beside the socket unless one is given.
    static std::expected<IpcClient, std::string> connect(const std::filesystem::path& folder, std::string window = "main",
                                                         std::optional<std::string> token = std::nullopt);
    IpcClient(IpcClient&& other) noexcept;
    IpcClient& operator=(IpcClient&&) = delete;
    ~IpcClient();

    // Sends a call; answers its id.
    std::int64_t send(std::string_view command, const json::Value& args = json::Value::object());
    // Sends a call whose arguments are given as raw JSON text.
    std::int64_t send_text(std::string_view command, std::string_view args_text);
    std::int64_t send_bytes(std::string_view command, const std::vector<std::uint8_t>& bytes);
    // Waits for the reply of one call (channel frames read meanwhile are kept).
    std::optional<IpcReply> wait(std::int64_t id, std::chrono::milliseconds limit = std::chrono::seconds(10));
    IpcReply call(std::string_view command, const json::Value& args = json::Value::object());

    // The page reloads: channels of the old page stop.
    void reload();

    // Frames received so far for a channel, in arrival order.
    const std::vector<json::Value>& frames(std::uint32_t channel) { return frames_[channel]; }
    // Reads until `done` holds for the channel's frames (or the time is up).
    bool wait_for(std::uint32_t channel, const std::function<bool(const std::vector<json::Value>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until the channel's end mark arrived (or the time is up).
    bool wait_for_end(std::uint32_t channel, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    explicit IpcClient(int fd) : fd_(fd) {}
    bool write_line(const std::string& line);
    // Reads one line within the time; false on timeout or close.
    bool read_message(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line break
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, IpcReply> replies_;
    std::map<std::uint32_t, std::vector<json::Value>> frames_;
};

}  // namespace tolvar::tool
