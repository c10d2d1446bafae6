// The name a model is shown by in every view and to every client of this
// computer's API: a renamed model's own label, else its stored name (or id)
// made readable ("llama-3.2-3b-instruct-q4_k_m.gguf" reads "Llama 3.2 3B
// Instruct"; a hub model named "Instruct" reads by its repository's name).
//
// Rule: pure text work; only ASCII letters change case.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::models {

class ModelRegistry;
struct InstalledModel;

// A file-like name made readable: its quant tail and ".gguf" dropped, its
// parts capitalised, a size part ("3b") and a known prefix ("lfm2") in capitals.
std::string tidy_model_name(std::string_view name);
std::string shown_model_name(std::string_view id, std::string_view name, bool renamed = false);
// An installed model's: its own label when it was renamed, else the above.
std::string shown_model_name(const ModelRegistry& registry, const InstalledModel& model);

}  // namespace tolvar::models
