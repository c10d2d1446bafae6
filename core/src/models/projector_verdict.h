// What the engine made of a projector file: it read pictures, or it was
// refused and why. Kept beside the file as FILE.verdict, keyed by the file's
// SHA-256, so a projector is tried once and a file whose bytes changed is
// tried afresh, whatever its size and times say.
//
// One rule: only a verdict this store wrote is believed. The file is sealed
// with the store's at-rest key, so a verdict written by hand, an older plain
// one, or one from another store reads as none; without the key no verdict
// is kept at all, and the projector is tried at each start.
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
// `projector` lies in the data folder `data_folder` (its own name there, or
// under models/): the projector and its verdict are reached through the
// folder's descriptor, opened from the data folder's through no link, and
// neither is read or written through a link at its own name.
// The verdict on the file as it is now; nothing when none was kept for it.
std::optional<Verdict> read(const std::filesystem::path& data_folder, const std::filesystem::path& projector);
// Only a cache of the engine's word: a failure to keep it is ignored.
void write(const std::filesystem::path& data_folder, const std::filesystem::path& projector, const Verdict& verdict);
bool refused(const std::filesystem::path& data_folder, const std::filesystem::path& projector);

}  // namespace tolvar::models::projector_verdict
