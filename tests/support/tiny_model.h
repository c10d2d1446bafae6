// Tiny GGUF chat models made by the project's tool (tools/tiny-model), once
// per test program, for tests that load a real model in the engine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvar::testing {

// A new model file `name` made with the maker's extra arguments.
std::filesystem::path make_tiny_model(const std::string& name, std::vector<std::string> extra = {});
const std::filesystem::path& tiny_chat_model();
const std::filesystem::path& bigger_chat_model();

}  // namespace tolvar::testing
