// The running model downloads as one progress indication for the whole app:
// the list of downloads, their summed bytes, and when the indication must
// change.
//
// One rule: the indication changes at most once a second unless its kind,
// its title or its percentage (by more than one point) changes, or it
// reaches 100 %; a finish is never held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::download_keepalive {

using Clock = std::chrono::steady_clock;

struct ActiveEntry {
    std::string id;
    std::string label;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 while the size is missing
    bool verifying = false;
};

struct Summary {
    std::string title;
    std::string done_text;
    std::string total_text;
    std::string detail;
    std::string phase;  // "downloading" or "verifying"
    bool indeterminate = true;
    bool checking = false;
    std::uint32_t percent = 0;
};

struct KeepAliveUpdate {
    enum class Kind : std::uint8_t { nothing, show, update, clear };
    Kind kind = Kind::nothing;
    std::optional<Summary> summary;  // with show and update
};

// The trimmed display name; else the trimmed id, but nothing for "__default__".
std::string label(std::string_view id, std::string_view display_name);

// Decimal units: "999 B", "1000 KB", "25 MB", "1.5 GB".
std::string size_text(std::uint64_t bytes);

class Coordinator {
public:
    KeepAliveUpdate start(Clock::time_point now, std::string_view id, std::string_view display_name);
    // Receiving, or (verifying true) verifying a file whose done and total
    // are its size.
    KeepAliveUpdate progress(Clock::time_point now, std::string_view id, std::string_view display_name,
                             std::uint64_t done, std::uint64_t total, bool verifying);
    KeepAliveUpdate finish(Clock::time_point now, std::string_view id);
    // Ends every download (app exit).
    KeepAliveUpdate stop();

    std::optional<Summary> summary() const;
    const std::vector<ActiveEntry>& entries() const { return entries_; }
    bool shown() const { return shown_; }

private:
    void remember(Clock::time_point now, const Summary& summary);
    void rest();

    std::vector<ActiveEntry> entries_;
    bool shown_ = false;
    std::optional<Clock::time_point> last_at_;
    bool determinate_ = false;
    std::uint32_t percent_ = 0;
    bool checking_ = false;
    bool indeterminate_ = true;
    std::string title_;
};

}  // namespace tolvar::download_keepalive
