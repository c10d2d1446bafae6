#include "startup/disk_space.h"

#include <chrono>
#include <sstream>

#include "inference/subprocess.h"
#include "ascii.h"

namespace tolvar::startup::disk_space {

std::optional<std::string> RealDfOutput::read(const std::filesystem::path& path) {
    // A relative name has no parent past its first part: it is walked up
    // from the working folder, as the name itself is later opened.
    std::error_code ec;
    std::filesystem::path existing = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    while (!std::filesystem::exists(existing, ec)) {
        if (!existing.has_parent_path() || existing.parent_path() == existing) return std::nullopt;
        existing = existing.parent_path();
    }
    return inference::subprocess::stdout_if_ok({"df", {"-Pk", existing.string()}, std::nullopt}, std::chrono::seconds(10));
}

RealSpaceProbe::RealSpaceProbe() : df_(&own_) {}

std::optional<std::uint64_t> parse_available(const std::string& text) {
    auto first_break = text.find('\n');
    if (first_break == std::string::npos) return std::nullopt;
    std::string line = text.substr(first_break + 1);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 4; ++i)
        if (!(fields >> field)) return std::nullopt;
    auto blocks = ascii::parse_unsigned(field);
    if (!blocks || *blocks > UINT64_MAX / 1024) return std::nullopt;
    return *blocks * 1024;
}

std::optional<std::uint64_t> RealSpaceProbe::available_bytes(const std::filesystem::path& path) {
    auto text = df_->read(path);
    if (!text) return std::nullopt;
    return parse_available(*text);
}

}  // namespace tolvar::startup::disk_space
