// Finds the engine program and checks that it is the build the app was made
// for: an ordered list of candidate paths, each run with "--version", and the
// pinned version line compiled into the app.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvar::engine {

struct LocatedEngine {
    std::filesystem::path path;
    std::string version_line;
};

struct LocateError {
    struct NotFound {
        std::vector<std::filesystem::path> looked_at;
    };
    struct Unusable {
        std::filesystem::path path;
        std::string reason;
    };
    std::variant<NotFound, Unusable> value;

    std::string diagnostics() const;
};

// Where the engine program lives relative to the folder above the app's
// own: lib/tolvar/engine in an installed prefix and in the build tree.
inline constexpr std::string_view engine_install_folder = "lib/tolvar/engine";

class EngineLocator {
public:
    explicit EngineLocator(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}

    // From TOLVAR_NATIVE_LIB_DIR, the running program's folder, TOLVAR_LLAMA_SERVER and PATH.
    static EngineLocator standard();
    static std::vector<std::filesystem::path> candidates_for(const std::optional<std::filesystem::path>& library_folder,
                                                             const std::optional<std::filesystem::path>& executable_folder,
                                                             const std::optional<std::string>& override_path,
                                                             const std::optional<std::string>& search_path);

    std::expected<LocatedEngine, LocateError> locate() const;
    // The first candidate that is an executable regular file, without running it.
    std::optional<std::filesystem::path> first_executable() const;
    const std::vector<std::filesystem::path>& candidates() const { return candidates_; }

private:
    std::vector<std::filesystem::path> candidates_;
};

bool is_missing_engine_reason(std::string_view text);

struct EngineIdentity {
    std::uint64_t build = 0;
    std::string commit;  // lower-case hex, 7 digits or more
};

enum class VersionMatch { same, different, unknown };

std::optional<EngineIdentity> parse_engine_identity(std::string_view version_line);
VersionMatch compare_engine_version(std::string_view found, std::string_view expected);
// The "version" text of the engine pin compiled into the app.
const std::string& pinned_engine_version();

}  // namespace tolvar::engine
