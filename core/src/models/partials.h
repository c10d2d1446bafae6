// The partial files of the incoming folder that nothing will finish: an
// import's copy or set folder whose process is gone, an empty download part
// without a segment record, a record without its part, and a part whose name
// is no model id. Run once at start-up, before anything downloads.
#pragma once

#include <filesystem>
#include <vector>

#include "models/registry.h"

namespace tolvar::models {

// Removes them; answers what was removed.
std::vector<std::filesystem::path> remove_unowned_partials(const ModelDirs& dirs);

}  // namespace tolvar::models
