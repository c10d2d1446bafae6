// Tiny models made once per program, and the engine program and sitter the
// companion tests start for real.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/supervisor.h"

namespace tolvar::testing {

// make-tiny-model.mjs with the kind and extra arguments, cached by name.
std::filesystem::path tiny_model(const std::string& name, const std::string& kind, std::vector<std::string> extra = {});
std::filesystem::path engine_program();
// The companion supervisor options, behind the app's sitter.
engine::SupervisorOptions test_supervisor_options();

}  // namespace tolvar::testing
