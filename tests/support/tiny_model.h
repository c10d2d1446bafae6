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
// The picture-reading model: the chat model and its projector beside it, as
// NAME.gguf and NAME.mmproj.gguf; the model file is answered.
std::filesystem::path make_tiny_vision_model(const std::string& name);
// A projector for that model at `out`, broken as `alter` says: a JavaScript
// object for the maker's `alter` option, e.g. {keys: {"clip.vision.image_size": 0}};
// `grid` for its `grid` option, e.g. [64, 64]; `options` more of the maker's
// options, e.g. "imageSize: 1024, patch: 256".
void write_tiny_projector(const std::filesystem::path& out, const std::string& alter, const std::string& grid = "null",
                          const std::string& options = "");
const std::filesystem::path& bigger_chat_model();

}  // namespace tolvar::testing
