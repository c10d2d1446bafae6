// The picture program as a short-lived child per picture: where it is found,
// the exact argument list of one request, and one run under a time limit.
//
// One rule: a run owns its child from start to reaping; nothing it starts
// outlives the run (or the app: the child dies with its parent), and no
// pipe is left unread while the child runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvar::images {

struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

enum class PictureKind : std::uint8_t { make = 0, variation = 1, fill = 2 };

struct PictureRequest {
    std::string prompt;
    std::filesystem::path diffusion_model;
    std::filesystem::path clip_l;
    std::filesystem::path t5xxl;
    std::filesystem::path vae;
    std::filesystem::path output;
    std::optional<std::filesystem::path> init;
    std::optional<std::filesystem::path> mask;
    std::optional<Region> region;  // for the service; never passed to the program
    std::uint32_t width = 512;
    std::uint32_t height = 512;
    std::uint32_t steps = 4;
    std::uint32_t seed = 0;
    PictureKind kind = PictureKind::make;
};

struct EngineError {
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct TimedOut {
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct NoOutput {
        friend bool operator==(const NoOutput&, const NoOutput&) = default;
    };
    std::variant<Missing, Failed, TimedOut, NoOutput> kind;

    template <class T>
    bool is() const { return std::holds_alternative<T>(kind); }
    std::string message() const;
    friend bool operator==(const EngineError&, const EngineError&) = default;
};

namespace engine {

inline constexpr std::chrono::seconds time_limit{900};
inline constexpr std::chrono::milliseconds poll_interval{50};
inline constexpr const char* override_variable = "TOLVAR_SD_CPP";

// The trimmed override when it is not empty (not tested for a file), else
// the first candidate that is a regular file; none when nothing qualifies,
// so a run reports Missing instead of trying a bare name in whatever folder
// the app was started from.
std::optional<std::filesystem::path> discover_binary(const std::optional<std::string>& override_value,
                                                     const std::optional<std::filesystem::path>& app_folder,
                                                     const std::optional<std::filesystem::path>& engine_folder);
// The override from TOLVAR_SD_CPP (absent when unset or not UTF-8).
std::optional<std::string> override_from_environment();

std::vector<std::filesystem::path> candidate_paths(const std::optional<std::filesystem::path>& app_folder,
                                                   const std::optional<std::filesystem::path>& engine_folder);

std::vector<std::string> argv(const std::filesystem::path& program, const PictureRequest& request);

// Blocks until the child ended or was killed at `limit`; the written
// picture's path or why there is none.
std::expected<std::filesystem::path, EngineError> run(const std::filesystem::path& program, const PictureRequest& request,
                                                      std::chrono::milliseconds limit);

// The last non-blank line of the standard error a failed run left, trimmed
// and cut to 200 characters; fed piece by piece as the child writes, keeping
// only what the answer can need.
class LastLine {
public:
    void feed(std::string_view bytes);
    std::string finish();

private:
    void end_line();

    std::string current_;
    bool current_cut_ = false;
    std::string last_;
};

}  // namespace engine
}  // namespace tolvar::images
