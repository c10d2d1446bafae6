// knowledge::static_resources: where the built-in knowledge model's three
// resources come from. A build configured with a model folder carries them
// in the program itself (assembled in by static_model_blob.cpp.in); any
// other build carries none, and "fast" is absent.
//
// Test-hook builds read TOLVAR_TEST_STATIC_MODEL=DIR instead when it is set
// (DIR/tokenizer.json, DIR/model.safetensors, DIR/config.json), so a test
// app gets a model, or none, without being rebuilt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvar::knowledge {

struct StaticResources {
    std::string_view tokenizer;
    std::span<const std::uint8_t> tensor;
    std::string_view config;
};

// The resources, valid for the rest of the process, or none. Reads files
// (test hooks) at most once.
std::optional<StaticResources> static_resources();

}  // namespace tolvar::knowledge
