// What the engine made of a projector file: it read pictures, or it was
// refused and why. Kept beside the file as FILE.verdict with the size and
// modification time the file had, so a projector is tried once, and a file
// replaced since is tried afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvar::models::projector_verdict {

struct Verdict {
    bool sees = false;
    std::string reason;  // empty when it sees
};

std::filesystem::path path_for(const std::filesystem::path& projector);
// The verdict on the file as it is now; nothing when none was kept for it.
std::optional<Verdict> read(const std::filesystem::path& projector);
// Only a cache of the engine's word: a failure to keep it is ignored.
void write(const std::filesystem::path& projector, const Verdict& verdict);
bool refused(const std::filesystem::path& projector);

}  // namespace tolvar::models::projector_verdict
