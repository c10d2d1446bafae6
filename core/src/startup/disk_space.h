// Free disk space, as `df -Pk` reports it for the volume holding a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvar::startup::disk_space {

class DfOutput {
public:
    virtual ~DfOutput() = default;
    virtual std::optional<std::string> read(const std::filesystem::path& path) = 0;
};

// Runs `df -Pk` on the nearest existing ancestor of the path (10 s limit).
class RealDfOutput : public DfOutput {
public:
    std::optional<std::string> read(const std::filesystem::path& path) override;
};

class SpaceProbe {
public:
    virtual ~SpaceProbe() = default;
    virtual std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) = 0;
};

class RealSpaceProbe : public SpaceProbe {
public:
    RealSpaceProbe();
    explicit RealSpaceProbe(DfOutput& df) : df_(&df) {}
    std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) override;

private:
    RealDfOutput own_;
    DfOutput* df_;
};

// The Available column of df's POSIX output, in bytes.
std::optional<std::uint64_t> parse_available(const std::string& df_text);

}  // namespace tolvar::startup::disk_space
